#include "clipboard/gtk.h"

#include "framework/guard.h"
#include "framework/handles.h"
#include "framework/log.h"
#include "framework/main_thread.h"
#include "framework/thread.h"
#include "imaging/codec.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <poll.h>

namespace clipboard::gtk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr const char* k_log_target = "pixmora_lib::clipboard::gtk";
constexpr std::size_t k_max_read_bytes = std::size_t{256} << 20;
// Long enough for a large image to cross the X server in chunks from a slow owner.
constexpr auto k_read_limit = 10s;
constexpr auto k_write_limit = 5s;
const std::string k_no_answer = "Die Zwischenablage antwortet nicht";

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Runs the task on the main thread, or at once when already there. A caller that gives up after
// the limit marks the task abandoned, so a late main loop never performs a write reported as failed.
template <class R>
std::optional<R> run_on_main(std::function<R()> task, std::chrono::milliseconds limit) {
    if (framework::on_main_thread())
        return task();
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<R> result;
        bool abandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    framework::post_to_main([shared, task = std::move(task)] {
        std::lock_guard lock(shared->mutex);
        if (shared->abandoned)
            return;
        shared->result = task();
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
        shared->abandoned = true;
        return std::nullopt;
    }
    return std::move(shared->result);
}

struct Offer;

// The TIFF copy of an offered image, made after the offer on a thread of its own: encoding it takes
// longer than the PNG the caller already has, and most readers never ask for it. GTK answers a
// target only from inside its request handler, so the copy is not offered until it is made.
class TiffCopy {
  public:
    explicit TiffCopy(imaging::ImagePtr image) : m_image(std::move(image)) {}

    // The image still to be encoded; null once the offer has ended (or it was taken).
    imaging::ImagePtr take_image() {
        std::lock_guard lock(m_mutex);
        return std::move(m_image);
    }
    void set(std::optional<Bytes> bytes) {
        std::lock_guard lock(m_mutex);
        m_bytes = std::move(bytes);
        m_done = true;
    }
    // The offer ended: the copy is no longer wanted, and its image is let go at once.
    void abandon() {
        std::lock_guard lock(m_mutex);
        m_image.reset();
    }
    // The bytes once made, else null; never waits. Once made they never change.
    [[nodiscard]] const Bytes* bytes() {
        std::lock_guard lock(m_mutex);
        return m_done && m_bytes ? &*m_bytes : nullptr;
    }

    // The offer GTK holds with this copy, while it holds it. Main thread only.
    Offer* offered_in = nullptr;

  private:
    std::mutex m_mutex;
    imaging::ImagePtr m_image;
    bool m_done = false;
    std::optional<Bytes> m_bytes;
};

std::optional<Bytes> tiff_of(const imaging::Image& image) {
    auto tiff = imaging::codec::encode_tiff(image);
    if (!tiff || tiff->size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    return std::move(*tiff);
}

void offer_tiff(TiffCopy& copy);

// One thread makes the TIFF copies in turn. Copies whose offer has already been replaced are
// skipped, so images copied in quick succession never pile up encodings or memory.
class TiffMaker {
  public:
    static TiffMaker& shared() {
        // Never destroyed: its thread may still wait when the process exits.
        static auto* maker = new TiffMaker();
        return *maker;
    }
    void submit(std::shared_ptr<TiffCopy> copy) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_started) {
                m_started = framework::start_detached_thread({"tiff-copy", k_log_target, "TIFF-Kopie"},
                                                             [this] { work(); })
                                .has_value();
            }
            if (m_started) {
                m_queue.push_back(std::move(copy));
                m_wake.notify_one();
                return;
            }
        }
        // No thread to be had: made here, before the offer, which then includes it.
        make(*copy);
    }

  private:
    static void make(TiffCopy& copy) {
        imaging::ImagePtr image = copy.take_image();
        try {
            copy.set(image ? tiff_of(*image) : std::nullopt);
        } catch (const std::bad_alloc&) {
            copy.set(std::nullopt);
        }
    }
    void work() {
        for (;;) {
            std::shared_ptr<TiffCopy> copy;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_queue.empty(); });
                copy = std::move(m_queue.front());
                m_queue.pop_front();
            }
            make(*copy);
            if (copy->bytes())
                framework::post_to_main([copy] { offer_tiff(*copy); });
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<TiffCopy>> m_queue;
    bool m_started = false;
};

