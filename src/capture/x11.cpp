#include "capture/x11.h"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

namespace capture::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using imaging::Image;

// Each X request is waited for at most this long: a server grabbed by another client or a hung
// connection must not hold a capture job forever.
constexpr auto request_timeout = std::chrono::seconds(10);

// Images larger than this are refused before anything is allocated, like decoded images.
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 28;
constexpr std::uint32_t max_side = 32767;

// Maps the pages of fresh memory in one call. Faulting them in one by one costs far more than the
// grab itself on a first capture (tens of milliseconds for a 4K screen, more on virtual machines).
void prefault(void* address, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(address) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(address) + bytes) & ~(page - 1);
    if (end <= start) {
        return;
    }
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) != 0) {
        // Kernels before 5.14: touch each page.
        for (auto at = start; at < end; at += page) {
            *reinterpret_cast<volatile std::uint8_t*>(at) = 0;
        }
    }
}

struct FreeDelete {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDelete>;

// A failed request: the X error code when the server refused it, 0 for a time-out or a lost link.
struct Failure {
    CaptureError error;
    std::uint8_t x_error = 0;
};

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

struct Atoms {
    xcb_atom_t client_list_stacking = 0;
    xcb_atom_t client_list = 0;
    xcb_atom_t active_window = 0;
    xcb_atom_t wm_pid = 0;
    xcb_atom_t wm_name = 0;
    xcb_atom_t utf8_string = 0;
    xcb_atom_t wm_window_type = 0;
    xcb_atom_t type_desktop = 0;
    xcb_atom_t type_dock = 0;
    xcb_atom_t wm_state = 0;
    xcb_atom_t state_hidden = 0;
    xcb_atom_t root_pixmap = 0;
    xcb_atom_t esetroot_pixmap = 0;
};

struct PixelFormat {
    std::uint32_t red_mask = 0xff0000;
    std::uint32_t green_mask = 0xff00;
    std::uint32_t blue_mask = 0xff;
    // Depth 32: the bits outside the colour masks are premultiplied alpha.
    bool alpha = false;
    // The server writes its pixels in the other byte order than this machine reads them.
    bool swap = false;
};

// Pixels as the server wrote them: 32 bits each, rows of width * 4 bytes.
struct RawPixels {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;
    // Keeps the bytes of a GetImage reply alive; empty when they sit in the shared segment.
    Reply<xcb_get_image_reply_t> reply;
};

struct Area {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    [[nodiscard]] bool empty() const { return width == 0 || height == 0; }
    [[nodiscard]] std::int64_t right() const { return std::int64_t{x} + width; }
    [[nodiscard]] std::int64_t bottom() const { return std::int64_t{y} + height; }
};

Area intersect(const Area& a, const Area& b) {
    const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
    const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
    const std::int64_t right = std::min(a.right(), b.right());
    const std::int64_t bottom = std::min(a.bottom(), b.bottom());
    if (right <= left || bottom <= top) {
        return {};
    }
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// A window directly below the root: a window manager's frame, or a client where none runs.
struct TopLevel {
    xcb_window_t id = 0;
    Area outer;
    bool viewable = false;
    bool input_output = false;
    bool override_redirect = false;
    xcb_visualid_t visual = 0;
    std::uint8_t depth = 0;
};

// The one connection of the capture backend, used under the lock below by one thread at a time.
class Link {
  public:
    static std::expected<std::unique_ptr<Link>, CaptureError> open();
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    [[nodiscard]] bool broken() const { return m_broken || xcb_connection_has_error(m_connection) != 0; }
    [[nodiscard]] xcb_connection_t* connection() const { return m_connection; }
    [[nodiscard]] xcb_window_t root() const { return m_screen->root; }
    [[nodiscard]] Area screen_area() const {
        return {0, 0, m_screen->width_in_pixels, m_screen->height_in_pixels};
    }
    [[nodiscard]] std::uint8_t root_depth() const { return m_screen->root_depth; }
    [[nodiscard]] xcb_visualid_t root_visual() const { return m_screen->root_visual; }
    [[nodiscard]] const Atoms& atoms() const { return m_atoms; }
    [[nodiscard]] bool has_monitors() const { return m_randr_monitors; }
    [[nodiscard]] bool has_composite() const { return m_composite; }
    [[nodiscard]] bool has_cursor_image() const { return m_xfixes; }

    template <typename T> std::expected<Reply<T>, Failure> wait(unsigned int sequence);
    // Waits for everything sent so far; then the error of that void request, if it had one.
    std::expected<void, Failure> check(xcb_void_cookie_t cookie);

    // The pixels of one area of a window or pixmap, which must lie inside it.
    std::expected<RawPixels, Failure> grab(xcb_drawable_t drawable, const Area& area, std::uint8_t depth);
    [[nodiscard]] PixelFormat format_of(xcb_visualid_t visual, std::uint8_t depth) const;

    void drop_events();

  private:
    Link() = default;
    Failure lost();
    std::expected<void, CaptureError> set_up();
    void set_up_shared_memory();
    bool ensure_segment(std::size_t bytes);
    void release_segment();

    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
    Atoms m_atoms;
    bool m_broken = false;
    bool m_randr_monitors = false;
    bool m_composite = false;
    bool m_xfixes = false;
    bool m_shm = false;
    std::uint8_t m_bits_per_pixel_24 = 0;
    std::uint8_t m_bits_per_pixel_32 = 0;

    // One segment, kept for the connection's life and grown only when a larger area is asked.
    int m_segment_id = -1;
    std::uint8_t* m_segment = nullptr;
    std::size_t m_segment_size = 0;
    xcb_shm_seg_t m_segment_xid = 0;
};

Failure Link::lost() {
    m_broken = true;
    return {CaptureError::system("die Verbindung zum X-Server ist abgebrochen")};
}

template <typename T> std::expected<Reply<T>, Failure> Link::wait(unsigned int sequence) {
    if (xcb_flush(m_connection) <= 0) {
        return std::unexpected(lost());
    }
    const auto deadline = Clock::now() + request_timeout;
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
                return Reply<T>(static_cast<T*>(reply));
            }
            return std::unexpected(lost());
        }
        if (xcb_connection_has_error(m_connection) != 0) {
            return std::unexpected(lost());
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // The late answer would arrive on a connection whose state we no longer know: start anew.
            m_broken = true;
            return std::unexpected(Failure{CaptureError{CaptureError::Kind::Timeout}});
        }
        pollfd descriptor{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left.count()));
    }
}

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

