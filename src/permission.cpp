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

// Access is there when the display's content can be listed: one listing, and a display without
// monitors still counts, so that the capture itself says what is missing.
ScreenAccess screen_access() {
    return capture::x11::shareable_content() ? ScreenAccess::Granted : ScreenAccess::Denied;
}

} // namespace permission
