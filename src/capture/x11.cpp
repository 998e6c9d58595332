/*
 * Answers requests for displays, windows, the pointer and still images over one X server
 * connection that all threads share. A capture call first reads the scale and the program's own
 * window ids, then runs its work through with_link, which waits for the turn, opens or replaces
 * the connection and sets one deadline for all the requests in the work. Inside that work, monitor
 * and window geometry is held in pixels of the root window and converted to points by the scale
 * for the caller. The connection and its time of last use may be touched only while a LinkTurn is
 * held; the provider of own window ids has a separate mutex.
 */
#include "capture/x11.h"

#include "capture/x11_compose.h"

#include <xcb/composite.h>
#include <xcb/randr.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace capture::x11 {
namespace {

using namespace detail;

// Only a whole number from 1 to 64 counts: "2" gives 2, while "1.5", "0" and "100" give 1. A
// number too large for long is clamped by strtol and so fails the range check as well.
double scale_from_environment() {
    const char* text = std::getenv("GDK_SCALE");
    if (text == nullptr || *text == '\0') {
        return 1;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 64) {
        return 1;
    }
    return static_cast<double>(value);
}

// --- The lock around the connection --------------------------------------------------------------

std::mutex g_provider_mutex;
std::function<std::vector<std::uint32_t>()> g_own_window_ids;

// Who holds the connection. A flag under a plain mutex rather than std::timed_mutex, whose timed
// lock ThreadSanitizer cannot follow.
std::mutex g_link_mutex;
std::condition_variable g_link_released;
// Guarded by g_link_mutex, which is held just long enough to read or change the flag and never
// during work with the server.
bool g_link_busy = false;
// Opened on first use and reached only by the holder of the turn, so it needs no lock of its own.
std::unique_ptr<Link> g_link;
// When the connection last ended a piece of work; read and written by the holder of the turn.
Clock::time_point g_link_used;

// One thread's turn with the connection, given back on destruction, and so also when the work
// returns early or throws. It cannot be nested: a second acquire by the same thread would wait for
// itself until its deadline.
class LinkTurn {
  public:
    [[nodiscard]] bool acquire(Clock::time_point deadline) {
        std::unique_lock lock(g_link_mutex);
        // The predicate is checked even when the deadline has passed, so a deadline of now means
        // "take it if free, without waiting".
        m_held = g_link_released.wait_until(lock, deadline, [] { return !g_link_busy; });
        if (m_held) {
            g_link_busy = true;
        }
        return m_held;
    }
    ~LinkTurn() {
        // A turn that was never obtained must not clear the flag, which then belongs to another
        // thread.
        if (!m_held) {
            return;
        }
        {
            std::lock_guard lock(g_link_mutex);
            g_link_busy = false;
        }
        // One waiter is enough, as only one can take the turn. Notifying after the lock is
        // released spares it from blocking on the mutex straight away.
        g_link_released.notify_one();
    }

  private:
    bool m_held = false;
};

std::vector<std::uint32_t> own_window_ids() {
    std::function<std::vector<std::uint32_t>()> provider;
    {
        std::lock_guard lock(g_provider_mutex);
        // Copied so that the provider runs without the lock: it may be slow, or call
        // set_own_window_ids itself, without a deadlock.
        provider = g_own_window_ids;
    }
    if (!provider) {
        return {};
    }
    try {
        return provider();
    } catch (...) {
        // A provider that throws counts as one that names no windows; the capture goes on.
        return {};
    }
}

// Runs the body with a usable connection and passes its result on. The body must return a
// std::expected with CaptureError, since failures to get the turn or to connect travel in the same
// type. It must not call with_link again, because this thread already holds the turn.
template <typename F> auto with_link(F&& body) -> decltype(body(std::declval<Link&>())) {
    // A capture in progress on another thread is waited for at most this long; then one limit
    // holds for all of this call's work with the server: connecting and every answer.
    LinkTurn turn;
    if (!turn.acquire(Clock::now() + request_timeout)) {
        return std::unexpected(CaptureError{CaptureError::Timeout});
    }
    // Taken anew after the wait, so time spent queuing does not shorten the work. A call can
    // therefore last up to about twice request_timeout.
    const auto deadline = Clock::now() + request_timeout;
    if (g_link && g_link->broken()) {
        g_link.reset();
    }
    if (!g_link) {
        auto opened = Link::open(deadline);
        if (!opened) {
            // g_link stays empty here, so the next call tries to connect again.
            return std::unexpected(opened.error());
        }
        g_link = std::move(*opened);
    }
    g_link->set_deadline(deadline);
    g_link->drop_events();
    auto result = body(*g_link);
    // A connection that broke during the work is dropped at once; the next call opens a new one.
    // The result of this call stands as the body returned it.
    if (g_link->broken()) {
        g_link.reset();
    }
    // Stamped after the work, so the quiet time in let_go_when_unused runs from the end of a
    // capture and not from its start.
    g_link_used = Clock::now();
    return result;
}


// --- Displays --------------------------------------------------------------------------------------

struct Monitor {
    // The atom of the RandR monitor's name, or 0 for the single entry that stands for the whole
    // screen.
    std::uint32_t id = 0;
    Area pixels;
};

// A successful result is never empty, because the whole screen stands in when no monitor is
// reported. A failed request is passed on as an error and does not lead to that fallback.
std::expected<std::vector<Monitor>, CaptureError> monitors(Link& link) {
    std::vector<Monitor> result;
    if (link.has_monitors()) {
        // The last argument asks for active monitors only.
        auto reply = link.wait<xcb_randr_get_monitors_reply_t>(
            xcb_randr_get_monitors(link.connection(), link.root(), 1).sequence);
        if (!reply) {
            return std::unexpected(reply.error().error);
        }
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            result.push_back({it.data->name, {it.data->x, it.data->y, it.data->width, it.data->height}});
        }
    }
    if (result.empty()) {
        // Without RandR monitors the whole screen is one display.
        result.push_back({0, link.screen_area()});
    }
    return result;
}


