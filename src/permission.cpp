#include "permission.h"

#include "capture/x11.h"

namespace permission {

std::string_view to_json(ScreenAccess access) {
    switch (access) {
    case ScreenAccess::Granted:
        return "\"granted\"";
    case ScreenAccess::Denied:
        return "\"denied\"";
    }
    return "\"denied\"";
}

ScreenAccess screen_access() {
    return capture::x11::screen_access() ? ScreenAccess::Granted : ScreenAccess::Denied;
}

} // namespace permission