void Link::drop_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(m_connection)) {
        std::free(event);
    }
}

std::expected<std::unique_ptr<Link>, CaptureError> Link::open() {
    std::unique_ptr<Link> link(new Link());
    int screen_number = 0;
    link->m_connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(link->m_connection) != 0) {
        const char* name = std::getenv("DISPLAY");
        return std::unexpected(CaptureError::system(
            name != nullptr && *name != '\0' ? "keine Verbindung zur Anzeige " + std::string(name)
                                             : std::string("keine Anzeige gesetzt (DISPLAY ist leer)")));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(link->m_connection));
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

std::expected<void, CaptureError> Link::set_up() {
    xcb_connection_t* c = m_connection;
    for (auto formats = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); formats.rem > 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == 24) {
            m_bits_per_pixel_24 = formats.data->bits_per_pixel;
        } else if (formats.data->depth == 32) {
            m_bits_per_pixel_32 = formats.data->bits_per_pixel;
        }
    }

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
        atom_cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    // Ask every extension its version in the same round trip as the atoms.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    std::optional<xcb_randr_query_version_cookie_t> randr_version;
    std::optional<xcb_composite_query_version_cookie_t> composite_version;
    std::optional<xcb_xfixes_query_version_cookie_t> xfixes_version;
    std::optional<xcb_shm_query_version_cookie_t> shm_version;
    if (randr != nullptr && randr->present) {
        randr_version = xcb_randr_query_version(c, 1, 5);
    }
    if (composite != nullptr && composite->present) {
        composite_version = xcb_composite_query_version(c, 0, 4);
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
        m_randr_monitors = reply && ((*reply)->major_version > 1 ||
                                     ((*reply)->major_version == 1 && (*reply)->minor_version >= 5));
    }
    if (composite_version) {
        auto reply = wait<xcb_composite_query_version_reply_t>(composite_version->sequence);
        m_composite = reply && ((*reply)->major_version > 0 || (*reply)->minor_version >= 2);
    }
    if (xfixes_version) {
        auto reply = wait<xcb_xfixes_query_version_reply_t>(xfixes_version->sequence);
        m_xfixes = reply && (*reply)->major_version >= 1;
    }
    if (shm_version) {
        m_shm = wait<xcb_shm_query_version_reply_t>(shm_version->sequence).has_value();
    }
    if (broken()) {
        return std::unexpected(lost().error);
    }

    if (m_composite) {
        // Every top-level window gets storage of its own for as long as this connection lives, so
        // a window can be read whole where it is covered or off the screen, and what lies under
        // the program's own windows can be put together again. The server still draws the screen.
        auto redirected = check(xcb_composite_redirect_subwindows_checked(c, root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        if (!redirected) {
            if (broken()) {
                return std::unexpected(redirected.error().error);
            }
            m_composite = false;
        }
    }
    set_up_shared_memory();
    return {};
}

void Link::set_up_shared_memory() {
    if (!m_shm) {
        return;
    }
    const Area screen = screen_area();
    if (!ensure_segment(std::size_t{screen.width} * screen.height * 4)) {
        m_shm = false;
    }
}

bool Link::ensure_segment(std::size_t bytes) {
    if (bytes <= m_segment_size) {
        return true;
    }
    release_segment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t xid = xcb_generate_id(m_connection);
    auto attached = check(xcb_shm_attach_checked(m_connection, xid, static_cast<std::uint32_t>(id), 0));
    // Once both sides are attached the segment can be marked for removal: it goes away with the
    // last detach, also when the process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        shmdt(address);
        return false;
    }
    prefault(address, bytes);
    m_segment_id = id;
    m_segment = static_cast<std::uint8_t*>(address);
    m_segment_size = bytes;
    m_segment_xid = xid;
    // The server's side of the segment is faulted in by its first write; let that be now, when
    // the connection opens, rather than in the first capture.
    const Area screen = screen_area();
    if (bytes >= std::size_t{screen.width} * screen.height * 4 && (m_bits_per_pixel_24 == 32 || m_bits_per_pixel_32 == 32)) {
        auto warm = wait<xcb_shm_get_image_reply_t>(
            xcb_shm_get_image(m_connection, root(), 0, 0, static_cast<std::uint16_t>(screen.width),
                              static_cast<std::uint16_t>(screen.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, xid, 0)
                .sequence);
        (void)warm;
    }
    return true;
}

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
    m_segment_size = 0;
    m_segment_id = -1;
}

Link::~Link() {
    release_segment();
    if (m_connection != nullptr) {
        xcb_disconnect(m_connection);
    }
}

PixelFormat Link::format_of(xcb_visualid_t visual, std::uint8_t depth) const {
    PixelFormat format;
    format.alpha = depth == 32;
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

std::expected<RawPixels, Failure> Link::grab(xcb_drawable_t drawable, const Area& area, std::uint8_t depth) {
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
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply->get())) < bytes) {
        return std::unexpected(Failure{CaptureError::system("unvollständiges Bild vom X-Server")});
    }
    pixels.data = xcb_get_image_data(reply->get());
    pixels.reply = std::move(*reply);
    return pixels;
}

// Where the converted pixels go: an RGBA image and the position of the grabbed area in it.
struct Canvas {
    Image& image;
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
};

int mask_shift(std::uint32_t mask) { return mask == 0 ? 0 : std::countr_zero(mask); }

