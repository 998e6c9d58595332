/*
 * Wraps one XCB connection so that waiting for the server ends at a deadline. Link::open takes a
 * connection made on a helper thread, picks the screen and runs set_up, which learns atoms,
 * extensions and pixel sizes and prepares shared memory. Replies come through wait_reply, which
 * polls the socket; a timeout or lost connection marks the link broken, whereas an ordinary X
 * error leaves it usable. grab and put move pixels through one shared segment, or through plain
 * image requests where it is unavailable. The segment is reused, so grabbed pixels must be
 * consumed before the next grab or put.
 */
#include "capture/x11_link.h"

#include "framework/thread.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace capture::x11::detail {

// The table covers the core protocol's codes 1 to 17; extensions use higher ones, which appear as
// a bare number. Code 3 from request 20 reads "X-Fehler 3 (BadWindow) bei Anfrage 20.0", with the
// major and minor opcode at the end.
std::string x_error_text(const xcb_generic_error_t& error) {
    static constexpr std::string_view names[] = {
        "",          "BadRequest", "BadValue",  "BadWindow",   "BadPixmap",         "BadAtom",
        "BadCursor", "BadFont",    "BadMatch",  "BadDrawable", "BadAccess",         "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName",   "BadLength",         "BadImplementation"};
    std::string text = "X-Fehler " + std::to_string(error.error_code);
    if (error.error_code < std::size(names)) {
        text += " (" + std::string(names[error.error_code]) + ")";
    }
    return text + " bei Anfrage " + std::to_string(error.major_code) + "." + std::to_string(error.minor_code);
}

// Marks the link as unusable and supplies the matching error; callers tell this from a mere X
// error by asking broken().
Failure Link::lost() {
    m_broken = true;
    return {CaptureError::system("die Verbindung zum X-Server ist abgebrochen")};
}

// Returns the reply, the server's error for this request, or a failure that breaks the link. The
// flush comes first because a request still in the output buffer would never be answered.
std::expected<Reply<void>, Failure> Link::wait_reply(unsigned int sequence) {
    if (xcb_flush(m_connection) <= 0) {
        return std::unexpected(lost());
    }
    const auto deadline = m_deadline;
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(m_connection, sequence, &reply, &error) != 0) {
            if (error != nullptr) {
                Failure failure{CaptureError::system(x_error_text(*error)), error->error_code};
                std::free(error);
                std::free(reply);
                return std::unexpected(std::move(failure));
            }
            if (reply != nullptr) {
                return Reply<void>(reply);
            }
            // Finished with neither a reply nor an error: the connection ended before the answer
            // came.
            return std::unexpected(lost());
        }
        if (xcb_connection_has_error(m_connection) != 0) {
            return std::unexpected(lost());
        }
        // Rounded up, since 0.4 ms cut down to 0 would report a timeout before the deadline is
        // reached.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // The late answer would arrive on a connection whose state we no longer know: start anew.
            m_broken = true;
            return std::unexpected(Failure{CaptureError{CaptureError::Kind::Timeout}});
        }
        // The result of the wait does not matter: after data, a signal or the time limit, the loop
        // looks at the reply, the connection and the clock again.
        pollfd descriptor{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left.count()));
    }
}

// A request without a reply stays silent when it succeeds. A cheap request that has a reply is
// sent after it; because the server works through a connection in order, that answer proves the
// first one is finished.
std::expected<void, Failure> Link::check(xcb_void_cookie_t cookie) {
    auto sync = wait<xcb_get_input_focus_reply_t>(xcb_get_input_focus(m_connection).sequence);
    if (!sync) {
        return std::unexpected(std::move(sync.error()));
    }
    // The later request has been answered, so this does not block.
    if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
        Failure failure{CaptureError::system(x_error_text(*error)), error->error_code};
        std::free(error);
        return std::unexpected(std::move(failure));
    }
    return {};
}

// The batch form of check: send many checked requests, sync once, then ask error_of for each
// cookie.
std::expected<void, Failure> Link::sync() {
    auto answered = wait<xcb_get_input_focus_reply_t>(xcb_get_input_focus(m_connection).sequence);
    if (!answered) {
        return std::unexpected(std::move(answered.error()));
    }
    return {};
}

