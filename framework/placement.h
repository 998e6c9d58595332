#pragma once

#include "framework/app.h"

// Where windows stand on the desktop: raising one above the others, and the room the primary
// monitor leaves them beside its panels.
namespace framework {

// Queues raising the window above all other windows; a window gone by then is ignored.
Result<void> raise_window(const Window& window);

struct WorkArea {
    double x = 0, y = 0, width = 0, height = 0;
};
// The primary monitor's work area (panels left out) in points; the first monitor when none is
// primary. Waits for the main thread.
[[nodiscard]] Result<WorkArea> primary_work_area();

} // namespace framework
