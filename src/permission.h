#pragma once

#include <string_view>

// Whether the screen can be read, in the form the pages receive it.
namespace permission {

enum class ScreenAccess { Granted, Denied };

// The reply body: "\"granted\"" (9 bytes) or "\"denied\"" (8 bytes).
[[nodiscard]] std::string_view to_json(ScreenAccess access);

// Granted when the display opens and lists a monitor. Blocks: call it on a worker thread.
[[nodiscard]] ScreenAccess screen_access();

} // namespace permission
