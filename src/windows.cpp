#include "windows.h"

namespace windows {

// The regular windows and their policy come with the window module; nothing to recompute yet.
framework::Result<void> update_dock(framework::App&, std::string_view) { return {}; }

} // namespace windows
