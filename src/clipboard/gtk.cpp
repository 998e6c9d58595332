#include "clipboard/gtk.h"

#include "framework/log.h"
#include "framework/main_thread.h"
#include "imaging/codec.h"

#include <gtk/gtk.h>

#include <cassert>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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

// The TIFF copy of an offered image, made after the offer on a thread of its own: encoding it takes
// longer than the PNG the caller already has, and most readers never ask for it.
class TiffCopy {
  public:
    explicit TiffCopy(imaging::ImagePtr image) : m_image(std::move(image)) {}

    // The image still to be encoded; null once the offer has ended (or it was taken).
    imaging::ImagePtr take_image() {
        std::lock_guard lock(m_mutex);
        return std::move(m_image);
    }
    void set(std::optional<Bytes> bytes) {
        {
            std::lock_guard lock(m_mutex);
            m_bytes = std::move(bytes);
            m_done = true;
        }
        m_ready.notify_all();
    }
    // The offer ended: the copy is no longer wanted, and its image is let go at once.
    void abandon() {
        std::lock_guard lock(m_mutex);
        m_image.reset();
    }
    // The bytes once made, or null when they could not be made in time.
    const Bytes* wait() {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, k_tiff_limit, [&] { return m_done; }) || !m_bytes)
            return nullptr;
        return &*m_bytes;
    }

  private:
    // Far longer than a 4K frame takes, for a reader that asks at once on a busy machine.
    static constexpr auto k_tiff_limit = 5s;
    std::mutex m_mutex;
    std::condition_variable m_ready;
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
                try {
                    std::thread([this] { work(); }).detach();
                    m_started = true;
                } catch (const std::system_error&) {
                }
            }
            if (m_started) {
                m_queue.push_back(std::move(copy));
                m_wake.notify_one();
                return;
            }
        }
        // No thread to be had: made here, before the offer.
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
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<TiffCopy>> m_queue;
    bool m_started = false;
};

// What this process offers while it owns the clipboard; GTK frees it when the offer ends.
struct Offer {
    Bytes png;
    std::shared_ptr<TiffCopy> tiff;
    std::string text;
    ~Offer() {
        if (tiff)
            tiff->abandon();
    }
};

enum Info : guint { PngInfo, TiffInfo, TextInfo };

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) noexcept {
    const auto* offer = static_cast<const Offer*>(user_data);
    GdkAtom target = gtk_selection_data_get_target(data);
    switch (info) {
    case PngInfo:
        gtk_selection_data_set(data, target, 8, offer->png.data(), static_cast<gint>(offer->png.size()));
        break;
    case TiffInfo:
        // Waits only for a reader that asks in the moments after the copy, while it is being made.
        if (const Bytes* tiff = offer->tiff ? offer->tiff->wait() : nullptr)
            gtk_selection_data_set(data, target, 8, tiff->data(), static_cast<gint>(tiff->size()));
        break;
    case TextInfo:
        gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
        break;
    default:
        break;
    }
}

void release(GtkClipboard*, gpointer user_data) noexcept { delete static_cast<Offer*>(user_data); }

struct TargetsDeleter {
    gint count = 0;
    void operator()(GtkTargetEntry* entries) const noexcept { gtk_target_table_free(entries, count); }
};

std::expected<void, std::string> offer_on_main(std::unique_ptr<Offer> offer, bool as_text) {
    assert(framework::on_main_thread());
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (as_text) {
        gtk_target_list_add_text_targets(list, TextInfo);
    } else {
        // PNG first: readers that take the first image type they see get the original bytes.
        gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, PngInfo);
        if (offer->tiff)
            gtk_target_list_add(list, gdk_atom_intern_static_string("image/tiff"), 0, TiffInfo);
    }
    gint count = 0;
    std::unique_ptr<GtkTargetEntry, TargetsDeleter> targets(gtk_target_table_new_from_list(list, &count),
                                                            TargetsDeleter{0});
    targets.get_deleter().count = count;
    gtk_target_list_unref(list);
    Offer* raw = offer.release();
    if (!gtk_clipboard_set_with_data(board(), targets.get(), static_cast<guint>(count), provide, release, raw)) {
        delete raw;
        return std::unexpected(std::string("Die Zwischenablage konnte nicht übernommen werden"));
    }
    return {};
}