// Needs a successful sync after the request; otherwise xcb_request_check may wait for the server
// itself, without our deadline. 0 stands for success.
std::uint8_t Link::error_of(xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
    if (error == nullptr) {
        return 0;
    }
    const std::uint8_t code = error->error_code;
    std::free(error);
    return code;
}

// Looks for an event before it looks at the clock, so one that is already there is delivered even
// when the time is up. Null means that time ran out or the link is broken, and the caller has to
// ask broken() to tell them apart.
Reply<xcb_generic_event_t> Link::next_event(Clock::time_point until) {
    // No wait for events may outlast the deadline of the whole operation.
    until = std::min(until, m_deadline);
    for (;;) {
        if (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            return Reply<xcb_generic_event_t>(event);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || broken()) {
            return nullptr;
        }
        pollfd descriptor{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left.count()));
    }
}

void Link::drop_events() {
    // Takes what XCB has already queued and does not read the socket, so this cannot wait.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(m_connection)) {
        std::free(event);
    }
}

namespace {

// A connection being set up on a thread of its own: xcb_connect has no time limit, and a server
// held by another client answers the setup only once it is free again.
struct Attempt {
    // Guards the three results below, which the helper thread writes and the waiting caller reads.
    std::mutex mutex;
    std::condition_variable finished;
    // Tells a finished attempt from a spurious wakeup, and lets a later caller see a result that
    // arrived while nobody was waiting.
    bool done = false;
    xcb_connection_t* connection = nullptr;
    int screen = 0;
};

// The attempt that a caller gave up waiting for: the next caller waits for it instead of starting
// another, so a held server never collects more than one. Touched only by the thread opening a link.
std::shared_ptr<Attempt> g_attempt;

// Hands the connection and the screen number to the caller, who then owns the connection. If the
// first caller times out and the server answers a second later, the next call finds the attempt
// done and returns at once.
std::expected<std::pair<xcb_connection_t*, int>, CaptureError> connect(Clock::time_point deadline) {
    if (!g_attempt) {
        auto attempt = std::make_shared<Attempt>();
        // The task holds its own share of the attempt, so the state stays alive however long
        // xcb_connect takes, even after the global pointer has been reset.
        auto task = [attempt] {
            int screen = 0;
            xcb_connection_t* connection = xcb_connect(nullptr, &screen);
            {
                std::lock_guard lock(attempt->mutex);
                attempt->connection = connection;
                attempt->screen = screen;
                attempt->done = true;
            }
            attempt->finished.notify_all();
        };
        auto started = framework::start_detached_thread(
            {"x11-connect", "pixmora_lib::capture", "Verbindung zur Anzeige"}, std::move(task));
        if (!started)
            return std::unexpected(CaptureError::system(started.error()));
        // Stored only after the thread has started; a failed start leaves the pointer empty and
        // the next call tries again.
        g_attempt = std::move(attempt);
    }
    std::unique_lock lock(g_attempt->mutex);
    // On a timeout the attempt stays in g_attempt for the next caller.
    if (!g_attempt->finished.wait_until(lock, deadline, [] { return g_attempt->done; })) {
        return std::unexpected(CaptureError{CaptureError::Timeout});
    }
    const std::pair result{g_attempt->connection, g_attempt->screen};
    // Released before the reset, which may destroy the attempt: a mutex must not be destroyed
    // while it is locked.
    lock.unlock();
    g_attempt.reset();
    return result;
}

} // namespace

