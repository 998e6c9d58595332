/*
 * Turns a chosen action into a capture, an import or a text recognition and hands the result to
 * clipboard, disk, picture store and window. Screen actions pass through with_screen_access and
 * run on a thread of their own, so their failures come back as a Result that ends in
 * report_failure. The overlay works in two halves: start_overlay freezes the displays and records
 * them in the session, and finish_overlay takes that record out again and runs the selection.
 * Captures and imports meet in deliver, while recognized text goes straight to the clipboard.
 */
#include "actions.h"

#include "capture/x11.h"
#include "clipboard/gtk.h"
#include "files.h"
#include "framework/keyboard_grab.h"
#include "framework/local_file.h"
#include "framework/log.h"
#include "framework/open_dialog.h"
#include "imaging/codec.h"
#include "ocr/engine.h"
#include "output.h"
#include "settings.h"
#include "shots.h"
#include "transfer_png.h"
#include "windows.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace actions {
namespace {

constexpr std::string_view log_target = "pixmora_lib::actions";
// 256 MiB, which is 268435456 bytes. read_image_file tests it twice, against the reported size and
// against the bytes really read.
constexpr std::size_t max_file_bytes = std::size_t{256} << 20;

using framework::Result;

std::string text_of(const capture::CaptureError& e) { return capture::display_text(e); }
std::string text_of(imaging::ImageError e) { return std::string(imaging::display_text(e)); }
std::string text_of(const output::OutputError& e) { return output::display_text(e); }
std::string text_of(const ocr::OcrError& e) { return ocr::display_text(e); }

// The overload of text_of is picked by the error type. Those overloads must stand above this
// template: the error types live in other namespaces, so a text_of declared further down in this
// one would not be found.
template <class E>
std::unexpected<std::string> failure(const E& error) {
    return std::unexpected(text_of(error));
}

// Searched in both directions by from_id and id. The count must match the entries: a larger one
// would leave an empty pair at the end, and from_id would then accept an empty id.
constexpr std::array<std::pair<Action::Value, std::string_view>, 10> action_ids{{
    {Action::CaptureFullscreen, "capture-fullscreen"},
    {Action::CaptureArea, "capture-area"},
    {Action::CaptureRepeatArea, "capture-repeat-area"},
    {Action::CaptureAnyWindow, "capture-any-window"},
    {Action::CaptureActiveWindow, "capture-active-window"},
    {Action::RecognizeText, "recognize-text"},
    {Action::ShowApp, "show-app"},
    {Action::LoadClipboard, "load-clipboard"},
    {Action::OpenFile, "open-file"},
    {Action::ShowSettings, "settings"},
}};

// Returns a copy, so a job works with the values it read even when the settings change meanwhile.
// Without a store the defaults apply.
settings::Settings settings_copy(const framework::App& app) {
    if (auto store = app.state<settings::Store>())
        return store->get();
    return settings::Settings{};
}

std::shared_ptr<shots::Shots> shot_store(const framework::App& app) { return app.state<shots::Shots>(); }
std::shared_ptr<Session> session_of(const framework::App& app) { return app.state<Session>(); }

// The frame of the display holding the point (left and top edges inside), else of the primary one.
Result<capture::Rect> display_bounds_at(double x, double y) {
    auto content = capture::x11::shareable_content();
    if (!content)
        return failure(content.error());
    // Keeps front() below from being called on an empty list.
    if (content->displays.empty())
        return failure(capture::CaptureError{capture::CaptureError::NoDisplay});
    for (const auto& display : content->displays)
        if (capture::contains(display.frame, x, y))
            return display.frame;
    return content->displays.front().frame;
}

Result<capture::x11::Point> pointer() {
    auto point = capture::x11::pointer_location();
    if (!point)
        return failure(point.error());
    return *point;
}

// End point for every job of in_background, imports and text recognition included, so the title is
// the same whatever the job was.
void report_failure(const std::string& text) {
    framework::log::error(log_target, text);
    output::notify("Aufnahme fehlgeschlagen", text);
}

// Reads a regular file whole, at most max_file_bytes, without blocking on a FIFO or a device.
std::expected<std::vector<std::uint8_t>, std::string> read_image_file(const std::string& path) {
    // Opening a FIFO for reading would otherwise wait for a writer, and opening a terminal could
    // make it the controlling one. Neither is read, since the type test below refuses them.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::unexpected(files::io_error_from_errno(errno).text);
    // Closes the descriptor on each return path below. It is made after the test for a negative
    // descriptor, so it holds an open one.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(files::io_error_from_errno(errno).text);
    // The type is taken from the open descriptor rather than the path, so it belongs to the very
    // file that is read, even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_file_bytes)
        return failure(imaging::ImageError::Decoding);
    std::vector<std::uint8_t> bytes;
    // Only a hint that saves reallocations: the loop reads to the end of the file whatever size
    // was reported.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::array<std::uint8_t, 1 << 16> chunk;
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            // A signal arrived before any byte was read, so the same read is simply tried again.
            if (errno == EINTR)
                continue;
            return std::unexpected(files::io_error_from_errno(errno).text);
        }
        if (n == 0)
            break;
        // The file can grow after fstat, so the limit is tested again before each append. Exactly
        // 256 MiB still passes.
        if (bytes.size() + static_cast<std::size_t>(n) > max_file_bytes)
            return failure(imaging::ImageError::Decoding);
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    return bytes;
}