std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask, int shift) {
    const std::uint32_t value = (pixel & mask) >> shift;
    const std::uint32_t top = mask >> shift;
    if (top == 0xff || top == 0) {
        return static_cast<std::uint8_t>(value);
    }
    return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
}

// Turns one row of server pixels into RGBA bytes.
class Converter {
  public:
    explicit Converter(const PixelFormat& format)
        : m_format(format), m_alpha_mask(~(format.red_mask | format.green_mask | format.blue_mask)),
          m_standard(format.red_mask == 0xff0000 && format.green_mask == 0xff00 && format.blue_mask == 0xff &&
                     !format.swap && std::endian::native == std::endian::little),
          m_red_shift(mask_shift(format.red_mask)), m_green_shift(mask_shift(format.green_mask)),
          m_blue_shift(mask_shift(format.blue_mask)), m_alpha_shift(mask_shift(m_alpha_mask)) {}

    void row(const std::uint8_t* source, std::uint32_t width, std::uint8_t* target) const {
        if (m_standard) {
            // 0xAARRGGBB read as a word becomes the bytes R, G, B, A: a loop the compiler vectorises.
            const std::uint32_t opaque = m_format.alpha ? 0 : 0xff000000u;
            for (std::uint32_t i = 0; i < width; ++i) {
                std::uint32_t pixel;
                std::memcpy(&pixel, source + std::size_t{i} * 4, 4);
                const std::uint32_t rgba =
                    (pixel & 0xff00ff00u) | ((pixel >> 16) & 0xffu) | ((pixel & 0xffu) << 16) | opaque;
                std::memcpy(target + std::size_t{i} * 4, &rgba, 4);
            }
            return;
        }
        for (std::uint32_t i = 0; i < width; ++i) {
            std::uint32_t pixel;
            std::memcpy(&pixel, source + std::size_t{i} * 4, 4);
            if (m_format.swap) {
                pixel = std::byteswap(pixel);
            }
            target[i * 4 + 0] = channel(pixel, m_format.red_mask, m_red_shift);
            target[i * 4 + 1] = channel(pixel, m_format.green_mask, m_green_shift);
            target[i * 4 + 2] = channel(pixel, m_format.blue_mask, m_blue_shift);
            target[i * 4 + 3] = m_format.alpha ? channel(pixel, m_alpha_mask, m_alpha_shift) : 255;
        }
    }

  private:
    PixelFormat m_format;
    std::uint32_t m_alpha_mask;
    bool m_standard;
    int m_red_shift, m_green_shift, m_blue_shift, m_alpha_shift;
};

// Copies (depth 24) or draws premultiplied over (depth 32) the grabbed pixels at their place.
void paint(const RawPixels& raw, const PixelFormat& format, const Area& where, Canvas canvas, bool blend) {
    Image& image = canvas.image;
    const std::int32_t left = where.x - canvas.origin_x;
    const std::int32_t top = where.y - canvas.origin_y;
    const Converter converter(format);
    std::vector<std::uint8_t> converted(std::size_t{raw.width} * 4);
    for (std::uint32_t row = 0; row < raw.height; ++row) {
        std::uint8_t* target =
            image.pixels.data() + (std::size_t(top + static_cast<std::int32_t>(row)) * image.width + left) * 4;
        converter.row(raw.data + std::size_t{row} * raw.width * 4, raw.width, converted.data());
        if (!blend) {
            std::memcpy(target, converted.data(), converted.size());
            continue;
        }
        for (std::size_t i = 0; i < converted.size(); i += 4, target += 4) {
            const unsigned keep = 255u - converted[i + 3];
            for (int k = 0; k < 4; ++k) {
                target[k] = static_cast<std::uint8_t>(std::min(255u, converted[i + k] + (target[k] * keep + 127) / 255));
            }
        }
    }
}

std::expected<void, CaptureError> check_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return std::unexpected(CaptureError::system("leerer Bereich von " + std::to_string(width) + " × " +
                                                    std::to_string(height) + " Pixeln"));
    }
    if (width > max_side || height > max_side || std::uint64_t{width} * height > max_pixels) {
        return std::unexpected(CaptureError::system("Bereich von " + std::to_string(width) + " × " +
                                                    std::to_string(height) + " Pixeln ist zu groß"));
    }
    return {};
}

// The grabbed pixels as an image of their own, written once: no zero fill before the conversion.
std::expected<std::shared_ptr<Image>, CaptureError> image_of(const RawPixels& raw, const PixelFormat& format) {
    if (auto size = check_size(raw.width, raw.height); !size) {
        return std::unexpected(size.error());
    }
    auto image = std::make_shared<Image>();
    image->width = raw.width;
    image->height = raw.height;
    const std::size_t row_bytes = std::size_t{raw.width} * 4;
    image->pixels.reserve(row_bytes * raw.height);
    prefault(image->pixels.data(), row_bytes * raw.height);
    const Converter converter(format);
    std::vector<std::uint8_t> converted(row_bytes);
    for (std::uint32_t row = 0; row < raw.height; ++row) {
        converter.row(raw.data + row * row_bytes, raw.width, converted.data());
        image->pixels.insert(image->pixels.end(), converted.begin(), converted.end());
    }
    return image;
}

// `covered`: every pixel will be drawn, so the black fill can be left out.
std::expected<std::shared_ptr<Image>, CaptureError> blank_image(std::uint32_t width, std::uint32_t height,
                                                                bool covered = false) {
    if (auto size = check_size(width, height); !size) {
        return std::unexpected(size.error());
    }
    auto image = std::make_shared<Image>();
    image->width = width;
    image->height = height;
    const std::size_t bytes = std::size_t{width} * height * 4;
    image->pixels.reserve(bytes);
    prefault(image->pixels.data(), bytes);
    image->pixels.resize(bytes);
    if (!covered) {
        // Opaque black where nothing is drawn, like a screen beyond its edge.
        for (std::size_t i = 3; i < bytes; i += 4) {
            image->pixels[i] = 255;
        }
    }
    return image;
}