std::expected<DisplayShot, CaptureError> capture_monitor(Link& link, const Monitor& monitor, double scale,
                                                         Cursor cursor, const std::vector<std::uint32_t>& own_ids) {
    // For example, a frame 960 points wide at scale 2 is captured 1920 pixels wide. The cap at
    // max_side + 1 keeps the count within 32 bits while leaving it recognisably above max_side.
    const Rect frame = to_points(monitor.pixels, scale);
    // The pixel size follows from the frame in points, as every user of the shot computes it.
    const Area area{monitor.pixels.x, monitor.pixels.y,
                    static_cast<std::uint32_t>(std::min<std::size_t>(pixel_count(frame.width, scale), max_side + 1)),
                    static_cast<std::uint32_t>(std::min<std::size_t>(pixel_count(frame.height, scale), max_side + 1))};
    auto image = capture_area(link, area, cursor, own_ids);
    if (!image) {
        return std::unexpected(image.error());
    }
    return DisplayShot{std::move(*image), frame, scale, monitor.id};
}

std::expected<Point, CaptureError> pointer_in(Link& link, double scale) {
    auto reply = link.wait<xcb_query_pointer_reply_t>(xcb_query_pointer(link.connection(), link.root()).sequence);
    if (!reply) {
        return std::unexpected(reply.error().error);
    }
    // The server answers in pixels of the root window: x = 1000 at scale 2 becomes 500 points, the
    // unit that under_cursor compares with the monitor frames.
    return Point{(*reply)->root_x / scale, (*reply)->root_y / scale};
}

std::expected<DisplayShot, CaptureError> under_cursor(Link& link, Cursor cursor, double scale,
                                                      const std::vector<std::uint32_t>& own_ids) {
    auto pointer = pointer_in(link, scale);
    if (!pointer) {
        return std::unexpected(pointer.error());
    }
    auto listed = monitors(link);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    if (listed->empty()) {
        return std::unexpected(CaptureError{CaptureError::NoDisplay});
    }
    auto found = std::find_if(listed->begin(), listed->end(), [&](const Monitor& m) {
        return contains(to_points(m.pixels, scale), pointer->x, pointer->y);
    });
    // Monitors of different sizes can leave gaps in the root area; a pointer that no frame
    // contains selects the first monitor.
    return capture_monitor(link, found != listed->end() ? *found : listed->front(), scale, cursor, own_ids);
}


