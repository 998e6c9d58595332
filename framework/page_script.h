#pragma once

#include <string>
#include <string_view>

// What the framework puts into every page before the page's own scripts run. The page globals are
// named after the application's scheme: "__<SCHEME>__" (the window's label) and
// "__<SCHEME>_DISPATCH__" (the page's event dispatcher).
namespace framework {

[[nodiscard]] std::string page_global(std::string_view scheme);
[[nodiscard]] std::string page_dispatcher(std::string_view scheme);
// The document-start script of a window with this label.
[[nodiscard]] std::string page_init_script(std::string_view scheme, std::string_view label);

} // namespace framework