// --- Window properties ---------------------------------------------------------------------------

struct Property {
    Reply<xcb_get_property_reply_t> reply;

    [[nodiscard]] std::span<const std::uint32_t> cardinals() const {
        if (!reply || reply->format != 32) {
            return {};
        }
        return {static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4};
    }
    [[nodiscard]] std::optional<std::uint32_t> cardinal() const {
        auto values = cardinals();
        if (values.empty()) {
            return std::nullopt;
        }
        return values.front();
    }
    [[nodiscard]] std::string_view bytes() const {
        if (!reply || reply->format != 8) {
            return {};
        }
        return {static_cast<const char*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
    }
    [[nodiscard]] xcb_atom_t type() const { return reply ? reply->type : xcb_atom_t{XCB_ATOM_NONE}; }
};

xcb_get_property_cookie_t ask_property(Link& link, xcb_window_t window, xcb_atom_t atom, xcb_atom_t type,
                                       std::uint32_t longs = 4096) {
    return xcb_get_property(link.connection(), 0, window, atom, type, 0, longs);
}

// A property of a window that may be gone: an error reads as an absent property.
std::expected<Property, Failure> take_property(Link& link, xcb_get_property_cookie_t cookie) {
    auto reply = link.wait<xcb_get_property_reply_t>(cookie.sequence);
    if (!reply) {
        if (reply.error().x_error != 0) {
            return Property{};
        }
        return std::unexpected(std::move(reply.error()));
    }
    return Property{std::move(*reply)};
}

// Valid UTF-8 for the JSON writer, which refuses anything else: invalid bytes become U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        bool good = length != 0 && i + length <= text.size();
        std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
        for (std::size_t k = 1; good && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            good = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are refused as well.
        if (good && ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
                     (length == 4 && (code < 0x10000 || code > 0x10ffff)) || (code >= 0xd800 && code <= 0xdfff))) {
            good = false;
        }
        if (good) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    // Properties are often written with a terminating NUL.
    while (!out.empty() && out.back() == '\0') {
        out.pop_back();
    }
    return out;
}

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            break;
        }
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xc0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3f));
        }
    }
    return out;
}

// --- The lock around the connection --------------------------------------------------------------

std::mutex g_provider_mutex;
std::function<std::vector<std::uint32_t>()> g_own_window_ids;

// Who holds the connection. A flag under a plain mutex rather than std::timed_mutex, whose timed
// lock ThreadSanitizer cannot follow.
std::mutex g_link_mutex;
std::condition_variable g_link_released;
bool g_link_busy = false;
std::unique_ptr<Link> g_link;

class LinkTurn {
  public:
    [[nodiscard]] bool acquire(std::chrono::seconds timeout) {
        std::unique_lock lock(g_link_mutex);
        m_held = g_link_released.wait_for(lock, timeout, [] { return !g_link_busy; });
        if (m_held) {
            g_link_busy = true;
        }
        return m_held;
    }
    ~LinkTurn() {
        if (!m_held) {
            return;
        }
        {
            std::lock_guard lock(g_link_mutex);
            g_link_busy = false;
        }
        g_link_released.notify_one();
    }

  private:
    bool m_held = false;
};

std::vector<std::uint32_t> own_window_ids() {
    std::function<std::vector<std::uint32_t>()> provider;
    {
        std::lock_guard lock(g_provider_mutex);
        provider = g_own_window_ids;
    }
    if (!provider) {
        return {};
    }
    try {
        return provider();
    } catch (...) {
        return {};
    }
}

template <typename F> auto with_link(F&& body) -> decltype(body(std::declval<Link&>())) {
    LinkTurn turn;
    if (!turn.acquire(request_timeout)) {
        return std::unexpected(CaptureError{CaptureError::Timeout});
    }
    if (g_link && g_link->broken()) {
        g_link.reset();
    }
    if (!g_link) {
        auto opened = Link::open();
        if (!opened) {
            return std::unexpected(opened.error());
        }
        g_link = std::move(*opened);
    }
    g_link->drop_events();
    auto result = body(*g_link);
    if (g_link->broken()) {
        g_link.reset();
    }
    return result;
}

// --- Geometry of top-level windows ---------------------------------------------------------------

std::expected<std::vector<xcb_window_t>, Failure> children_of(Link& link, xcb_window_t window) {
    auto tree = link.wait<xcb_query_tree_reply_t>(xcb_query_tree(link.connection(), window).sequence);
    if (!tree) {
        return std::unexpected(std::move(tree.error()));
    }
    const xcb_window_t* children = xcb_query_tree_children(tree->get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree->get()));
}

// The root's children, bottom first, with what a capture needs of each.
std::expected<std::vector<TopLevel>, CaptureError> top_levels(Link& link) {
    auto children = children_of(link, link.root());
    if (!children) {
        return std::unexpected(children.error().error);
    }
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (const xcb_window_t child : *children) {
        attributes.push_back(xcb_get_window_attributes(link.connection(), child));
        geometries.push_back(xcb_get_geometry(link.connection(), child));
    }
    std::vector<TopLevel> result;
    for (std::size_t i = 0; i < children->size(); ++i) {
        auto attribute = link.wait<xcb_get_window_attributes_reply_t>(attributes[i].sequence);
        auto geometry = link.wait<xcb_get_geometry_reply_t>(geometries[i].sequence);
        if (link.broken()) {
            return std::unexpected(attribute ? geometry.error().error : attribute.error().error);
        }
        if (!attribute || !geometry) {
            continue; // closed meanwhile
        }
        const auto& g = **geometry;
        TopLevel top;
        top.id = (*children)[i];
        top.outer = {g.x, g.y, std::uint32_t{g.width} + 2u * g.border_width,
                     std::uint32_t{g.height} + 2u * g.border_width};
        top.viewable = (*attribute)->map_state == XCB_MAP_STATE_VIEWABLE;
        top.input_output = (*attribute)->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        top.override_redirect = (*attribute)->override_redirect != 0;
        top.visual = (*attribute)->visual;
        top.depth = g.depth;
        result.push_back(top);
    }
    return result;
}

