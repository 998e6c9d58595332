#pragma once

// Whether this process holds the keyboard, asked of GDK on the main thread: a shown overlay's
// window and a list's open menu grab it, and until then a key goes to the window that had the
// focus. A grab of the test's own to find out would take the focus from the page for a moment.

#include "framework/main_thread.h"

#include <gtk/gtk.h>

inline bool keyboard_held() {
    return framework::call_on_main([] {
               GdkDisplay* display = gdk_display_get_default();
               GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
               GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
               return keyboard && gdk_display_device_is_grabbed(display, keyboard);
           })
        .value_or(false);
}
