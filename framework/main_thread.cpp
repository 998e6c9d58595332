#include "framework/main_thread.h"

#include "framework/guard.h"
#include "framework/handles.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <glib.h>

namespace framework {
namespace {

std::atomic<std::thread::id> g_main_thread{};

// GLib hands the source over under its own futex-based locks, which ThreadSanitizer cannot see;
// this release/acquire pair states the same ordering in terms it follows.
struct Posted {
    std::function<void()> task;
    std::atomic<bool> published{false};
};

gboolean run_posted(gpointer data) noexcept {
    auto* posted = static_cast<Posted*>(data);
    (void)posted->published.load(std::memory_order_acquire);
    guarded("framework", "Aufgabe im Hauptthread", [&] { posted->task(); });
    return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) noexcept { delete static_cast<Posted*>(data); }

} // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> task) {
    // An idle source on the default context: g_main_context_invoke would run the task inline on a
    // thread that happens to own the context before the loop starts.
    GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    auto* posted = new Posted{std::move(task)};
    posted->published.store(true, std::memory_order_release);
    g_source_set_callback(source.get(), run_posted, posted, destroy_posted);
    g_source_attach(source.get(), nullptr);
}

bool run_on_main_and_wait(std::function<void()> task, std::optional<std::chrono::milliseconds> timeout) {
    if (on_main_thread()) {
        task();
        return true;
    }
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    post_to_main([shared, task = std::move(task)] {
        struct Signal {
            Shared& s;
            ~Signal() {
                std::lock_guard lock(s.mutex);
                s.done = true;
                s.done_cv.notify_all();
            }
        } signal{*shared};
        task();
    });
    std::unique_lock lock(shared->mutex);
    if (!timeout) {
        shared->done_cv.wait(lock, [&] { return shared->done; });
        return true;
    }
    return shared->done_cv.wait_for(lock, *timeout, [&] { return shared->done; });
}

} // namespace framework
