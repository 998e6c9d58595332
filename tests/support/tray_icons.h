/*
 * Searches the window tree depth first from the root of the display's default screen and asks the
 * server afresh on each call, so nothing found is kept between calls.
 */
#pragma once

#include <functional>
#include <vector>

#include <X11/Xlib.h>

// Icons a tray shows: mapped windows carrying _XEMBED_INFO below the tray's own, in stacking order.
inline std::vector<::Window> embedded_icons(Display* d) {
    std::vector<::Window> found;
    Atom info = XInternAtom(d, "_XEMBED_INFO", False);
    std::function<void(::Window, int)> walk = [&](::Window w, int depth) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &count))
            return;
        for (unsigned i = 0; i < count; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            XWindowAttributes attributes;
            if (depth > 0 &&
                XGetWindowProperty(d, children[i], info, 0, 2, False, AnyPropertyType, &type, &format, &items, &after,
                                   &data) == Success &&
                type != 0 && XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable)
                found.push_back(children[i]);
            // The property's data may have been handed over even when a later check turns the
            // window down, so it is freed whatever the outcome.
            if (data)
                XFree(data);
            // The root's own children are looked at with depth 0 and never counted, only searched
            // for windows inside them.
            walk(children[i], depth + 1);
        }
        if (children)
            XFree(children);
    };
    walk(DefaultRootWindow(d), 0);
    return found;
}
