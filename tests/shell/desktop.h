#pragma once

// What the shell's desktop tests share: an app running its loop on the main thread while the tests
// run on another, another X client to hold the focus or a key, and real key presses.


#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../support/eventually.h"


// A client of the X server of its own, with a mapped window that can take the focus.
class OtherClient {
public:
    OtherClient() {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 100, 100, 300, 200, 0, 0, 0xffffff);
        XSelectInput(m_display, m_window, KeyPressMask | KeyReleaseMask);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
    }
    ~OtherClient() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    [[nodiscard]] bool ok() const { return m_display != nullptr; }
    [[nodiscard]] Display* display() const { return m_display; }

    void focus() {
        // A window must be viewable before it can take the focus.
        for (int i = 0; i < 100; ++i) {
            XWindowAttributes attributes;
            XGetWindowAttributes(m_display, m_window, &attributes);
            if (attributes.map_state == IsViewable)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }

    // Presses of keys other than modifiers that this client's window received.
    [[nodiscard]] int pending_key_events() {
        int count = 0;
        XSync(m_display, False);
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == KeyPress && !IsModifierKey(XLookupKeysym(&event.xkey, 0)))
                ++count;
        }
        return count;
    }

private:
    Display* m_display = nullptr;
    ::Window m_window = 0;
};

// Whether another client may grab the combination now (it is free) or is refused (someone holds it).
inline bool can_grab(Display* d, KeySym sym, unsigned mods) {
    static int error = 0;
    auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
        error = e->error_code;
        return 0;
    });
    error = 0;
    KeyCode code = XKeysymToKeycode(d, sym);
    // Grab and release go out together and the server handles them in one go: the probe never
    // holds the key while the program may be asking for it, which would refuse the program.
    // Releasing a grab this client does not hold does nothing.
    XGrabKey(d, code, mods, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XUngrabKey(d, code, mods, DefaultRootWindow(d));
    XSync(d, False);
    XSetErrorHandler(old);
    return error == 0;
}

// xdotool key with the given keys, e.g. "ctrl+shift+1".
inline int press_keys(const std::string& keys) { return std::system(("xdotool key " + keys).c_str()); }
