#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The GTK main thread owns every window and the clipboard. These helpers move work onto it.
namespace framework {

// Records the calling thread as the main thread. Called once, before the main loop runs.
void mark_main_thread();
[[nodiscard]] bool on_main_thread();

// Queues the task to run on a later turn of the main loop, also when called from the main thread.
// Tasks run in the order they were posted. Exceptions thrown by a task are caught and logged.
void post_to_main(std::function<void()> task);

// Runs the task on the main thread and waits for it; on the main thread it runs at once.
// Returns false when the main thread did not run it within the timeout (the task may still run
// later, so whatever it captures must outlive that: capture shared state by value).
[[nodiscard]] bool run_on_main_and_wait(std::function<void()> task,
                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The same with a result; std::nullopt on a timeout.
template <class F>
[[nodiscard]] auto call_on_main(F task, std::optional<std::chrono::milliseconds> timeout = std::nullopt)
    -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto slot = std::make_shared<std::optional<R>>();
    bool ran = run_on_main_and_wait([slot, task = std::move(task)]() mutable { slot->emplace(task()); }, timeout);
    if (!ran)
        return std::nullopt;
    return std::move(*slot);
}

} // namespace framework