// For each window, its ancestor directly below the root (0 when the window is gone).
std::expected<std::vector<xcb_window_t>, CaptureError> top_level_of(Link& link, std::span<const xcb_window_t> windows) {
    std::vector<xcb_window_t> current(windows.begin(), windows.end());
    std::vector<xcb_window_t> result(windows.size(), 0);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (windows[i] == link.root()) {
            continue;
        }
        open.push_back(i);
    }
    // Window managers nest clients a few levels deep; the bound only guards against a broken tree.
    for (int depth = 0; depth < 16 && !open.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> cookies;
        for (const std::size_t i : open) {
            cookies.push_back(xcb_query_tree(link.connection(), current[i]));
        }
        std::vector<std::size_t> next;
        for (std::size_t k = 0; k < open.size(); ++k) {
            auto tree = link.wait<xcb_query_tree_reply_t>(cookies[k].sequence);
            if (!tree) {
                if (link.broken()) {
                    return std::unexpected(tree.error().error);
                }
                continue;
            }
            const std::size_t i = open[k];
            if ((*tree)->parent == link.root()) {
                result[i] = current[i];
            } else if ((*tree)->parent != XCB_WINDOW_NONE) {
                current[i] = (*tree)->parent;
                next.push_back(i);
            }
        }
        open = std::move(next);
    }
    return result;
}

// --- Clients as the window manager lists them -----------------------------------------------------

struct Client {
    xcb_window_t id = 0;
    xcb_window_t top = 0;
    std::int64_t pid = -1;
};

// Front-most first: the stacking list reversed; without a window manager, the root's children.
std::expected<std::vector<xcb_window_t>, CaptureError> clients_front_first(Link& link,
                                                                           const std::vector<TopLevel>& tops) {
    auto stacking = take_property(link, ask_property(link, link.root(), link.atoms().client_list_stacking,
                                                     XCB_ATOM_WINDOW, 1u << 16));
    if (!stacking) {
        return std::unexpected(stacking.error().error);
    }
    if (stacking->type() == XCB_ATOM_WINDOW) {
        auto ids = stacking->cardinals();
        return std::vector<xcb_window_t>(ids.rbegin(), ids.rend());
    }
    auto listed = take_property(link, ask_property(link, link.root(), link.atoms().client_list, XCB_ATOM_WINDOW,
                                                   1u << 16));
    if (!listed) {
        return std::unexpected(listed.error().error);
    }
    if (listed->type() == XCB_ATOM_WINDOW) {
        // Only the mapping order is known: order them by their frames' stacking.
        auto ids = listed->cardinals();
        std::vector<xcb_window_t> clients(ids.begin(), ids.end());
        auto frames = top_level_of(link, clients);
        if (!frames) {
            return std::unexpected(frames.error());
        }
        auto position = [&](xcb_window_t frame) {
            auto it = std::find_if(tops.begin(), tops.end(), [&](const TopLevel& t) { return t.id == frame; });
            return it - tops.begin();
        };
        std::vector<std::pair<std::ptrdiff_t, xcb_window_t>> ordered;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            ordered.emplace_back(-position((*frames)[i]), clients[i]);
        }
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<xcb_window_t> result;
        for (const auto& entry : ordered) {
            result.push_back(entry.second);
        }
        return result;
    }
    // No window manager: the mapped windows directly below the root, menus and tooltips left out.
    std::vector<xcb_window_t> result;
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
        if (it->viewable && it->input_output && !it->override_redirect) {
            result.push_back(it->id);
        }
    }
    return result;
}

// The top-level windows that belong to this program: by the ids the framework gives and by pid.
std::expected<std::unordered_set<xcb_window_t>, CaptureError> own_top_levels(Link& link,
                                                                              const std::vector<TopLevel>& tops,
                                                                              std::span<const xcb_window_t> clients,
                                                                              const std::vector<std::uint32_t>& own_ids) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<xcb_window_t> candidates(own_ids.begin(), own_ids.end());
    std::vector<xcb_window_t> asked(clients.begin(), clients.end());
    for (const TopLevel& top : tops) {
        if (top.viewable) {
            asked.push_back(top.id);
        }
    }
    std::vector<xcb_get_property_cookie_t> cookies;
    for (const xcb_window_t window : asked) {
        cookies.push_back(ask_property(link, window, link.atoms().wm_pid, XCB_ATOM_CARDINAL, 1));
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
        auto pid = take_property(link, cookies[i]);
        if (!pid) {
            return std::unexpected(pid.error().error);
        }
        if (pid->cardinal() == self) {
            candidates.push_back(asked[i]);
        }
    }
    auto frames = top_level_of(link, candidates);
    if (!frames) {
        return std::unexpected(frames.error());
    }
    std::unordered_set<xcb_window_t> own;
    for (const xcb_window_t frame : *frames) {
        if (frame != 0) {
            own.insert(frame);
        }
    }
    return own;
}

// --- Still images ----------------------------------------------------------------------------------