// Captures the whole top-level window that holds the given id. With Composite the pixels come from
// the window's own pixmap, so windows lying over it do not show; otherwise they are cut from the
// screen as it stands.
std::expected<StillImage, CaptureError> capture_window(Link& link, std::uint32_t id, Cursor cursor, double scale,
                                                       const std::vector<std::uint32_t>& own_ids) {
    // Zero is no window, and the root would mean the whole screen.
    if (id == 0 || id == link.root()) {
        return std::unexpected(CaptureError{CaptureError::NoWindow});
    }
    auto listed = list_windows(link, scale, own_ids, Listing::Viewable);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    auto found = std::find_if(listed->begin(), listed->end(), [&](const Candidate& c) { return c.info.id == id; });
    if (found == listed->end()) {
        return std::unexpected(CaptureError{CaptureError::NoWindow});
    }
    auto tops = top_levels(link);
    if (!tops) {
        return std::unexpected(tops.error());
    }
    auto top = std::find_if(tops->begin(), tops->end(), [&](const TopLevel& t) { return t.id == found->top; });
    // This is a second round of requests, and the window may have been closed or hidden since the
    // listing above.
    if (top == tops->end() || !top->viewable) {
        return std::unexpected(CaptureError{CaptureError::NoWindow});
    }
    auto image = blank_image(top->outer.width, top->outer.height, link.has_composite());
    if (!image) {
        return std::unexpected(image.error());
    }
    Canvas canvas{**image, top->outer.x, top->outer.y};
    // Declared outside the branch so that it lives until the function returns, past the reading of
    // the pixmap.
    Redirection held(link);
    if (link.has_composite()) {
        const xcb_window_t window[] = {top->id};
        // Must come before the pixmap is named: the server refuses to name the pixmap of a window
        // that is not redirected.
        if (auto ready = held.hold(window); !ready) {
            return std::unexpected(ready.error());
        }
        const xcb_pixmap_t pixmap = xcb_generate_id(link.connection());
        auto named = link.check(xcb_composite_name_window_pixmap_checked(link.connection(), top->id, pixmap));
        if (!named) {
            // A refusal over a working connection is read as the window having gone in the
            // meantime; only a broken connection reports its own error.
            return std::unexpected(link.broken() ? named.error().error : CaptureError{CaptureError::NoWindow});
        }
        // The pixmap has its own origin, so reading starts at 0,0, while paint below is given the
        // window's place on the root, the same space as the canvas origin.
        auto raw = link.grab(pixmap, {0, 0, top->outer.width, top->outer.height}, top->depth);
        // Freed before the result is checked, so the failure path does not leave the pixmap on the
        // server.
        xcb_free_pixmap(link.connection(), pixmap);
        if (!raw) {
            return std::unexpected(link.broken() ? raw.error().error : CaptureError{CaptureError::NoWindow});
        }
        paint(*raw, link.format_of(top->visual, top->depth), top->outer, canvas, Paint::Copy);
    } else {
        // Without Composite only what the screen shows of the window can be read.
        const Area visible = intersect(top->outer, link.screen_area());
        // A window wholly off the screen has no pixels to read. One at x = -100 and 400 wide gives
        // its right 300 columns; the rest of the image stays as blank_image made it.
        if (visible.empty()) {
            return std::unexpected(CaptureError{CaptureError::NoWindow});
        }
        auto raw = link.grab(link.root(), visible, link.root_depth());
        if (!raw) {
            return std::unexpected(raw.error().error);
        }
        paint(*raw, link.format_of(link.root_visual(), raw->depth), visible, canvas, Paint::Copy);
    }
    if (cursor == Cursor::Shown) {
        // Drawn last, over the window's pixels.
        draw_cursor(link, **image, top->outer.x, top->outer.y);
    }
    return StillImage{imaging::ImagePtr(std::move(*image)), scale};
}

} // namespace


// An empty function is allowed and means that there are no own windows to name.
void set_own_window_ids(std::function<std::vector<std::uint32_t>()> provider) {
    std::lock_guard lock(g_provider_mutex);
    g_own_window_ids = std::move(provider);
}

bool let_go_when_unused(std::chrono::steady_clock::duration quiet) {
    LinkTurn turn;
    // A capture in progress is never waited for: it uses the connection, which then stays.
    if (!turn.acquire(Clock::now()) || !g_link || !g_link->holds_shared_memory() || Clock::now() - g_link_used < quiet) {
        return false;
    }
    // The connection stays: asking for the pointer or the displays needs no image.
    g_link->release_shared_memory();
    return true;
}

std::expected<Content, CaptureError> shareable_content() {
    const double scale = scale_from_environment();
    return with_link([&](Link& link) -> std::expected<Content, CaptureError> {
        auto listed = monitors(link);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        Content content;
        content.scale = scale;
        for (const Monitor& monitor : *listed) {
            content.displays.push_back({monitor.id, to_points(monitor.pixels, scale)});
        }
        return content;
    });
}

// Needs a connection and a monitor list but reads no pixels, so true does not prove that a capture
// will succeed.
bool screen_access() {
    auto content = shareable_content();
    return content && !content->displays.empty();
}

std::expected<Point, CaptureError> pointer_location() {
    const double scale = scale_from_environment();
    return with_link([&](Link& link) { return pointer_in(link, scale); });
}