enum class Offered { Image, Text };

// The offer GTK holds now, while this process owns the clipboard. Main thread only.
Offer* g_held = nullptr;

// What this process offers while it owns the clipboard; GTK frees it when the offer ends.
struct Offer {
    explicit Offer(Offered kind) : kind(kind) {}
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    ~Offer() {
        if (g_held == this)
            g_held = nullptr;
        if (tiff) {
            tiff->abandon();
            // Set only on the main thread, where GTK frees a held offer.
            if (tiff->offered_in == this)
                tiff->offered_in = nullptr;
        }
    }

    const Offered kind;
    std::shared_ptr<const Bytes> png = std::make_shared<const Bytes>();
    std::shared_ptr<TiffCopy> tiff;
    std::string text;
    // Main thread only: whether the TIFF copy is among the offered targets yet.
    bool tiff_offered = false;
    // Main thread only: the offered targets, the ones a clipboard manager is asked to keep.
    std::vector<GdkAtom> storable;
};

enum Info : guint { PngInfo, TiffInfo, TextInfo };

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) noexcept {
    framework::guarded(k_log_target, "Antwort an einen Leser der Zwischenablage", [&] {
        auto* offer = static_cast<Offer*>(user_data);
        GdkAtom target = gtk_selection_data_get_target(data);
        switch (info) {
        case PngInfo:
            gtk_selection_data_set(data, target, 8, offer->png->data(), static_cast<gint>(offer->png->size()));
            break;
        case TiffInfo:
            // Offered only once made, so a reader never waits for it here.
            if (const Bytes* tiff = offer->tiff ? offer->tiff->bytes() : nullptr)
                gtk_selection_data_set(data, target, 8, tiff->data(), static_cast<gint>(tiff->size()));
            break;
        case TextInfo:
            gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
            break;
        default:
            break;
        }
    });
}

void release(GtkClipboard*, gpointer user_data) noexcept {
    framework::guarded(k_log_target, "Ende eines Angebots der Zwischenablage", [&] { delete static_cast<Offer*>(user_data); });
}

using TargetList = framework::Owned<GtkTargetList, gtk_target_list_unref>;

// Every target of the offer may be kept by a clipboard manager once this process has gone. GTK
// then also lists SAVE_TARGETS among the targets, the sign managers look for.
void make_storable(Offer& offer, const GtkTargetEntry* targets, gint count) {
    gtk_clipboard_set_can_store(board(), targets, count);
    offer.storable.clear();
    for (gint i = 0; i < count; ++i)
        offer.storable.push_back(gdk_atom_intern(targets[i].target, FALSE));
}

struct TargetsDeleter {
    gint count = 0;
    void operator()(GtkTargetEntry* entries) const noexcept { gtk_target_table_free(entries, count); }
};

// Takes the clipboard for the offer with the targets it has now: PNG first (readers that take the
// first image type they see get the original bytes), then the TIFF copy once it is made. On
// success GTK holds the offer, frees the one it held before, and hands the offer to `release`
// when it ends; readers being served from the one before go on, GTK keeps their bytes.
std::expected<void, std::string> take_clipboard(std::unique_ptr<Offer> offer) {
    assert(framework::on_main_thread());
    TargetList list(gtk_target_list_new(nullptr, 0));
    const bool with_tiff = offer->kind == Offered::Image && offer->tiff && offer->tiff->bytes();
    if (offer->kind == Offered::Text) {
        gtk_target_list_add_text_targets(list.get(), TextInfo);
    } else {
        gtk_target_list_add(list.get(), gdk_atom_intern_static_string("image/png"), 0, PngInfo);
        if (with_tiff)
            gtk_target_list_add(list.get(), gdk_atom_intern_static_string("image/tiff"), 0, TiffInfo);
    }
    gint count = 0;
    std::unique_ptr<GtkTargetEntry, TargetsDeleter> targets(gtk_target_table_new_from_list(list.get(), &count),
                                                            TargetsDeleter{0});
    targets.get_deleter().count = count;
    if (!gtk_clipboard_set_with_data(board(), targets.get(), static_cast<guint>(count), provide, release,
                                     offer.get()))
        return std::unexpected(std::string("Die Zwischenablage konnte nicht übernommen werden"));
    Offer* held = offer.release();
    g_held = held;
    held->tiff_offered = with_tiff;
    if (held->tiff)
        held->tiff->offered_in = held;
    make_storable(*held, targets.get(), count);
    return {};
}