void draw_cursor(Link& link, Image& image, std::int32_t origin_x, std::int32_t origin_y) {
    if (!link.has_cursor_image()) {
        return;
    }
    auto cursor = link.wait<xcb_xfixes_get_cursor_image_reply_t>(
        xcb_xfixes_get_cursor_image(link.connection()).sequence);
    if (!cursor) {
        return;
    }
    const auto& c = **cursor;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor->get());
    const std::int64_t left = std::int64_t{c.x} - c.xhot - origin_x;
    const std::int64_t top = std::int64_t{c.y} - c.yhot - origin_y;
    for (std::int64_t row = 0; row < c.height; ++row) {
        const std::int64_t y = top + row;
        if (y < 0 || y >= image.height) {
            continue;
        }
        for (std::int64_t column = 0; column < c.width; ++column) {
            const std::int64_t x = left + column;
            if (x < 0 || x >= image.width) {
                continue;
            }
            // Premultiplied ARGB, drawn over.
            const std::uint32_t pixel = argb[row * c.width + column];
            const unsigned a = pixel >> 24;
            if (a == 0) {
                continue;
            }
            std::uint8_t* target = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
            const unsigned keep = 255 - a;
            const unsigned source[4] = {(pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff, a};
            for (int k = 0; k < 4; ++k) {
                target[k] = static_cast<std::uint8_t>(std::min(255u, source[k] + (target[k] * keep + 127) / 255));
            }
        }
    }
}

// What the root shows beneath every window: the wallpaper pixmap that desktop tools publish, or
// black when there is none.
std::expected<void, CaptureError> paint_background(Link& link, Canvas canvas, const Area& area) {
    for (const xcb_atom_t atom : {link.atoms().root_pixmap, link.atoms().esetroot_pixmap}) {
        auto property = take_property(link, ask_property(link, link.root(), atom, XCB_ATOM_PIXMAP, 1));
        if (!property) {
            return std::unexpected(property.error().error);
        }
        auto pixmap = property->cardinal();
        if (!pixmap || *pixmap == 0) {
            continue;
        }
        auto geometry = link.wait<xcb_get_geometry_reply_t>(xcb_get_geometry(link.connection(), *pixmap).sequence);
        if (!geometry) {
            if (link.broken()) {
                return std::unexpected(geometry.error().error);
            }
            continue;
        }
        const Area part = intersect(area, {0, 0, (*geometry)->width, (*geometry)->height});
        if (part.empty()) {
            continue;
        }
        auto raw = link.grab(*pixmap, part, (*geometry)->depth);
        if (!raw) {
            if (link.broken()) {
                return std::unexpected(raw.error().error);
            }
            continue;
        }
        paint(*raw, link.format_of(link.root_visual(), (*geometry)->depth), part, canvas, false);
        return {};
    }
    for (std::uint32_t row = 0; row < area.height; ++row) {
        std::uint8_t* target = canvas.image.pixels.data() +
                               (std::size_t(area.y - canvas.origin_y + static_cast<std::int32_t>(row)) * canvas.image.width +
                                (area.x - canvas.origin_x)) * 4;
        for (std::uint32_t column = 0; column < area.width; ++column, target += 4) {
            target[0] = target[1] = target[2] = 0;
            target[3] = 255;
        }
    }
    return {};
}

// Draws the area again from the windows' own storage, bottom to top, without the skipped ones.
std::expected<void, CaptureError> recompose(Link& link, Canvas canvas, const Area& area,
                                            const std::vector<TopLevel>& tops,
                                            const std::unordered_set<xcb_window_t>& skipped) {
    if (auto background = paint_background(link, canvas, area); !background) {
        return background;
    }
    for (const TopLevel& top : tops) {
        if (!top.viewable || !top.input_output || skipped.contains(top.id)) {
            continue;
        }
        const Area part = intersect(area, top.outer);
        if (part.empty()) {
            continue;
        }
        const xcb_pixmap_t pixmap = xcb_generate_id(link.connection());
        auto named = link.check(xcb_composite_name_window_pixmap_checked(link.connection(), top.id, pixmap));
        if (!named) {
            if (link.broken()) {
                return std::unexpected(named.error().error);
            }
            continue; // unmapped or closed meanwhile
        }
        auto raw = link.grab(pixmap, {part.x - top.outer.x, part.y - top.outer.y, part.width, part.height}, top.depth);
        xcb_free_pixmap(link.connection(), pixmap);
        if (!raw) {
            if (link.broken()) {
                return std::unexpected(raw.error().error);
            }
            continue;
        }
        paint(*raw, link.format_of(top.visual, top.depth), part, canvas, top.depth == 32);
    }
    return {};
}

// One area of the screen in root pixels, as the user sees it without the program's own windows.
std::expected<imaging::ImagePtr, CaptureError> capture_area(Link& link, const Area& area, bool show_cursor,
                                                            const std::vector<std::uint32_t>& own_ids) {
    const Area visible = intersect(area, link.screen_area());
    if (visible.empty()) {
        return std::unexpected(CaptureError::system("der Bildschirm liegt außerhalb des X-Bildschirms"));
    }
    if (auto size = check_size(area.width, area.height); !size) {
        return std::unexpected(size.error());
    }
    auto raw = link.grab(link.root(), visible, link.root_depth());
    if (!raw) {
        return std::unexpected(raw.error().error);
    }
    const PixelFormat format = link.format_of(link.root_visual(), raw->depth);
    std::expected<std::shared_ptr<Image>, CaptureError> image;
    if (visible.width == area.width && visible.height == area.height) {
        image = image_of(*raw, format);
    } else {
        image = blank_image(area.width, area.height);
        if (image) {
            paint(*raw, format, visible, Canvas{**image, area.x, area.y}, false);
        }
    }
    if (!image) {
        return std::unexpected(image.error());
    }
    Canvas canvas{**image, area.x, area.y};

    auto tops = top_levels(link);
    if (!tops) {
        return std::unexpected(tops.error());
    }
    auto clients = clients_front_first(link, *tops);
    if (!clients) {
        return std::unexpected(clients.error());
    }
    auto own = own_top_levels(link, *tops, *clients, own_ids);
    if (!own) {
        return std::unexpected(own.error());
    }
    for (const TopLevel& top : *tops) {
        if (!top.viewable || !own->contains(top.id)) {
            continue;
        }
        const Area covered = intersect(visible, top.outer);
        if (covered.empty()) {
            continue;
        }
        if (link.has_composite()) {
            if (auto drawn = recompose(link, canvas, covered, *tops, *own); !drawn) {
                return std::unexpected(drawn.error());
            }
        } else if (auto drawn = paint_background(link, canvas, covered); !drawn) {
            return std::unexpected(drawn.error());
        }
    }
    if (show_cursor) {
        draw_cursor(link, **image, area.x, area.y);
    }
    if (link.broken()) {
        return std::unexpected(CaptureError::system("die Verbindung zum X-Server ist abgebrochen"));
    }
    return imaging::ImagePtr(std::move(*image));
}