std::expected<void, std::string> offer(std::unique_ptr<Offer> offer, bool as_text) {
    auto shared = std::make_shared<std::unique_ptr<Offer>>(std::move(offer));
    auto done = run_on_main<std::expected<void, std::string>>(
        [shared, as_text] { return offer_on_main(std::move(*shared), as_text); }, k_write_limit);
    if (!done) {
        framework::log::warn(k_log_target, k_no_answer);
        return std::unexpected(k_no_answer);
    }
    return *done;
}

// One read of both image types, answered through GTK's asynchronous requests: the main loop goes
// on meanwhile and nothing re-enters the caller. The first of the answer and the time limit wins.
using ReadResult = ImageRead;

struct Read {
    std::function<void(ReadResult)> done;
    bool finished = false;

    // On the main thread only.
    void finish(ReadResult value) {
        if (finished)
            return;
        finished = true;
        auto callback = std::move(done);
        callback(std::move(value));
    }
};

// nullopt: nothing of this type; else the bytes or the size error.
std::optional<ReadResult> take(GtkSelectionData* data) {
    if (!data)
        return std::nullopt;
    gint length = gtk_selection_data_get_length(data);
    if (length < 0)
        return std::nullopt;
    if (static_cast<std::size_t>(length) > k_max_read_bytes) {
        framework::log::warn(k_log_target, "Das Bild in der Zwischenablage ist größer als 256 MiB");
        return ReadResult(std::unexpected(imaging::ImageError::Decoding));
    }
    const guchar* bytes = gtk_selection_data_get_data(data);
    return ReadResult(Bytes(bytes, bytes + length));
}

struct Request {
    std::shared_ptr<Read> read;
    bool tiff = false;
};

void received(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user_data) noexcept {
    std::unique_ptr<Request> request(static_cast<Request*>(user_data));
    try {
        if (request->read->finished)
            return;
        if (auto taken = take(data)) {
            request->read->finish(std::move(*taken));
        } else if (!request->tiff) {
            request->tiff = true;
            gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("image/tiff"), received,
                                           request.release());
        } else {
            request->read->finish(std::optional<Bytes>{});
        }
    } catch (const std::exception& e) {
        // Only an allocation can fail here; the reader then sees nothing.
        framework::log::error(k_log_target, e.what());
        request->read->finish(std::optional<Bytes>{});
    }
}

gboolean read_timed_out(gpointer user_data) noexcept {
    auto& read = *static_cast<std::shared_ptr<Read>*>(user_data);
    try {
        if (!read->finished) {
            framework::log::warn(k_log_target, k_no_answer);
            read->finish(std::optional<Bytes>{});
        }
    } catch (const std::exception& e) {
        framework::log::error(k_log_target, e.what());
    }
    return G_SOURCE_REMOVE;
}

void start_read_on_main(std::shared_ptr<Read> read) {
    assert(framework::on_main_thread());
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(k_read_limit).count()),
                       read_timed_out, new std::shared_ptr<Read>(read),
                       [](gpointer p) { delete static_cast<std::shared_ptr<Read>*>(p); });
    gtk_clipboard_request_contents(board(), gdk_atom_intern_static_string("image/png"), received,
                                   new Request{std::move(read), false});
}

} // namespace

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
    auto content = std::make_unique<Offer>();
    content->png.assign(png.begin(), png.end());
    if (image) {
        content->tiff = std::make_shared<TiffCopy>(std::move(image));
        TiffMaker::shared().submit(content->tiff);
    }
    return offer(std::move(content), false);
}

std::expected<void, std::string> write_text(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(std::string("Der Text ist zu lang für die Zwischenablage"));
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::unexpected(std::string("Der Text ist kein gültiges UTF-8"));
    auto content = std::make_unique<Offer>();
    content->text.assign(text);
    return offer(std::move(content), true);
}

} // namespace clipboard::gtk