std::expected<std::unique_ptr<Link>, CaptureError> Link::open(Clock::time_point deadline) {
    auto connected = connect(deadline);
    if (!connected) {
        return std::unexpected(connected.error());
    }
    // From here on the link owns the connection, so every early return below closes it through the
    // destructor.
    std::unique_ptr<Link> link(new Link());
    // Set before set_up, whose waits already depend on it.
    link->m_deadline = deadline;
    const int screen_number = connected->second;
    link->m_connection = connected->first;
    // xcb_connect reports failure through an object in an error state, not through null.
    if (xcb_connection_has_error(link->m_connection) != 0) {
        const char* name = std::getenv("DISPLAY");
        return std::unexpected(CaptureError::system(
            name != nullptr && *name != '\0' ? "keine Verbindung zur Anzeige " + std::string(name)
                                             : std::string("keine Anzeige gesetzt (DISPLAY ist leer)")));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(link->m_connection));
    // DISPLAY can name a screen after the dot: ":0.1" gives 1 and one step forward. A number
    // beyond the last screen runs the iterator out, which the next test catches.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return std::unexpected(CaptureError::system("die Anzeige hat keinen Bildschirm"));
    }
    link->m_screen = screens.data;
    if (auto ready = link->set_up(); !ready) {
        return std::unexpected(ready.error());
    }
    return link;
}

// Sends its questions in groups before reading the answers, so the round trips do not grow with
// the number of atoms. Atoms are required and fail the setup; a missing or too old extension just
// leaves its flag off.
std::expected<void, CaptureError> Link::set_up() {
    xcb_connection_t* c = m_connection;
    for (auto formats = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); formats.rem > 0;
         xcb_format_next(&formats)) {
        // grab and put accept a depth only if its pixels take 32 bits, so a server that packs
        // depth 24 into 24 bits is refused there.
        if (formats.data->depth == 24) {
            m_bits_per_pixel_24 = formats.data->bits_per_pixel;
        } else if (formats.data->depth == 32) {
            m_bits_per_pixel_32 = formats.data->bits_per_pixel;
        }
    }

    // Cookies are collected in the order of this table and the replies are stored by the same
    // index.
    const std::pair<xcb_atom_t Atoms::*, std::string_view> names[] = {
        {&Atoms::client_list_stacking, "_NET_CLIENT_LIST_STACKING"},
        {&Atoms::client_list, "_NET_CLIENT_LIST"},
        {&Atoms::active_window, "_NET_ACTIVE_WINDOW"},
        {&Atoms::wm_pid, "_NET_WM_PID"},
        {&Atoms::wm_name, "_NET_WM_NAME"},
        {&Atoms::utf8_string, "UTF8_STRING"},
        {&Atoms::wm_window_type, "_NET_WM_WINDOW_TYPE"},
        {&Atoms::type_desktop, "_NET_WM_WINDOW_TYPE_DESKTOP"},
        {&Atoms::type_dock, "_NET_WM_WINDOW_TYPE_DOCK"},
        {&Atoms::wm_state, "_NET_WM_STATE"},
        {&Atoms::state_hidden, "_NET_WM_STATE_HIDDEN"},
        {&Atoms::root_pixmap, "_XROOTPMAP_ID"},
        {&Atoms::esetroot_pixmap, "ESETROOT_PMAP_ID"},
    };
    std::vector<xcb_intern_atom_cookie_t> atom_cookies;
    for (const auto& [member, name] : names) {
        // The 0 asks the server to create an atom that does not exist yet, so a name no client has
        // used still gets a valid atom.
        atom_cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    // xcb_get_extension_data waits for its answer without a time limit: ask for the extensions
    // first, with the atoms, and read their answers only once a later request has been answered.
    for (xcb_extension_t* extension : {&xcb_randr_id, &xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_shm_id}) {
        xcb_prefetch_extension_data(c, extension);
    }
    auto answered = wait<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c).sequence);
    if (!answered) {
        return std::unexpected(answered.error().error);
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    std::optional<xcb_randr_query_version_cookie_t> randr_version;
    std::optional<xcb_composite_query_version_cookie_t> composite_version;
    std::optional<xcb_damage_query_version_cookie_t> damage_version;
    std::optional<xcb_xfixes_query_version_cookie_t> xfixes_version;
    std::optional<xcb_shm_query_version_cookie_t> shm_version;
    // Each version query is sent only if the extension is present: XCB shuts the whole connection
    // down when a request of a missing extension is sent.
    if (randr != nullptr && randr->present) {
        randr_version = xcb_randr_query_version(c, 1, 5);
    }
    if (composite != nullptr && composite->present) {
        composite_version = xcb_composite_query_version(c, 0, 4);
    }
    if (damage != nullptr && damage->present) {
        damage_version = xcb_damage_query_version(c, 1, 1);
        // The server assigns event numbers when it starts, so the number to compare with is
        // computed: a first event of 91 plus the notify offset 0 gives 91.
        m_damage_event = damage->first_event + XCB_DAMAGE_NOTIFY;
    }
    if (xfixes != nullptr && xfixes->present) {
        xfixes_version = xcb_xfixes_query_version(c, 4, 0);
    }
    if (shm != nullptr && shm->present) {
        shm_version = xcb_shm_query_version(c);
    }

    for (std::size_t i = 0; i < atom_cookies.size(); ++i) {
        auto reply = wait<xcb_intern_atom_reply_t>(atom_cookies[i].sequence);
        if (!reply) {
            return std::unexpected(reply.error().error);
        }
        m_atoms.*(names[i].first) = (*reply)->atom;
    }
    if (randr_version) {
        auto reply = wait<xcb_randr_query_version_reply_t>(randr_version->sequence);
        // Monitor lists came with RandR 1.5: 1.4 leaves the flag off, 1.5 and 2.0 set it.
        m_randr_monitors = reply && ((*reply)->major_version > 1 ||
                                     ((*reply)->major_version == 1 && (*reply)->minor_version >= 5));
    }
    if (composite_version) {
        auto reply = wait<xcb_composite_query_version_reply_t>(composite_version->sequence);
        // Naming a window's pixmap, on which reading covered windows rests, came with Composite
        // 0.2.
        m_composite = reply && ((*reply)->major_version > 0 || (*reply)->minor_version >= 2);
    }
    if (damage_version) {
        m_damage = wait<xcb_damage_query_version_reply_t>(damage_version->sequence).has_value();
    }
    if (xfixes_version) {
        auto reply = wait<xcb_xfixes_query_version_reply_t>(xfixes_version->sequence);
        m_xfixes = reply && (*reply)->major_version >= 1;
    }
    if (shm_version) {
        m_shm = wait<xcb_shm_query_version_reply_t>(shm_version->sequence).has_value();
    }
    // The waits for the versions treat every failure as a missing extension; without this test, a
    // connection lost there would pass for a server with few abilities.
    if (broken()) {
        return std::unexpected(lost().error);
    }

    set_up_shared_memory();
    return {};
}

