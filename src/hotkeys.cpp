#include "hotkeys.h"

namespace hotkeys {

// Stand-ins until the shortcut service arrives: nothing is registered, so nothing fails.
std::vector<std::string> apply(framework::App&, const settings::Hotkeys&) { return {}; }
void suspend(framework::App&) {}

} // namespace hotkeys
