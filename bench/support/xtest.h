// Driving the desktop from outside as a user would, through XTest, and asking whether a key is
// grabbed by someone else: shared by the benchmarks that press the program's shortcuts.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace bench {

// Presses the keys in order and lets them go in reverse.
inline void press(Display* d, const std::vector<KeySym>& chord) {
    for (KeySym k : chord)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
    for (auto k = chord.rbegin(); k != chord.rend(); ++k)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, *k), False, CurrentTime);
    XFlush(d);
}
inline void move_pointer(Display* d, int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
}
inline void left_button(Display* d, bool down) {
    XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
    XFlush(d);
}

// Whether another client holds a grab of the key: ours fails then.
inline bool grabbed_elsewhere(Display* d, ::Window root, KeySym key, unsigned modifiers) {
    static int failed = 0;
    failed = 0;
    auto old = XSetErrorHandler([](Display*, XErrorEvent*) {
        failed = 1;
        return 0;
    });
    KeyCode code = XKeysymToKeycode(d, key);
    XGrabKey(d, code, modifiers, root, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (!failed)
        XUngrabKey(d, code, modifiers, root);
    XSync(d, False);
    XSetErrorHandler(old);
    return failed != 0;
}

} // namespace bench