void Link::set_up_shared_memory() {
    if (!m_shm) {
        return;
    }
    const Area screen = screen_area();
    // Sized for the whole screen, so captures within it need no new segment: 3840 x 2160 at 4
    // bytes a pixel is 33177600 bytes.
    if (!ensure_segment(std::size_t{screen.width} * screen.height * 4)) {
        // Stays off for the life of this link; grab and put then use plain requests without trying
        // shared memory again.
        m_shm = false;
    }
}

// Makes sure the segment holds at least this many bytes. It grows and is never shrunk here: after
// a full screen of 33177600 bytes, a window needing 8294400 reuses it. Growing replaces the
// segment, which invalidates pointers into the old one.
bool Link::ensure_segment(std::size_t bytes) {
    if (bytes <= m_segment_size) {
        return true;
    }
    // The old segment goes first, so the two do not occupy memory together. If the new one fails,
    // the recorded size is 0 and the next call starts over.
    release_segment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        // A segment outlives its process unless it is marked for removal, so the failed one is
        // marked here.
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t xid = xcb_generate_id(m_connection);
    // A server that cannot reach this machine's memory, such as one on another host, refuses here.
    // The final 0 asks for write access, which the server needs to place images in the segment.
    auto attached = check(xcb_shm_attach_checked(m_connection, xid, static_cast<std::uint32_t>(id), 0));
    // Once both sides are attached the segment can be marked for removal: it goes away with the
    // last detach, also when the process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        shmdt(address);
        return false;
    }
    if (!prefault(address, bytes)) {
        // Kernels before 5.14: touch each page of the segment, which is ours alone.
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (std::size_t at = 0; at < bytes; at += page) {
            // Volatile keeps the compiler from dropping writes whose values nobody reads.
            static_cast<volatile std::uint8_t*>(address)[at] = 0;
        }
    }
    // Recorded only now that both sides are attached, so a non-null m_segment also means a valid
    // id on the server.
    m_segment_id = id;
    m_segment = static_cast<std::uint8_t*>(address);
    m_segment_size = bytes;
    m_segment_xid = xid;
    // The server's side of the segment is faulted in by its first write; let that be now, when
    // the connection opens, rather than in the first capture.
    const Area screen = screen_area();
    // The warm-up writes a whole screen at 4 bytes a pixel, so it is done only when the segment
    // has room for that.
    if (bytes >= std::size_t{screen.width} * screen.height * 4 && (m_bits_per_pixel_24 == 32 || m_bits_per_pixel_32 == 32)) {
        auto warm = wait<xcb_shm_get_image_reply_t>(
            xcb_shm_get_image(m_connection, root(), 0, 0, static_cast<std::uint16_t>(screen.width),
                              static_cast<std::uint16_t>(screen.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, xid, 0)
                .sequence);
        (void)warm;
    }
    return true;
}

