/*
 * Starts named threads whose task runs under guarded, and turns a failed start into an error text.
 */
#include "framework/thread.h"

#include "framework/guard.h"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace framework {

std::expected<std::thread, std::string> start_thread(const ThreadRole& role,
                                                     std::move_only_function<void()> task) {
    try {
        // The strings are copied because the role holds only views, which may end before the
        // thread reads them. Linux allows 15 bytes plus a terminator and rejects a longer name
        // outright.
        return std::thread([name = std::string(role.name.substr(0, 15)),
                            target = std::string(role.log_target), what = std::string(role.what),
                            task = std::move(task)]() mutable noexcept {
            (void)pthread_setname_np(pthread_self(), name.c_str());
            guarded(target, what, task);
        });
    } catch (const std::exception& e) {
        // No thread (std::system_error), or no memory for what travels to it.
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> start_detached_thread(const ThreadRole& role,
                                                       std::move_only_function<void()> task) {
    auto thread = start_thread(role, std::move(task));
    if (!thread)
        return std::unexpected(std::move(thread.error()));
    // Destroying a std::thread that is still joinable ends the process.
    thread->detach();
    return {};
}

} // namespace framework