// The TIFF copy is made: while its offer is still the clipboard's, image/tiff joins the targets
// that GTK offers for it. The clipboard is not taken again for that: another program may have
// taken it a moment ago, before GTK has seen it go, and a new claim would throw away what the user
// copied there.
void offer_tiff(TiffCopy& copy) {
    Offer* offer = copy.offered_in;
    if (!offer || offer->tiff_offered)
        return;
    GdkWindow* owner = gdk_selection_owner_get_for_display(gtk_clipboard_get_display(board()), GDK_SELECTION_CLIPBOARD);
    gpointer widget = nullptr;
    if (owner)
        gdk_window_get_user_data(owner, &widget);
    if (!widget || !GTK_IS_WIDGET(widget))
        return;
    // The widget GTK answers the clipboard's requests with; they reach `provide` with this info.
    gtk_selection_add_target(GTK_WIDGET(widget), GDK_SELECTION_CLIPBOARD, gdk_atom_intern_static_string("image/tiff"),
                             TiffInfo);
    offer->tiff_offered = true;
    GtkTargetEntry storable[] = {{const_cast<gchar*>("image/png"), 0, PngInfo},
                                 {const_cast<gchar*>("image/tiff"), 0, TiffInfo}};
    make_storable(*offer, storable, 2);
}

std::expected<void, std::string> offer(std::unique_ptr<Offer> offer) {
    auto shared = std::make_shared<std::unique_ptr<Offer>>(std::move(offer));
    auto done = run_on_main<std::expected<void, std::string>>(
        [shared] { return take_clipboard(std::move(*shared)); }, k_write_limit);
    if (!done) {
        framework::log::warn(k_log_target, k_no_answer);
        return std::unexpected(k_no_answer);
    }
    return *done;
}

// One read of the image types the owner names, answered through GTK's asynchronous requests: the
// main loop goes on meanwhile and nothing re-enters the caller. The first of the answer and the
// time limit wins.
using ReadResult = ImageRead;

enum class ImageType { Png, Tiff };

struct Read {
    std::function<void(ReadResult)> done;
    bool finished = false;
    // The types still to ask for, in order of preference.
    std::deque<ImageType> types;

    // On the main thread only.
    void finish(ReadResult value) {
        if (finished)
            return;
        finished = true;
        auto callback = std::move(done);
        callback(std::move(value));
    }
};

GdkAtom atom_of(ImageType type) {
    return gdk_atom_intern_static_string(type == ImageType::Png ? "image/png" : "image/tiff");
}

// Whether the bytes open the way a file of the type does. Some owners (xclip among them) answer
// every type they are asked for with whatever they hold, text included.
bool has_signature(std::span<const std::uint8_t> bytes, ImageType type) {
    auto starts = [&](std::initializer_list<std::uint8_t> head) {
        return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
    };
    if (type == ImageType::Png)
        return starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    // Classic and big TIFF, in either byte order.
    return starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42}) || starts({'I', 'I', 43, 0}) ||
           starts({'M', 'M', 0, 43});
}

// nullopt: nothing of this type; else the bytes or the size error.
std::optional<ReadResult> take(GtkSelectionData* data, ImageType type) {
    if (!data)
        return std::nullopt;
    gint length = gtk_selection_data_get_length(data);
    if (length < 0)
        return std::nullopt;
    if (static_cast<std::size_t>(length) > k_max_read_bytes) {
        framework::log::warn(k_log_target, "Das Bild in der Zwischenablage ist größer als 256 MiB");
        return ReadResult(std::unexpected(imaging::ImageError::Decoding));
    }
    std::span<const std::uint8_t> bytes(gtk_selection_data_get_data(data), static_cast<std::size_t>(length));
    if (!has_signature(bytes, type))
        return std::nullopt;
    return ReadResult(Bytes(bytes.begin(), bytes.end()));
}

struct Request {
    std::shared_ptr<Read> read;
    ImageType type = ImageType::Png;
};

void received(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user_data) noexcept;

// Asks for the next type still to try, or ends the read with nothing.
void ask_next(GtkClipboard* clipboard, std::shared_ptr<Read> read) {
    if (read->types.empty()) {
        read->finish(std::optional<Bytes>{});
        return;
    }
    const ImageType type = read->types.front();
    read->types.pop_front();
    auto request = std::make_unique<Request>(std::move(read), type);
    // GTK hands the request back to `received`, which owns it from then on.
    gtk_clipboard_request_contents(clipboard, atom_of(type), received, request.release());
}