// The rectangle is a bare point of zero size and the scale is 1. The kind Imported makes deliver
// skip the clipboard and the save, and show the editor whatever the settings say about showing.
Result<void> deliver_imported(framework::App& app, const imaging::ImagePtr& image) {
    auto point = pointer();
    if (!point)
        return std::unexpected(point.error());
    return deliver(app, image, CaptureKind::Imported, capture::Rect{point->x, point->y, 0, 0}, 1);
}

// ---- Selection reader ----

// A DOM parser that refuses a key given twice in one object.
class StrictDomParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
    // The false turns off exceptions in the base parser, so bad input shows up in the return value
    // of sax_parse. The error text lands in the caller's string through the reference.
    StrictDomParser(nlohmann::json& root, std::string& error) : Base(root, false), error_(error) {}

    bool start_object(std::size_t n) {
        // Opens one set of names per nested object, so an inner object may use a name its parent
        // has too. end_object drops the set again, which keeps back() the innermost open object.
        keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        keys_.pop_back();
        return Base::end_object();
    }
    bool key(string_t& k) {
        // Returning false stops the parser at once. The check has to happen here, because in the
        // finished value the two entries would already be one.
        if (!keys_.back().insert(k).second) {
            error_ = "duplicate field `" + k + "`";
            return false;
        }
        return Base::key(k);
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        // Keeps the first text, so a duplicate key message is not replaced by a later syntax
        // message.
        if (error_.empty())
            error_ = e.what();
        return Base::parse_error(position, token, e);
    }

private:
    std::string& error_;
    std::vector<std::set<std::string>> keys_;
};

// Describes a value for the error texts of the readers below. Numbers and strings come from dump,
// so a string already carries its double quotes.
std::string unexpected_value(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
    }
}

std::expected<std::uint32_t, std::string> read_window_id(const nlohmann::json& v) {
    // Parsed text stores a non-negative whole number as unsigned. So 4294967295 is accepted,
    // 4294967296 and -1 are called an invalid value, and 1.0 is a float and therefore an invalid
    // type.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return std::unexpected("invalid value: " + unexpected_value(v) + ", expected u32");
    return std::unexpected("invalid type: " + unexpected_value(v) + ", expected u32");
}

enum class SelectionKind { Area, Window, Cancel };

// The match is exact and case matters: "Area" is an unknown variant, and a number is an invalid
// type.
std::expected<SelectionKind, std::string> read_kind(const nlohmann::json& v) {
    if (!v.is_string())
        return std::unexpected("invalid type: " + unexpected_value(v) + ", expected variant identifier");
    const auto& s = v.get_ref<const std::string&>();
    if (s == "area")
        return SelectionKind::Area;
    if (s == "window")
        return SelectionKind::Window;
    if (s == "cancel")
        return SelectionKind::Cancel;
    return std::unexpected("unknown variant `" + s + "`, expected one of `area`, `window`, `cancel`");
}

// Accepts two shapes of the same choice, an object such as {"kind":"window","id":7} and an array
// such as ["window",7]. The kind is read first because it decides which further value is required.
// In the object shape, fields that are not looked up are ignored.
std::expected<Selection, std::string> read_selection(const nlohmann::json& v) {
    if (v.is_object()) {
        auto kind_it = v.find("kind");
        if (kind_it == v.end())
            return std::unexpected("missing field `kind`");
        auto kind = read_kind(*kind_it);
        if (!kind)
            return std::unexpected(kind.error());
        switch (*kind) {
        case SelectionKind::Area: {
            auto it = v.find("rect");
            if (it == v.end())
                return std::unexpected("missing field `rect`");
            auto rect = capture::rect_from_json(*it);
            if (!rect)
                return std::unexpected(rect.error());
            return Selection{Selection::Area{*rect}};
        }
        case SelectionKind::Window: {
            auto it = v.find("id");
            if (it == v.end())
                return std::unexpected("missing field `id`");
            auto id = read_window_id(*it);
            if (!id)
                return std::unexpected(id.error());
            return Selection{Selection::Window{*id}};
        }
        case SelectionKind::Cancel: return Selection{Selection::Cancel{}};
        }
    }
    if (v.is_array()) {
        if (v.empty())
            return std::unexpected("invalid length 0, expected internally tagged enum Selection");
        auto kind = read_kind(v[0]);
        if (!kind)
            return std::unexpected(kind.error());
        switch (*kind) {
        case SelectionKind::Area: {
            // The length in the message leaves out the kind itself: ["area"] has size 1 and is
            // reported as length 0.
            if (v.size() != 2)
                return std::unexpected("invalid length " + std::to_string(v.size() - 1) +
                                       ", expected struct variant Selection::Area with 1 element");
            auto rect = capture::rect_from_json(v[1]);
            if (!rect)
                return std::unexpected(rect.error());
            return Selection{Selection::Area{*rect}};
        }
        case SelectionKind::Window: {
            if (v.size() != 2)
                return std::unexpected("invalid length " + std::to_string(v.size() - 1) +
                                       ", expected struct variant Selection::Window with 1 element");
            auto id = read_window_id(v[1]);
            if (!id)
                return std::unexpected(id.error());
            return Selection{Selection::Window{*id}};
        }
        case SelectionKind::Cancel:
            // Unlike the object shape, where extra fields pass, a cancel array may hold nothing
            // but its kind.
            if (v.size() != 1)
                return std::unexpected("invalid length " + std::to_string(v.size() - 1) +
                                       ", expected 0 elements in sequence");
            return Selection{Selection::Cancel{}};
        }
    }
    return std::unexpected("invalid type: " + unexpected_value(v) + ", expected internally tagged enum Selection");
}