// May be called repeatedly: a null pointer means there is nothing to release. On a broken link the
// server's side is left to the end of the connection, while our mapping is removed in either case.
void Link::release_segment() {
    if (m_segment == nullptr) {
        return;
    }
    if (!broken()) {
        xcb_shm_detach(m_connection, m_segment_xid);
        xcb_flush(m_connection);
    }
    shmdt(m_segment);
    m_segment = nullptr;
    // Size 0 makes the next ensure_segment create a segment instead of trusting the old one.
    m_segment_size = 0;
    m_segment_id = -1;
}

Link::~Link() {
    // Before the disconnect, because detaching the server's side still needs the connection.
    release_segment();
    if (m_connection != nullptr) {
        xcb_disconnect(m_connection);
    }
}

// Describes how to read pixels of this visual: colour masks from the screen's tables, alpha for
// depth 32. An unknown visual keeps the masks that PixelFormat starts with.
PixelFormat Link::format_of(xcb_visualid_t visual, std::uint8_t depth) const {
    PixelFormat format;
    format.alpha = depth == 32;
    // Bytes need swapping when the server's order differs from ours; a little-endian server and a
    // little-endian program compare false with false, so no swap.
    format.swap = (xcb_get_setup(m_connection)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST) !=
                  (std::endian::native == std::endian::big);
    for (auto depths = xcb_screen_allowed_depths_iterator(m_screen); depths.rem > 0; xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == visual) {
                format.red_mask = visuals.data->red_mask;
                format.green_mask = visuals.data->green_mask;
                format.blue_mask = visuals.data->blue_mask;
                return format;
            }
        }
    }
    return format;
}

// Reads an area given in the drawable's own coordinates. It must lie within the drawable, or the
// server answers with an error, so callers intersect first. Without shared memory the pixels
// travel in the reply.
std::expected<RawPixels, Failure> Link::grab(xcb_drawable_t drawable, const Area& area, std::uint8_t depth) {
    // Depths other than 24 and 32 become 0 and are refused before anything is sent. The link stays
    // intact, so recompose merely skips such a window.
    const std::uint8_t bits = depth == 32 ? m_bits_per_pixel_32 : depth == 24 ? m_bits_per_pixel_24 : 0;
    if (bits != 32) {
        return std::unexpected(Failure{CaptureError::system("Farbtiefe " + std::to_string(depth) +
                                                            " wird nicht unterstützt")});
    }
    const std::size_t bytes = std::size_t{area.width} * area.height * 4;
    RawPixels pixels;
    pixels.width = area.width;
    pixels.height = area.height;
    pixels.depth = depth;
    if (m_shm && ensure_segment(bytes)) {
        auto reply = wait<xcb_shm_get_image_reply_t>(
            xcb_shm_get_image(m_connection, drawable, static_cast<std::int16_t>(area.x),
                              static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                              static_cast<std::uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              m_segment_xid, 0)
                .sequence);
        if (!reply) {
            return std::unexpected(std::move(reply.error()));
        }
        // Borrowed from the link: the next grab or put overwrites these pixels, and a larger one
        // may unmap them.
        pixels.data = m_segment;
        return pixels;
    }
    auto reply = wait<xcb_get_image_reply_t>(
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), ~0u)
            .sequence);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    // The data is read as width x height x 4 bytes later, so a shorter reply must not get through.
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply->get())) < bytes) {
        return std::unexpected(Failure{CaptureError::system("unvollständiges Bild vom X-Server")});
    }
    // The pixels lie inside the reply, so the result takes the reply over and keeps them alive.
    // The address is fetched first, because release leaves the old holder empty.
    pixels.data = xcb_get_image_data(reply->get());
    pixels.reply = Reply<void>(reply->release());
    return pixels;
}