// Ends the read with nothing when the step throws (only an allocation can), then lets it go on to
// the guard.
template <class F>
void finishing_on_failure(Read& read, F&& step) {
    try {
        step();
    } catch (...) {
        read.finish(std::optional<Bytes>{});
        throw;
    }
}

void received(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user_data) noexcept {
    std::unique_ptr<Request> request(static_cast<Request*>(user_data));
    framework::guarded(k_log_target, "Lesen eines Bildes aus der Zwischenablage", [&] {
        Read& read = *request->read;
        if (read.finished)
            return;
        finishing_on_failure(read, [&] {
            if (auto taken = take(data, request->type))
                read.finish(std::move(*taken));
            else
                ask_next(clipboard, request->read);
        });
    });
}

// The owner's list of targets decides which types are asked for; an owner that gives no list is
// asked for both, and the bytes' signature decides.
void targets_received(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user_data) noexcept {
    std::unique_ptr<std::shared_ptr<Read>> read(static_cast<std::shared_ptr<Read>*>(user_data));
    framework::guarded(k_log_target, "Lesen der Typen der Zwischenablage", [&] {
        if ((*read)->finished)
            return;
        finishing_on_failure(**read, [&] {
            GdkAtom* raw = nullptr;
            gint count = 0;
            std::deque<ImageType> types;
            if (data && gtk_selection_data_get_targets(data, &raw, &count)) {
                framework::Owned<GdkAtom, g_free> atoms(raw);
                for (ImageType type : {ImageType::Png, ImageType::Tiff})
                    if (std::find(atoms.get(), atoms.get() + count, atom_of(type)) != atoms.get() + count)
                        types.push_back(type);
            } else {
                types = {ImageType::Png, ImageType::Tiff};
            }
            (*read)->types = std::move(types);
            ask_next(clipboard, *read);
        });
    });
}

gboolean read_timed_out(gpointer user_data) noexcept {
    framework::guarded(k_log_target, "Ende eines Lesens der Zwischenablage", [&] {
        auto& read = *static_cast<std::shared_ptr<Read>*>(user_data);
        if (!read->finished) {
            framework::log::warn(k_log_target, k_no_answer);
            read->finish(std::optional<Bytes>{});
        }
    });
    return G_SOURCE_REMOVE;
}

void forget_read(gpointer user_data) noexcept { delete static_cast<std::shared_ptr<Read>*>(user_data); }

void start_read_on_main(std::shared_ptr<Read> read) {
    assert(framework::on_main_thread());
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(k_read_limit).count()),
                       read_timed_out, new std::shared_ptr<Read>(read), forget_read);
    // Asked for directly rather than through GTK's cached list, which another owner may have
    // replaced already.
    gtk_clipboard_request_contents(board(), gdk_atom_intern_static_string("TARGETS"), targets_received,
                                   new std::shared_ptr<Read>(std::move(read)));
}

// The events a selection transfer is made of; the others wait in vain for a loop that has ended.
bool belongs_to_transfer(const GdkEvent& event) {
    switch (event.type) {
    case GDK_SELECTION_REQUEST:
    case GDK_SELECTION_CLEAR:
    case GDK_SELECTION_NOTIFY:
    case GDK_PROPERTY_NOTIFY:
        return true;
    default:
        return false;
    }
}