// ---- The overlay ----

void remove_shots(const framework::App& app, const std::vector<std::uint32_t>& ids) {
    if (auto store = shot_store(app))
        for (std::uint32_t id : ids)
            store->remove(id);
}

// Runs on the worker thread after the overlay has been closed. A window choice ignores the mode,
// and a cancel is a success that does nothing, so no failure is reported for it.
Result<void> finish_selection(framework::App& app, const Selection& selection,
                              const std::optional<OverlayDisplay>& display, OverlayMode mode) {
    if (const auto* area = std::get_if<Selection::Area>(&selection.value)) {
        if (display)
            return select_area(app, mode, *display, area->rect);
        return {};
    }
    if (const auto* window = std::get_if<Selection::Window>(&selection.value))
        return select_window(app, window->id);
    return {};
}

// The comparisons are strict, so edges that merely touch do not overlap: a window starting at x
// 1920 is not on a display that spans 0 to 1920.
bool overlaps(const capture::Rect& w, const capture::Rect& d) {
    return w.x < d.x + d.width && d.x < w.x + w.width && w.y < d.y + d.height && d.y < w.y + w.height;
}

std::uint32_t saturate_u32(double value) {
    double rounded = std::round(value);
    // Written as a negation so that NaN gives 0 as well, along with zero and negative values.
    if (!(rounded > 0))
        return 0;
    // Converting a double outside the range of the target type is undefined, so the upper end is
    // capped before the cast.
    if (rounded >= 4294967295.0)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

// Counts code points of valid UTF-8; a stray byte counts as one.
std::size_t code_point_end(std::string_view text, std::size_t count, bool& more) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size() && seen < count) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 0xC3 shifted by 5 is 6, so two bytes, while a
        // continuation byte such as 0x80 fits no pattern and steps by one.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off at the end of the text would step past it, so the index is held at
        // the size.
        i = std::min(text.size(), i + len);
        ++seen;
    }
    // True when text remains after the counted part, which lets the caller decide about an
    // ellipsis.
    more = i < text.size();
    return i;
}

} // namespace

// ---- Action ----

std::optional<Action> Action::from_id(std::string_view id) {
    for (const auto& [value, text] : action_ids)
        if (text == id)
            return Action(value);
    return std::nullopt;
}

std::string_view Action::id() const {
    for (const auto& [v, text] : action_ids)
        if (v == value)
            return text;
    return {};
}

std::string_view mode_name(OverlayMode mode) {
    switch (mode) {
    case OverlayMode::Area: return "area";
    case OverlayMode::Window: return "window";
    case OverlayMode::Ocr: return "ocr";
    }
    // Reached only by a value outside the three enumerators.
    return "area";
}

std::string to_json(const OverlayInfo& info) {
    // The ordered type keeps the fields in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json json;
    json["mode"] = mode_name(info.mode);
    nlohmann::ordered_json display;
    display["displayId"] = info.display.display_id;
    display["shotId"] = info.display.shot_id;
    display["frame"] = info.display.frame;
    display["scale"] = info.display.scale;
    json["display"] = std::move(display);
    // Set as an empty array first, so an overlay without windows still sends "windows":[] instead
    // of leaving the field out.
    json["windows"] = nlohmann::ordered_json::array();
    for (const auto& window : info.windows)
        json["windows"].push_back(window);
    return json.dump();
}

std::expected<Selection, std::string> selection_from_json(std::string_view json_text) {
    nlohmann::json value;
    std::string error;
    StrictDomParser parser(value, error);
    // The parser goes in under its own type because the library calls the handlers through a
    // template parameter; a pointer to the base would bypass the duplicate check. The last
    // argument makes text after the value an error.
    bool ok = nlohmann::json::sax_parse(json_text, &parser, nlohmann::json::input_format_t::json, true);
    if (!ok || !error.empty() || value.is_discarded())
        return std::unexpected(error.empty() ? std::string("invalid JSON") : error);
    return read_selection(value);
}