// Converts the image to the server's pixel layout and sends it through the shared segment or,
// failing that, in bands. Empty images and sides above max_side are refused along with unsupported
// depths.
std::expected<void, Failure> Link::put(xcb_drawable_t drawable, std::uint8_t depth, const imaging::Image& image) {
    const std::uint8_t bits = depth == 32 ? m_bits_per_pixel_32 : depth == 24 ? m_bits_per_pixel_24 : 0;
    if (bits != 32 || image.width == 0 || image.height == 0 || image.width > max_side || image.height > max_side) {
        return std::unexpected(Failure{CaptureError::system("Farbtiefe " + std::to_string(depth) +
                                                            " wird nicht unterstützt")});
    }
    const PixelFormat format = format_of(root_visual(), depth);
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    const std::size_t bytes = row_bytes * image.height;
    const xcb_gcontext_t gc = xcb_generate_id(m_connection);
    // A graphics context fits drawables of the depth it was created for, so it is made from the
    // target itself.
    xcb_create_gc(m_connection, gc, drawable, 0, nullptr);
    xcb_void_cookie_t last{};
    if (m_shm && ensure_segment(bytes)) {
        server_pixels(image, format, m_segment);
        last = xcb_shm_put_image_checked(m_connection, drawable, gc, static_cast<std::uint16_t>(image.width),
                                         static_cast<std::uint16_t>(image.height), 0, 0,
                                         static_cast<std::uint16_t>(image.width),
                                         static_cast<std::uint16_t>(image.height), 0, 0, depth,
                                         XCB_IMAGE_FORMAT_Z_PIXMAP, 0, m_segment_xid, 0);
    } else {
        std::vector<std::uint8_t> converted(bytes);
        server_pixels(image, format, converted.data());
        // In bands that fit a request, with room for its header.
        const std::size_t limit = std::size_t{xcb_get_maximum_request_length(m_connection)} * 4 - 64;
        // Whole rows that fit, and at least one, so the loop advances. A limit of 262076 bytes and
        // rows of 7680 bytes give 34 rows: 1080 rows go out as 31 bands of 34 and a last one of
        // 26.
        const std::uint32_t band = static_cast<std::uint32_t>(std::max<std::size_t>(1, limit / row_bytes));
        for (std::uint32_t top = 0; top < image.height; top += band) {
            const std::uint32_t rows = std::min(band, image.height - top);
            // Only the last band is checked: the server answers in order, so its check covers all.
            auto* request = top + rows < image.height ? xcb_put_image : xcb_put_image_checked;
            last = request(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, static_cast<std::uint16_t>(image.width),
                           static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, depth,
                           static_cast<std::uint32_t>(rows * row_bytes), converted.data() + top * row_bytes);
        }
    }
    // Waits until the server has processed the request; after that, the shared segment may be
    // filled with something else.
    auto done = check(last);
    xcb_free_gc(m_connection, gc);
    return done;
}

// Where the converted pixels go: an RGBA image and the position of the grabbed area in it.

} // namespace capture::x11::detail