std::expected<std::vector<DisplayShot>, CaptureError> all_displays(Cursor cursor) {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    // All displays are taken in one turn and under one deadline, so no other capture comes between
    // them. If one shot fails the whole call fails, and shots already taken are discarded.
    return with_link([&](Link& link) -> std::expected<std::vector<DisplayShot>, CaptureError> {
        auto listed = monitors(link);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        std::vector<DisplayShot> shots;
        for (const Monitor& monitor : *listed) {
            auto shot = capture_monitor(link, monitor, scale, cursor, own_ids);
            if (!shot) {
                return std::unexpected(shot.error());
            }
            shots.push_back(std::move(*shot));
        }
        return shots;
    });
}

std::expected<DisplayShot, CaptureError> display_under_cursor(Cursor cursor) {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) { return under_cursor(link, cursor, scale, own_ids); });
}

std::expected<DisplayShot, CaptureError> display_by_id(std::uint32_t id, Cursor cursor) {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) -> std::expected<DisplayShot, CaptureError> {
        auto listed = monitors(link);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        auto found = std::find_if(listed->begin(), listed->end(), [&](const Monitor& m) { return m.id == id; });
        if (found != listed->end()) {
            return capture_monitor(link, *found, scale, cursor, own_ids);
        }
        // An id that is no longer listed, such as that of an unplugged monitor, is no error: the
        // display under the pointer is taken instead.
        return under_cursor(link, cursor, scale, own_ids);
    });
}

// X resource ids hold across the whole server, so the pixmap may have been created over another
// connection; it must exist there before this call.
std::expected<void, CaptureError> put_image(std::uint32_t pixmap, std::uint8_t depth, const imaging::Image& image) {
    return with_link([&](Link& link) -> std::expected<void, CaptureError> {
        if (auto put = link.put(pixmap, depth, image); !put) {
            return std::unexpected(put.error().error);
        }
        return {};
    });
}

std::expected<std::vector<WindowInfo>, CaptureError> windows() {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) -> std::expected<std::vector<WindowInfo>, CaptureError> {
        auto listed = list_windows(link, scale, own_ids, Listing::Capturable);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        std::vector<WindowInfo> result;
        for (auto& candidate : *listed) {
            // Only the public record leaves this file; the candidate's top-level id is needed just
            // for matching.
            result.push_back(std::move(candidate.info));
        }
        return result;
    });
}

std::expected<StillImage, CaptureError> window(std::uint32_t id, Cursor cursor) {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) { return capture_window(link, id, cursor, scale, own_ids); });
}

std::expected<WindowInfo, CaptureError> frontmost_window() {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) -> std::expected<WindowInfo, CaptureError> {
        // The active window names the front-most application; without a window manager, the focus.
        xcb_window_t active = 0;
        auto property = take_property(link, ask_property(link, link.root(), link.atoms().active_window,
                                                         XCB_ATOM_WINDOW, 1));
        if (!property) {
            return std::unexpected(property.error().error);
        }
        // The focus is asked for only when the property has no value. A property that is present
        // but holds 0 means that nothing is active and ends in NoWindow below.
        if (auto value = property->cardinal()) {
            active = *value;
        } else {
            auto focus = link.wait<xcb_get_input_focus_reply_t>(xcb_get_input_focus(link.connection()).sequence);
            if (!focus) {
                return std::unexpected(focus.error().error);
            }
            active = (*focus)->focus;
        }
        if (active == XCB_WINDOW_NONE || active == XCB_INPUT_FOCUS_POINTER_ROOT || active == link.root()) {
            return std::unexpected(CaptureError{CaptureError::NoWindow});
        }
        auto pid_property = take_property(link, ask_property(link, active, link.atoms().wm_pid, XCB_ATOM_CARDINAL, 1));
        if (!pid_property) {
            return std::unexpected(pid_property.error().error);
        }
        const std::optional<std::uint32_t> pid = pid_property->cardinal();
        const xcb_window_t one[] = {active};
        // The active window may sit inside a frame added by a window manager, so its top-level
        // ancestor is found for the comparison below.
        auto active_top = top_level_of(link, one);
        if (!active_top) {
            return std::unexpected(active_top.error());
        }
        auto listed = list_windows(link, scale, own_ids, Listing::Capturable);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        for (auto& candidate : *listed) {
            // With a known pid the first listed window of that process wins, even if another of
            // its windows is the active one. The pid is widened to 64 bits, so it can never equal
            // the -1 that marks an unknown process. Without a pid, the window itself or a shared
            // top-level must match.
            const bool same = pid ? candidate.info.pid == std::int64_t{*pid}
                                  : candidate.info.id == active || candidate.top == active_top->front();
            if (same) {
                return std::move(candidate.info);
            }
        }
        // Also reached when the active window exists but the capturable list holds no match for
        // it.
        return std::unexpected(CaptureError{CaptureError::NoWindow});
    });
}

} // namespace capture::x11