// For a value that is already built. Duplicate keys can no longer be seen at this point, so only
// selection_from_json refuses them.
std::expected<Selection, std::string> selection_from_value(const nlohmann::json& value) {
    return read_selection(value);
}

// ---- Running actions ----

void in_background(const framework::App& app, Job job) {
    try {
        // The thread is detached and outlives this call, so it owns a copy of the app handle and
        // the job itself. It is mutable because a job takes the handle by non-const reference.
        std::thread([app = framework::App(app), job = std::move(job)]() mutable {
            // An exception that left the thread function would end the whole process, so both
            // handlers turn it into a report.
            try {
                if (auto result = job(app); !result)
                    report_failure(result.error());
            } catch (const std::exception& e) {
                report_failure(e.what());
            } catch (...) {
                report_failure("Unbekannter Fehler");
            }
            // Runs after success, failure and exception alike, since the handlers above do not
            // leave the function.
            app.release_memory_soon();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread could be made: the job cannot run, and the user hears why.
        report_failure(e.what());
    }
}

Job with_screen_access(Job job) {
    return [job = std::move(job)](framework::App& app) -> Result<void> {
        // Either answer is enough: the content query runs only when the access test says no, and a
        // successful query overrules it. Otherwise the permission window is opened in place of the
        // job.
        if (capture::x11::screen_access() || capture::x11::shareable_content())
            return job(app);
        return windows::show_permission(app);
    };
}

void run(const framework::App& app, Action action) {
    // Wraps the jobs that read the screen. The clipboard and file actions below use in_background
    // directly, so they work without screen access.
    auto screen = [&](Job job) { in_background(app, with_screen_access(std::move(job))); };
    switch (action.value) {
    case Action::CaptureFullscreen: screen(capture_fullscreen); break;
    case Action::CaptureArea: screen([](framework::App& a) { return start_overlay(a, OverlayMode::Area); }); break;
    case Action::CaptureRepeatArea: screen(repeat_area); break;
    case Action::CaptureAnyWindow:
        screen([](framework::App& a) { return start_overlay(a, OverlayMode::Window); });
        break;
    case Action::CaptureActiveWindow: screen(capture_active_window); break;
    case Action::RecognizeText: screen([](framework::App& a) { return start_overlay(a, OverlayMode::Ocr); }); break;
    case Action::ShowApp:
        // Runs on the calling thread, not in the background. A failure is logged without a
        // notification, and the same holds for the settings window below.
        if (auto shown = windows::show_editor(app, settings_copy(app).always_on_top); !shown)
            framework::log::error(log_target, shown.error());
        break;
    case Action::LoadClipboard: in_background(app, load_clipboard); break;
    case Action::OpenFile: in_background(app, pick_and_open_file); break;
    case Action::ShowSettings:
        if (auto shown = windows::show_settings(app); !shown)
            framework::log::error(log_target, shown.error());
        break;
    }
}

// ---- The overlay ----

Result<void> start_overlay(framework::App& app, OverlayMode mode) {
    auto session = session_of(app);
    auto store = shot_store(app);
    if (!session || !store)
        return std::unexpected(std::string("Der Aufnahmezustand fehlt"));
    // A cheap early exit before any screen is captured. It does not settle the matter, as another
    // start can record its overlay during the captures; the test at recording time decides.
    if (session->overlay.with([](auto& o) { return o.has_value(); }))
        return {};

    // Taken before an overlay window opens, so the frozen pictures cannot show the overlay itself.
    auto shots_taken = capture::x11::all_displays(false);
    if (!shots_taken)
        return failure(shots_taken.error());
    if (shots_taken->empty())
        return failure(capture::CaptureError{capture::CaptureError::NoDisplay});
    std::vector<capture::WindowInfo> windows;
    // Only window mode needs the list. In the other modes it stays empty, and the pages get no
    // windows to offer.
    if (mode == OverlayMode::Window) {
        auto listed = capture::x11::windows();
        if (!listed)
            return failure(listed.error());
        windows = std::move(*listed);
    }

    Overlay overlay;
    overlay.mode = mode;
    overlay.windows = std::move(windows);
    std::vector<std::uint32_t> stored;
    for (const auto& shot : *shots_taken) {
        // Only the overlay page reads these bytes, so they are made for speed, not size.
        auto png = transfer_png::encode(*shot.image);
        if (!png) {
            // Gives back the pictures already stored for earlier displays, as no overlay is
            // recorded that would remove them later.
            remove_shots(app, stored);
            return failure(png.error());
        }
        // The store gets the PNG for the page and the raw picture beside it. select_area later
        // cuts from the raw one, without decoding the PNG.
        auto info = store->insert(std::move(*png), shot.image, "image/png", shot.scale);
        stored.push_back(info.id);
        // Display 3 gets the label "overlay-3". overlay_info and finish_overlay find the display
        // by this text, and the rollback finds its window by it.
        overlay.displays.push_back({"overlay-" + std::to_string(shot.id), shot.id, info.id, shot.frame, shot.scale});
    }
    // A copy, because the overlay moves into the session below and finish_overlay may take it away
    // while the windows are still being opened.
    std::vector<OverlayDisplay> displays = overlay.displays;

    // Recorded before the windows open, so every page finds its display as soon as it asks. A
    // start that ran alongside and recorded first wins; this one drops what it stored.
    bool recorded = session->overlay.with([&](std::optional<Overlay>& current) {
        if (current)
            return false;
        current = std::move(overlay);
        return true;
    });
    if (!recorded) {
        remove_shots(app, stored);
        return {};
    }

    for (const auto& display : displays) {
        auto window = windows::open_overlay(app, display.display_id, display.frame);
        Result<void> opened = window ? Result<void>{} : Result<void>(std::unexpected(window.error()));
        if (window) {
            // Escape ends the overlay natively, so a page that hangs never keeps the keyboard.
            framework::App handle = app;
            // The callback runs after this loop step is over, so it holds its own copies of the
            // handle and the label.
            opened = framework::hold_keyboard_while_shown(*window, [handle, label = display.label] {
                finish_overlay(handle, label, Selection{Selection::Cancel{}});
            });
        }
        if (!opened) {
            // Roll back: the overlay as if it never started.
            session->overlay.with([&](std::optional<Overlay>& current) {
                // The first shot id tells this start's record from one that another start made
                // since. stored has at least one entry here, because an empty capture list
                // returned earlier.
                if (current && !current->displays.empty() && current->displays.front().shot_id == stored.front())
                    current.reset();
            });
            // Goes over all displays, also those whose window was not reached yet; the lookup
            // skips them. The loop variable hides the result of the same name, which is visible
            // again in the return below.
            for (const auto& opened : displays)
                if (auto w = app.get_window(opened.label))
                    (void)w->destroy();
            remove_shots(app, stored);
            return std::unexpected(opened.error());
        }
    }
    return {};
}

std::optional<OverlayInfo> overlay_info(Session& session, std::string_view label) {
    return session.overlay.with([&](const std::optional<Overlay>& overlay) -> std::optional<OverlayInfo> {
        if (!overlay)
            return std::nullopt;
        for (const auto& display : overlay->displays) {
            if (display.label != label)
                continue;
            OverlayInfo info{overlay->mode, display, {}};
            for (const auto& window : overlay->windows) {
                // A window that spans two displays passes for both and so appears on both pages.
                if (!overlaps(window.frame, display.frame))
                    continue;
                capture::WindowInfo moved = window;
                // Moves the frame from desktop to display coordinates: a window at x 2000 on a
                // display starting at 1920 comes out at 80. One that begins left of the display
                // gets a negative x.
                moved.frame.x -= display.frame.x;
                moved.frame.y -= display.frame.y;
                info.windows.push_back(std::move(moved));
            }
            return info;
        }
        return std::nullopt;
    });
}

// The first call with a known label takes the whole overlay out of the session. A second one, such
// as Escape just after a click, finds nothing and returns, so a selection runs once.
void finish_overlay(const framework::App& app, std::string_view label, Selection selection) {
    auto session = session_of(app);
    if (!session)
        return;
    // Only a window of the recorded overlay may end it.
    std::optional<Overlay> overlay = session->overlay.with([&](std::optional<Overlay>& current) {
        std::optional<Overlay> taken;
        if (!current)
            return taken;
        for (const auto& display : current->displays)
            if (display.label == label) {
                taken = std::move(current);
                // Moving from an optional leaves it engaged with an emptied value, so without the
                // reset the session would still seem to hold an overlay and start_overlay would
                // refuse to begin.
                current.reset();
                // Needed for more than speed: the list being iterated went away with the reset, so
                // the loop must not take another step.
                break;
            }
        return taken;
    });
    if (!overlay)
        return;
    // Closed before the job starts, since select_window takes a fresh picture of the screen.
    windows::close_overlays(app);

    std::optional<OverlayDisplay> display;
    std::vector<std::uint32_t> shot_ids;
    for (const auto& d : overlay->displays) {
        if (!display && d.label == label)
            display = d;
        // Collects the pictures of every display, not just the chosen one, because the whole set
        // has to leave the store.
        shot_ids.push_back(d.shot_id);
    }
    OverlayMode mode = overlay->mode;
    in_background(app, [selection = std::move(selection), display = std::move(display), shot_ids = std::move(shot_ids),
                        mode](framework::App& a) -> Result<void> {
        auto result = finish_selection(a, selection, display, mode);
        // Must follow the selection, as select_area still reads the frozen picture from the store.
        // A cancel passes through here too, and its pictures are removed the same way.
        remove_shots(a, shot_ids);
        return result;
    });
}

// Scales a rectangle given relative to the display into pixels and cuts it to the picture. At
// scale 2, x -10 and width 100 give a corner of -20 and a width of 200; the corner becomes 0 and
// the width 180, so the far edge stays at 180.
PixelRect crop_rect(const capture::Rect& rect, double scale, std::uint32_t image_width, std::uint32_t image_height) {
    // The far edges are those of the rectangle as given, so a part past an edge is cut off rather
    // than the whole moved inwards, and a negative corner keeps the far edge where it was.
    double x1 = std::round(rect.x * scale);
    double y1 = std::round(rect.y * scale);
    std::uint32_t x0 = std::min(saturate_u32(x1), image_width);
    std::uint32_t y0 = std::min(saturate_u32(y1), image_height);
    std::uint32_t wd = saturate_u32(rect.width * scale);
    std::uint32_t hd = saturate_u32(rect.height * scale);
    // Adding the negative corner shortens the side by the part outside. If the rectangle lies
    // wholly outside, the sum is not positive and saturates to 0.
    if (x1 < 0)
        wd = saturate_u32(x1 + wd);
    if (y1 < 0)
        hd = saturate_u32(y1 + hd);
    // The corners are already capped at the picture size, so the unsigned differences cannot wrap.
    // In a picture 1920 wide, a corner at 1900 leaves 20 of a requested 100.
    return PixelRect{x0, y0, std::min(wd, image_width - x0), std::min(hd, image_height - y0)};
}

std::expected<imaging::ImagePtr, imaging::ImageError> crop(const imaging::Image& image, const capture::Rect& rect,
                                                           double scale) {
    PixelRect r = crop_rect(rect, scale, image.width, image.height);
    // Nothing of the rectangle lies on the picture. An empty picture is refused here rather than
    // passed on.
    if (r.width == 0 || r.height == 0)
        return std::unexpected(imaging::ImageError::Graphics);
    auto out = std::make_shared<imaging::Image>();
    out->width = r.width;
    out->height = r.height;
    // Four bytes per pixel. Starting from size_t keeps the product from being computed in 32 bits.
    out->pixels = imaging::pixel_buffer(std::size_t{r.width} * r.height * 4);
    const std::size_t src_stride = std::size_t{image.width} * 4;
    const std::size_t row_bytes = std::size_t{r.width} * 4;
    // Copied row by row, because the rows of the source are longer than those of the cut whenever
    // the cut is narrower.
    for (std::uint32_t row = 0; row < r.height; ++row)
        std::memcpy(out->pixels.data() + row * row_bytes,
                    image.pixels.data() + (std::size_t{r.y} + row) * src_stride + std::size_t{r.x} * 4, row_bytes);
    return out;
}

Result<void> select_area(framework::App& app, OverlayMode mode, const OverlayDisplay& display,
                         const capture::Rect& rect) {
    // Less than one unit in either direction, such as a click without a drag, ends the overlay
    // quietly and is not an error.
    if (rect.width < 1 || rect.height < 1)
        return {};
    auto store = shot_store(app);
    auto frozen = store ? store->image(display.shot_id) : std::nullopt;
    if (!frozen || !frozen->image)
        return std::unexpected(std::string("Eingefrorenes Bild fehlt"));
    // Cuts from the picture frozen at the start, so the result shows what the overlay showed and
    // not what the screen shows now.
    auto cut = crop(*frozen->image, rect, frozen->scale);
    if (!cut)
        return failure(cut.error());
    if (mode == OverlayMode::Ocr)
        return recognize_into_clipboard(app, **cut);
    // Remembered before the delivery, so the area can be repeated even if delivering fails. Text
    // recognition has returned above and leaves the last area as it was.
    if (auto session = session_of(app))
        session->last_area.set(LastArea{display.display_id, rect});
    return deliver(app, *cut, CaptureKind::Area, display.frame, frozen->scale);
}

Result<void> select_window(framework::App& app, std::uint32_t window_id) {
    // The overlay windows were destroyed on the main thread just before; let them leave the screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Listed afresh, so a window closed since the overlay opened is not found and ends in
    // NoWindow.
    auto listed = capture::x11::windows();
    if (!listed)
        return failure(listed.error());
    std::optional<std::pair<double, double>> centre;
    for (const auto& w : *listed)
        if (w.id == window_id) {
            centre = std::pair{w.frame.x + w.frame.width * 0.5, w.frame.y + w.frame.height * 0.5};
            break;
        }
    if (!centre)
        // Only windows offered by the overlay may be captured.
        return failure(capture::CaptureError{capture::CaptureError::NoWindow});
    auto still = capture::x11::window(window_id, shows_cursor(app, CaptureKind::Window));
    if (!still)
        return failure(still.error());
    // The display under the centre of the window counts as its display, and its frame goes along
    // as the area.
    auto bounds = display_bounds_at(centre->first, centre->second);
    if (!bounds)
        return std::unexpected(bounds.error());
    return deliver(app, still->image, CaptureKind::Window, *bounds, still->scale);
}

Result<void> repeat_area(framework::App& app) {
    auto session = session_of(app);
    std::optional<LastArea> last = session ? session->last_area.get() : std::nullopt;
    if (!last) {
        output::notify("Noch kein Bereich", "Nimm zuerst einen Bereich auf, dann lässt er sich wiederholen.");
        return {};
    }
    // Takes a new picture of the remembered display instead of reusing the frozen one, which is
    // long removed. The crop uses the present scale, so the same area is met after a scale change.
    auto shot = capture::x11::display_by_id(last->display_id, shows_cursor(app, CaptureKind::Area));
    if (!shot)
        return failure(shot.error());
    auto cut = crop(*shot->image, last->rect, shot->scale);
    if (!cut)
        return failure(cut.error());
    return deliver(app, *cut, CaptureKind::Area, shot->frame, shot->scale);
}

// ---- Captures and delivery ----

bool shows_cursor(const framework::App& app, CaptureKind kind) {
    // Auto shows the pointer for full screen captures alone. The settings are read on each call,
    // so a change applies from the next capture on.
    switch (settings_copy(app).capture_cursor) {
    case settings::CursorCapture::Auto: return kind == CaptureKind::Fullscreen;
    case settings::CursorCapture::Include: return true;
    case settings::CursorCapture::Exclude: return false;
    }
    return false;
}

// The common end of captures and imports, in a fixed order: encode, copy, save, store, show. The
// area places the thumbnail, and the scale goes to the save and the store.
Result<void> deliver(framework::App& app, const imaging::ImagePtr& image, CaptureKind kind, const capture::Rect& area,
                     double scale) {
    if (!image)
        return failure(imaging::ImageError::Graphics);
    // One copy serves the whole delivery, so its steps agree with each other even if the settings
    // change in between.
    const settings::Settings settings = settings_copy(app);
    const auto& after = settings.after_capture;
    const bool imported = kind == CaptureKind::Imported;

    // Encoded once and used for clipboard, file and store. The store takes the bytes by move, so
    // it has to come last of the three.
    auto png = imaging::codec::encode(*image, imaging::codec::Format::Png);
    if (!png)
        return failure(png.error());

    // A clipboard that could not be taken is reported once the capture is stored and shown, so
    // the capture itself is not lost; "Kopiert" is then not claimed.
    std::optional<std::string> copy_error;
    if (after.copy && !imported)
        if (auto copied = clipboard::gtk::write_image(*png, image); !copied)
            copy_error = copied.error();

    if (after.save && !imported) {
        auto saved = output::save(*image, *png, settings, scale);
        // Unlike a clipboard failure, this ends the delivery at once, before the picture is stored
        // or shown.
        if (!saved)
            return failure(saved.error());
        // Told by notification only when no window will appear to show the result.
        if (!after.show)
            output::notify("Gespeichert", saved->string());
    }

    auto store = shot_store(app);
    if (!store)
        return std::unexpected(std::string("Der Bildspeicher fehlt"));
    shots::ShotInfo info = store->insert(std::move(*png), image, "image/png", scale);
    // Made current before a window opens and before the event goes out, so both find the new
    // picture in place.
    store->make_current(info.id);

    if (imported || after.show) {
        std::string target = "editor";
        // Only an area capture can open the thumbnail; windows, full screens and imports go to the
        // editor.
        if (kind == CaptureKind::Area && settings.area_opens == settings::AreaOpens::Thumbnail) {
            capture::Rect placement = area;
            // Without a usable width there is no display frame to place the thumbnail on, so the
            // display under the pointer is taken. The negated form catches NaN too.
            if (!(area.width > 0)) {
                auto point = pointer();
                if (!point)
                    return std::unexpected(point.error());
                auto bounds = display_bounds_at(point->x, point->y);
                if (!bounds)
                    return std::unexpected(bounds.error());
                placement = *bounds;
            }
            // A height of 0 is replaced by 1 to avoid a division by zero. 1920 by 1080 gives about
            // 1.78.
            double aspect = double(info.width) / double(info.height == 0 ? 1 : info.height);
            if (auto shown = windows::show_thumbnail(app, placement, aspect); !shown)
                return shown;
            target = "thumbnail";
        } else if (auto shown = windows::show_editor(app, settings.always_on_top); !shown) {
            return std::unexpected(shown.error());
        }
        // Sent after the window was shown successfully and only to that window, not to both.
        app.emit(target, "shot-ready", shots::to_json(info));
    } else if (after.copy && !copy_error) {
        output::notify("Kopiert", "Die Aufnahme liegt in der Zwischenablage.");
    }
    // Held back until here, so the capture is stored and shown although the job still counts as
    // failed.
    if (copy_error)
        return std::unexpected(*copy_error);
    return {};
}

Result<void> capture_fullscreen(framework::App& app) {
    auto shot = capture::x11::display_under_cursor(shows_cursor(app, CaptureKind::Fullscreen));
    if (!shot)
        return failure(shot.error());
    return deliver(app, shot->image, CaptureKind::Fullscreen, shot->frame, shot->scale);
}

Result<void> capture_active_window(framework::App& app) {
    auto front = capture::x11::frontmost_window();
    if (!front)
        return failure(front.error());
    auto still = capture::x11::window(front->id, shows_cursor(app, CaptureKind::Window));
    if (!still)
        return failure(still.error());
    // Uses the frame from the first query to find the display, so no second window listing is
    // needed.
    auto bounds = display_bounds_at(front->frame.x + front->frame.width * 0.5, front->frame.y + front->frame.height * 0.5);
    if (!bounds)
        return std::unexpected(bounds.error());
    return deliver(app, still->image, CaptureKind::Window, *bounds, still->scale);
}

Result<void> load_clipboard(framework::App& app) {
    auto read = clipboard::gtk::read_image();
    if (!read)
        return failure(read.error());
    // The outer result tells of a failed read, the inner optional of a clipboard without a
    // picture. The latter gets a notice and counts as success.
    if (!*read) {
        output::notify("Kein Bild", "Die Zwischenablage enthält kein Bild.");
        return {};
    }
    auto image = imaging::codec::decode(**read);
    if (!image)
        return failure(imaging::ImageError::Decoding);
    return deliver_imported(app, *image);
}

Result<void> open_file(framework::App& app, const std::string& path) {
    auto bytes = read_image_file(path);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto image = imaging::codec::decode(*bytes);
    if (!image)
        return failure(imaging::ImageError::Decoding);
    return deliver_imported(app, *image);
}

// Goes to the worker pool instead of a thread of its own. A failure is written to the log under
// the caller's target, with no notification, unlike in in_background.
void open_file_in_background(const framework::App& app, std::string path, std::string target) {
    app.workers().submit([app = framework::App(app), path = std::move(path), target = std::move(target)]() mutable {
        if (auto opened = open_file(app, path); !opened)
            framework::log::error(target, opened.error());
        app.release_memory_soon();
    });
}

Result<void> pick_and_open_file(framework::App& app) {
    framework::OpenDialogOptions options;
    options.title = "Bild öffnen";
    options.filters.push_back({"Bilder", {"png", "jpg", "jpeg", "gif", "heic", "tiff", "webp"}});
    // Shared with the callback, so the promise stays alive for as long as either side needs it.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen_future = answer->get_future();
    framework::open_file_dialog(app, std::move(options),
                                [answer](std::optional<std::string> uri) { answer->set_value(std::move(uri)); });
    // Blocks this thread until the dialog answers, so it must not be the thread that has to
    // deliver the answer. run starts this job through in_background.
    std::optional<std::string> chosen = chosen_future.get();
    if (!chosen)
        return {};
    // An answer that begins with a slash is taken as a path as it stands; anything else is treated
    // as a URI and converted.
    std::optional<std::string> path = chosen->starts_with("/") ? chosen : framework::local_file_path(*chosen);
    if (!path)
        return std::unexpected(std::string("URL is not a valid path"));
    return open_file(app, *path);
}

std::string notification_excerpt(std::string_view text) {
    bool more = false;
    // Counts 120 code points, not bytes, so valid UTF-8 is not cut inside a character. Text of
    // exactly 120 stays without an ellipsis.
    std::size_t end = code_point_end(text, 120, more);
    std::string out(text.substr(0, end));
    if (more)
        out += "\u2026";
    return out;
}

Result<void> recognize_into_clipboard(framework::App& app, const imaging::Image& image) {
    auto recognition = ocr::engine::recognize(image);
    if (!recognition)
        return failure(recognition.error());
    const settings::Settings settings = settings_copy(app);
    std::string text;
    std::string title;
    // Found codes take precedence: if there is at least one, the recognized lines are left out.
    // Several codes are joined with a line break between them.
    if (!recognition->codes.empty()) {
        for (std::size_t i = 0; i < recognition->codes.size(); ++i) {
            if (i)
                text += '\n';
            text += recognition->codes[i];
        }
        title = "QR-Code kopiert";
    } else {
        text = ocr::join_lines(recognition->lines, settings.ocr_remove_line_breaks);
        title = "Text kopiert";
    }
    // Returns before the clipboard is written, so an empty recognition leaves its earlier content
    // in place.
    if (text.empty()) {
        output::notify("Kein Text erkannt", "Im gewählten Bereich wurde kein Text gefunden.");
        return {};
    }
    if (auto written = clipboard::gtk::write_text(text); !written)
        return std::unexpected(written.error());
    // The clipboard holds the full text; just the notification is shortened.
    output::notify(title, notification_excerpt(text));
    return {};
}

} // namespace actions
