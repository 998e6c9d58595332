#include "imaging/parallel.h"

#include <sched.h>

#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace imaging::detail {

std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
    }
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

void run_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    // An exception (an allocation that failed) must not end the process from another thread: the
    // first one is thrown again here once every part has finished.
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto guarded = [&](std::size_t index) {
        try {
            work(index);
        } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count > 0 ? count - 1 : 0);
    for (std::size_t i = 1; i < count; ++i) {
        try {
            threads.emplace_back(guarded, i);
        } catch (const std::system_error&) {
            guarded(i); // no thread to be had: do it here
        }
    }
    if (count > 0) {
        guarded(0);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace imaging::detail
