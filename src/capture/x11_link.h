#pragma once

#include "capture/x11_pixels.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

// The capture backend's own connection to the X server, with a time limit on every answer.
namespace capture::x11::detail {

using Clock = std::chrono::steady_clock;

// Each X request is waited for at most this long: a server grabbed by another client or a hung
// connection must not hold a capture job forever.
constexpr auto request_timeout = std::chrono::seconds(10);

// A failed request: the X error code when the server refused it, 0 for a time-out or a lost link.
struct Failure {
    CaptureError error;
    std::uint8_t x_error = 0;
};

[[nodiscard]] std::string x_error_text(const xcb_generic_error_t& error);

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

// One connection, used by one thread at a time. Every wait ends at the deadline of the operation
// in progress, so that one capture, connecting included, never takes longer than request_timeout.
class Link {
  public:
    // Only one thread at a time may open a link.
    static std::expected<std::unique_ptr<Link>, CaptureError> open(Clock::time_point deadline);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    [[nodiscard]] bool broken() const { return m_broken || xcb_connection_has_error(m_connection) != 0; }
    [[nodiscard]] xcb_connection_t* connection() const { return m_connection; }
    [[nodiscard]] xcb_window_t root() const { return m_screen->root; }
    [[nodiscard]] Area screen_area() const { return {0, 0, m_screen->width_in_pixels, m_screen->height_in_pixels}; }
    [[nodiscard]] std::uint8_t root_depth() const { return m_screen->root_depth; }
    [[nodiscard]] xcb_visualid_t root_visual() const { return m_screen->root_visual; }
    [[nodiscard]] const Atoms& atoms() const { return m_atoms; }
    [[nodiscard]] bool has_monitors() const { return m_randr_monitors; }
    [[nodiscard]] bool has_composite() const { return m_composite; }
    [[nodiscard]] bool has_cursor_image() const { return m_xfixes; }
    [[nodiscard]] bool has_damage() const { return m_damage; }
    // The response type of a DamageNotify event.
    [[nodiscard]] std::uint8_t damage_event() const { return m_damage_event; }

    template <typename T> std::expected<Reply<T>, Failure> wait(unsigned int sequence) {
        auto reply = wait_reply(sequence);
        if (!reply) {
            return std::unexpected(std::move(reply.error()));
        }
        return Reply<T>(static_cast<T*>(reply->release()));
    }
    // Waits for everything sent so far; then the error of that void request, if it had one.
    std::expected<void, Failure> check(xcb_void_cookie_t cookie);
    // Waits for everything sent so far.
    std::expected<void, Failure> sync();
    // After a sync: the X error code of that checked request, 0 when it had none.
    [[nodiscard]] std::uint8_t error_of(xcb_void_cookie_t cookie);
    // The next event, or null once `until` (or the deadline) has passed.
    Reply<xcb_generic_event_t> next_event(Clock::time_point until);

    // The pixels of one area of a window or pixmap, which must lie inside it.
    std::expected<RawPixels, Failure> grab(xcb_drawable_t drawable, const Area& area, std::uint8_t depth);
    // Writes the image whole into a drawable of its size and waits until the server has it.
    std::expected<void, Failure> put(xcb_drawable_t drawable, std::uint8_t depth, const imaging::Image& image);
    [[nodiscard]] PixelFormat format_of(xcb_visualid_t visual, std::uint8_t depth) const;

    void drop_events();
    void set_deadline(Clock::time_point deadline) { m_deadline = deadline; }
    // Lets the shared-memory segment go; the next grab or put that wants one makes it again.
    void release_shared_memory() { release_segment(); }
    [[nodiscard]] bool holds_shared_memory() const { return m_segment != nullptr; }

  private:
    Link() = default;
    std::expected<Reply<void>, Failure> wait_reply(unsigned int sequence);
    Failure lost();
    std::expected<void, CaptureError> set_up();
    void set_up_shared_memory();
    bool ensure_segment(std::size_t bytes);
    void release_segment();

    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
    Atoms m_atoms;
    Clock::time_point m_deadline;
    bool m_broken = false;
    bool m_randr_monitors = false;
    bool m_composite = false;
    bool m_xfixes = false;
    bool m_damage = false;
    std::uint8_t m_damage_event = 0;
    bool m_shm = false;
    std::uint8_t m_bits_per_pixel_24 = 0;
    std::uint8_t m_bits_per_pixel_32 = 0;

    // One segment, kept until released and grown only when a larger area is asked.
    int m_segment_id = -1;
    std::uint8_t* m_segment = nullptr;
    std::size_t m_segment_size = 0;
    xcb_shm_seg_t m_segment_xid = 0;
};

} // namespace capture::x11::detail
