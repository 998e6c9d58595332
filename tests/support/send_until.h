#pragma once

#include "eventually.h"

#include <chrono>
#include <functional>

// Sends an action (a click, a key, a menu item) and waits until what it causes is seen; sends it
// again while it is not. A press that reaches a window or page before it is ready for it is gone,
// and no wait brings it back. `received` must tell a received action from a lost one (an event the
// page saw, a state that changed); a copy sent again must do no harm if the first one was only
// late (it lands on a menu that has closed, sets what is already set).
inline bool send_until(const std::function<void()>& send, const std::function<bool()>& received,
                       int tries = 4, std::chrono::milliseconds each = std::chrono::seconds(15)) {
    for (int i = 0; i < tries; ++i) {
        send();
        if (eventually(received, each))
            return true;
    }
    return false;
}
