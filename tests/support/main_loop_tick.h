#pragma once

// A GLib tick on the main loop that records the largest gap between its turns: how long the main
// thread was kept from its events while something ran. Beside the whole gap it records the part
// of it the main thread spent waiting (neither on a processor nor ready for one, from the
// thread's schedstat): a handler that blocks the main thread shows there as long as the block,
// while a machine loaded by other work only stretches the rest.

#include "framework/main_thread.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

// The longest the main thread may wait while kept from its events. The waits these tests catch
// stood at a second and more. A round trip the main thread makes to the X server (GTK makes one to
// take the clipboard) waits for as long as that server is kept from a processor: beside the rest of
// the suite, each test with an X server of its own, that has reached several frames, and under a
// sanitizer every turn of the loop is several times slower too.
inline constexpr double stall_limit_ms = 250.0;

// A frame at 60 Hz: the longest the main thread may wait for something that another thread only
// looks up under a lock it shares with it.
inline constexpr double frame_ms = 16.0;

// Microseconds the calling thread has spent on a processor or ready for one (the first two figures
// of its schedstat, in nanoseconds), read from `schedstat`, an open /proc/thread-self/schedstat;
// without it, none, so that every stretch of time counts as waited.
inline gint64 thread_busy_us(int schedstat) {
    char text[128] = {};
    unsigned long long running = 0, ready = 0;
    if (schedstat < 0 || ::pread(schedstat, text, sizeof text - 1, 0) <= 0 ||
        std::sscanf(text, "%llu %llu", &running, &ready) != 2)
        return 0;
    return gint64((running + ready) / 1000);
}

class MainLoopTick {
public:
    struct Gaps {
        double largest_ms = 0; // the longest time between two turns
        double waited_ms = 0;  // the longest time within one such gap the main thread waited
    };

    MainLoopTick() : m_state(std::make_shared<State>()) {
        auto state = m_state;
        (void)framework::run_on_main_and_wait([state] {
            state->schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
            state->last = g_get_monotonic_time();
            state->last_busy = state->busy_us();
            state->source = g_timeout_add_full(
                G_PRIORITY_DEFAULT, 1,
                [](gpointer data) -> gboolean {
                    static_cast<State*>(data)->turn();
                    return G_SOURCE_CONTINUE;
                },
                state.get(), nullptr);
        });
    }
    // The source points at the state, which this object keeps alive until the source is gone.
    ~MainLoopTick() { (void)gaps(); }
    MainLoopTick(const MainLoopTick&) = delete;
    MainLoopTick& operator=(const MainLoopTick&) = delete;

    // Ends the tick and gives the largest gap seen, in milliseconds.
    double stop() { return gaps().largest_ms; }

    // Ends the tick and gives both figures.
    Gaps gaps() {
        auto state = m_state;
        (void)framework::run_on_main_and_wait([state] {
            if (state->source) {
                g_source_remove(state->source);
                state->source = 0;
                state->turn();
            }
            if (state->schedstat >= 0)
                ::close(state->schedstat);
            state->schedstat = -1;
        });
        return {double(state->largest_us) / 1000.0, double(state->waited_us) / 1000.0};
    }

private:
    struct State {
        gint64 last = 0;
        gint64 last_busy = 0;
        gint64 largest_us = 0;
        gint64 waited_us = 0;
        guint source = 0;
        int schedstat = -1;

        gint64 busy_us() const { return thread_busy_us(schedstat); }
        void turn() {
            gint64 now = g_get_monotonic_time();
            gint64 busy = busy_us();
            gint64 gap = now - last;
            largest_us = std::max(largest_us, gap);
            waited_us = std::max(waited_us, gap - (busy - last_busy));
            last = now;
            last_busy = busy;
        }
    };
    std::shared_ptr<State> m_state;
};