// --- Displays --------------------------------------------------------------------------------------

struct Monitor {
    std::uint32_t id = 0;
    Area pixels;
};

std::expected<std::vector<Monitor>, CaptureError> monitors(Link& link) {
    std::vector<Monitor> result;
    if (link.has_monitors()) {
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

Rect to_points(const Area& area, double scale) {
    return {area.x / scale, area.y / scale, area.width / scale, area.height / scale};
}

std::expected<DisplayShot, CaptureError> capture_monitor(Link& link, const Monitor& monitor, double scale,
                                                         bool show_cursor, const std::vector<std::uint32_t>& own_ids) {
    const Rect frame = to_points(monitor.pixels, scale);
    // The pixel size follows from the frame in points, as every user of the shot computes it.
    const Area area{monitor.pixels.x, monitor.pixels.y,
                    static_cast<std::uint32_t>(std::min<std::size_t>(pixel_count(frame.width, scale), max_side + 1)),
                    static_cast<std::uint32_t>(std::min<std::size_t>(pixel_count(frame.height, scale), max_side + 1))};
    auto image = capture_area(link, area, show_cursor, own_ids);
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
    return Point{(*reply)->root_x / scale, (*reply)->root_y / scale};
}

std::expected<DisplayShot, CaptureError> under_cursor(Link& link, bool show_cursor, double scale,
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
    return capture_monitor(link, found != listed->end() ? *found : listed->front(), scale, show_cursor, own_ids);
}

// --- Windows ---------------------------------------------------------------------------------------

struct Candidate {
    WindowInfo info;
    xcb_window_t top = 0;
};

// The listed windows in front-to-back order, with their top-level windows.
std::expected<std::vector<Candidate>, CaptureError> list_windows(Link& link, double scale,
                                                                 const std::vector<std::uint32_t>& own_ids,
                                                                 bool apply_filters) {
    auto tops = top_levels(link);
    if (!tops) {
        return std::unexpected(tops.error());
    }
    auto clients = clients_front_first(link, *tops);
    if (!clients) {
        return std::unexpected(clients.error());
    }
    auto frames = top_level_of(link, *clients);
    if (!frames) {
        return std::unexpected(frames.error());
    }
    const Atoms& atoms = link.atoms();
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t pid, net_name, name, wm_class, type, state;
    };
    std::vector<Asked> asked;
    for (const xcb_window_t client : *clients) {
        asked.push_back({xcb_get_window_attributes(link.connection(), client),
                         ask_property(link, client, atoms.wm_pid, XCB_ATOM_CARDINAL, 1),
                         ask_property(link, client, atoms.wm_name, atoms.utf8_string),
                         ask_property(link, client, XCB_ATOM_WM_NAME, XCB_ATOM_ANY),
                         ask_property(link, client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                         ask_property(link, client, atoms.wm_window_type, XCB_ATOM_ATOM, 64),
                         ask_property(link, client, atoms.wm_state, XCB_ATOM_ATOM, 64)});
    }
    const auto self = static_cast<std::int64_t>(::getpid());
    const std::unordered_set<xcb_window_t> own(own_ids.begin(), own_ids.end());
    std::vector<Candidate> result;
    for (std::size_t i = 0; i < clients->size(); ++i) {
        auto attributes = link.wait<xcb_get_window_attributes_reply_t>(asked[i].attributes.sequence);
        auto pid = take_property(link, asked[i].pid);
        auto net_name = take_property(link, asked[i].net_name);
        auto name = take_property(link, asked[i].name);
        auto wm_class = take_property(link, asked[i].wm_class);
        auto type = take_property(link, asked[i].type);
        auto state = take_property(link, asked[i].state);
        if (link.broken()) {
            return std::unexpected(CaptureError::system("die Verbindung zum X-Server ist abgebrochen"));
        }
        if (!attributes || !pid || !net_name || !name || !wm_class || !type || !state) {
            continue; // closed meanwhile
        }
        const xcb_window_t client = (*clients)[i];
        const xcb_window_t frame = (*frames)[i];
        auto top = std::find_if(tops->begin(), tops->end(), [&](const TopLevel& t) { return t.id == frame; });
        if (frame == 0 || top == tops->end()) {
            continue;
        }
        Candidate candidate;
        candidate.top = frame;
        candidate.info.id = client;
        candidate.info.frame = to_points(top->outer, scale);
        candidate.info.pid = pid->cardinal() ? std::int64_t{*pid->cardinal()} : -1;
        if (net_name->type() == atoms.utf8_string) {
            candidate.info.title = valid_utf8(net_name->bytes());
        } else if (name->type() == atoms.utf8_string) {
            candidate.info.title = valid_utf8(name->bytes());
        } else {
            // STRING is Latin-1; compound text is read the same way, which is right for its ASCII part.
            candidate.info.title = latin1_to_utf8(name->bytes());
        }
        // WM_CLASS holds the instance and then the class name, each ending in NUL.
        const std::string_view classes = wm_class->bytes();
        const std::size_t split = classes.find('\0');
        std::string_view class_name = split == std::string_view::npos ? std::string_view{} : classes.substr(split + 1);
        if (const auto end = class_name.find('\0'); end != std::string_view::npos) {
            class_name = class_name.substr(0, end);
        }
        candidate.info.app = latin1_to_utf8(class_name.empty() ? classes.substr(0, split) : class_name);

        if (apply_filters) {
            const auto types = type->cardinals();
            const bool special = std::any_of(types.begin(), types.end(), [&](std::uint32_t t) {
                return t == atoms.type_desktop || t == atoms.type_dock;
            });
            const auto states = state->cardinals();
            const bool hidden = std::find(states.begin(), states.end(), atoms.state_hidden) != states.end();
            const bool viewable = (*attributes)->map_state == XCB_MAP_STATE_VIEWABLE && top->viewable;
            const Rect& f = candidate.info.frame;
            if (special || hidden || !viewable || !(f.width >= 40) || !(f.height >= 40)) {
                continue;
            }
        } else if ((*attributes)->map_state != XCB_MAP_STATE_VIEWABLE || !top->viewable) {
            continue;
        }
        if ((candidate.info.pid >= 0 && candidate.info.pid == self) || own.contains(client) || own.contains(frame)) {
            continue;
        }
        result.push_back(std::move(candidate));
    }
    return result;
}

std::expected<StillImage, CaptureError> capture_window(Link& link, std::uint32_t id, bool show_cursor, double scale,
                                                       const std::vector<std::uint32_t>& own_ids) {
    if (id == 0 || id == link.root()) {
        return std::unexpected(CaptureError{CaptureError::NoWindow});
    }
    auto listed = list_windows(link, scale, own_ids, false);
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
    if (top == tops->end() || !top->viewable) {
        return std::unexpected(CaptureError{CaptureError::NoWindow});
    }
    auto image = blank_image(top->outer.width, top->outer.height, link.has_composite());
    if (!image) {
        return std::unexpected(image.error());
    }
    Canvas canvas{**image, top->outer.x, top->outer.y};
    if (link.has_composite()) {
        const xcb_pixmap_t pixmap = xcb_generate_id(link.connection());
        auto named = link.check(xcb_composite_name_window_pixmap_checked(link.connection(), top->id, pixmap));
        if (!named) {
            return std::unexpected(link.broken() ? named.error().error : CaptureError{CaptureError::NoWindow});
        }
        auto raw = link.grab(pixmap, {0, 0, top->outer.width, top->outer.height}, top->depth);
        xcb_free_pixmap(link.connection(), pixmap);
        if (!raw) {
            return std::unexpected(link.broken() ? raw.error().error : CaptureError{CaptureError::NoWindow});
        }
        paint(*raw, link.format_of(top->visual, top->depth), top->outer, canvas, false);
    } else {
        // Without Composite only what the screen shows of the window can be read.
        const Area visible = intersect(top->outer, link.screen_area());
        if (visible.empty()) {
            return std::unexpected(CaptureError{CaptureError::NoWindow});
        }
        auto raw = link.grab(link.root(), visible, link.root_depth());
        if (!raw) {
            return std::unexpected(raw.error().error);
        }
        paint(*raw, link.format_of(link.root_visual(), raw->depth), visible, canvas, false);
    }
    if (show_cursor) {
        draw_cursor(link, **image, top->outer.x, top->outer.y);
    }
    return StillImage{imaging::ImagePtr(std::move(*image)), scale};
}

} // namespace

void set_own_window_ids(std::function<std::vector<std::uint32_t>()> provider) {
    std::lock_guard lock(g_provider_mutex);
    g_own_window_ids = std::move(provider);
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

bool screen_access() {
    auto content = shareable_content();
    return content && !content->displays.empty();
}

std::expected<Point, CaptureError> pointer_location() {
    const double scale = scale_from_environment();
    return with_link([&](Link& link) { return pointer_in(link, scale); });
}

std::expected<std::vector<DisplayShot>, CaptureError> all_displays(bool show_cursor) {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) -> std::expected<std::vector<DisplayShot>, CaptureError> {
        auto listed = monitors(link);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        std::vector<DisplayShot> shots;
        for (const Monitor& monitor : *listed) {
            auto shot = capture_monitor(link, monitor, scale, show_cursor, own_ids);
            if (!shot) {
                return std::unexpected(shot.error());
            }
            shots.push_back(std::move(*shot));
        }
        return shots;
    });
}

