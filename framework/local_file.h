#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace framework {

// The path of a "file:" URI naming a file on this machine: its host is empty or "localhost"
// (any other host, even this machine's own name, is taken as remote). Nothing for anything else.
[[nodiscard]] std::optional<std::string> local_file_path(std::string_view uri);

} // namespace framework
