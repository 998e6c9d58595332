#include "tray.h"

namespace tray {

// A stand-in until the tray arrives: there is no tray icon yet, which is success.
framework::Result<void> refresh(framework::App&, const settings::Hotkeys&) { return {}; }

} // namespace tray
