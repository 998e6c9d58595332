#include "menu.h"

namespace menu {

// The menu's items come with the application menu itself; until then it is empty.
framework::Result<framework::Menu> build(framework::App&) { return framework::Menu{}; }

void handle(framework::App&, const std::string&) {}

} // namespace menu