// Asks the clipboard manager to keep the offer (the freedesktop ClipboardManager convention:
// SAVE_TARGETS converted on CLIPBOARD_MANAGER) and serves its requests until it answers or the
// limit passes. This runs once the main loop has ended, as the last step before the process
// exits: gtk_clipboard_store would run a nested main loop for up to ten seconds instead, with
// every source of the program still firing in it. Here only the X events of the transfer are
// handed to GTK, which serves the manager's requests from them (INCR chunks included).
void store_with_manager(std::chrono::milliseconds limit) {
    assert(framework::on_main_thread());
    Offer* held = g_held;
    if (!held || held->storable.empty())
        return;
    GdkDisplay* display = gtk_clipboard_get_display(board());
    if (!GDK_IS_X11_DISPLAY(display) || !gdk_display_supports_clipboard_persistence(display))
        return;
    // Asked of the server: another program may have taken the clipboard before GTK heard of it.
    GdkWindow* owner = gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!owner)
        return;
    const GdkAtom manager = gdk_atom_intern_static_string("CLIPBOARD_MANAGER");
    gdk_display_store_clipboard(display, owner, GDK_CURRENT_TIME, held->storable.data(),
                                static_cast<gint>(held->storable.size()));
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const int fd = ConnectionNumber(xdisplay);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (GdkEvent* event = gdk_display_get_event(display)) {
            framework::Owned<GdkEvent, gdk_event_free> owned(event);
            if (!belongs_to_transfer(*event))
                continue;
            const bool answered = event->type == GDK_SELECTION_NOTIFY && event->selection.selection == manager;
            gtk_main_do_event(event);
            if (answered)
                return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            framework::log::warn(k_log_target, "Der Zwischenablage-Verwalter hat den Inhalt nicht rechtzeitig übernommen");
            return;
        }
        // XPending sends what GTK wrote and reads what has come in. XFlush would read too, and an
        // answer it queued would leave the socket quiet for the poll below until the limit.
        if (XPending(xdisplay) > 0)
            continue;
        pollfd ready{fd, POLLIN, 0};
        (void)::poll(&ready, 1, static_cast<int>(left.count()));
    }
}

class StorePlugin final : public framework::Plugin {
  public:
    explicit StorePlugin(std::chrono::milliseconds limit) : m_limit(limit) {}
    [[nodiscard]] std::string name() const override { return "clipboard-store"; }
    framework::Result<void> init(framework::App&) override { return {}; }
    void shutdown() override {
        framework::guarded(k_log_target, "Übergabe der Zwischenablage", [this] { store_with_manager(m_limit); });
    }

  private:
    std::chrono::milliseconds m_limit;
};

} // namespace

std::unique_ptr<framework::Plugin> store_plugin(std::chrono::milliseconds limit) {
    return std::make_unique<StorePlugin>(limit);
}

void read_image_async(std::function<void(ImageRead)> done) {
    auto read = std::make_shared<Read>();
    read->done = std::move(done);
    if (framework::on_main_thread())
        start_read_on_main(std::move(read));
    else
        framework::post_to_main([read] { start_read_on_main(read); });
}

ReadResult read_image() {
    if (framework::on_main_thread()) {
        // Waiting here would stop every window; callers there use read_image_async.
        assert(false && "clipboard::gtk::read_image waits; call read_image_async on the main thread");
        framework::log::error(k_log_target, "Die Zwischenablage kann hier nicht gelesen werden");
        return std::optional<Bytes>{};
    }
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<ReadResult> result;
    };
    auto waiter = std::make_shared<Waiter>();
    read_image_async([waiter](ReadResult result) {
        std::lock_guard lock(waiter->mutex);
        waiter->result = std::move(result);
        waiter->cv.notify_all();
    });
    // The read's own time limit answers; this one only guards a main loop that stopped running.
    std::unique_lock lock(waiter->mutex);
    if (!waiter->cv.wait_for(lock, k_read_limit + 5s, [&] { return waiter->result.has_value(); })) {
        framework::log::warn(k_log_target, k_no_answer);
        return std::optional<Bytes>{};
    }
    return std::move(*waiter->result);
}

std::expected<void, std::string> write_image(std::span<const std::uint8_t> png) {
    // Decoded here, on the caller's thread, so the main loop never decodes; bytes that are no image
    // are offered without a TIFF copy.
    auto image = imaging::codec::decode(png);
    return write_image(png, image ? *image : nullptr);
}

std::expected<void, std::string> write_image(std::span<const std::uint8_t> png, imaging::ImagePtr image) {
    if (png.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(std::string("Das Bild ist zu groß für die Zwischenablage"));
    auto content = std::make_unique<Offer>(Offered::Image);
    content->png = std::make_shared<const Bytes>(png.begin(), png.end());
    if (image) {
        content->tiff = std::make_shared<TiffCopy>(std::move(image));
        TiffMaker::shared().submit(content->tiff);
    }
    return offer(std::move(content));
}

std::expected<void, std::string> write_text(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(std::string("Der Text ist zu lang für die Zwischenablage"));
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::unexpected(std::string("Der Text ist kein gültiges UTF-8"));
    auto content = std::make_unique<Offer>(Offered::Text);
    content->text.assign(text);
    return offer(std::move(content));
}

} // namespace clipboard::gtk