std::expected<DisplayShot, CaptureError> display_under_cursor(bool show_cursor) {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) { return under_cursor(link, show_cursor, scale, own_ids); });
}

std::expected<DisplayShot, CaptureError> display_by_id(std::uint32_t id, bool show_cursor) {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) -> std::expected<DisplayShot, CaptureError> {
        auto listed = monitors(link);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        auto found = std::find_if(listed->begin(), listed->end(), [&](const Monitor& m) { return m.id == id; });
        if (found != listed->end()) {
            return capture_monitor(link, *found, scale, show_cursor, own_ids);
        }
        return under_cursor(link, show_cursor, scale, own_ids);
    });
}

std::expected<std::vector<WindowInfo>, CaptureError> windows() {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) -> std::expected<std::vector<WindowInfo>, CaptureError> {
        auto listed = list_windows(link, scale, own_ids, true);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        std::vector<WindowInfo> result;
        for (auto& candidate : *listed) {
            result.push_back(std::move(candidate.info));
        }
        return result;
    });
}

std::expected<StillImage, CaptureError> window(std::uint32_t id, bool show_cursor) {
    const double scale = scale_from_environment();
    const auto own_ids = own_window_ids();
    return with_link([&](Link& link) { return capture_window(link, id, show_cursor, scale, own_ids); });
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
        auto active_top = top_level_of(link, one);
        if (!active_top) {
            return std::unexpected(active_top.error());
        }
        auto listed = list_windows(link, scale, own_ids, true);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        for (auto& candidate : *listed) {
            const bool same = pid ? candidate.info.pid == std::int64_t{*pid}
                                  : candidate.info.id == active || candidate.top == active_top->front();
            if (same) {
                return std::move(candidate.info);
            }
        }
        return std::unexpected(CaptureError{CaptureError::NoWindow});
    });
}

} // namespace capture::x11
