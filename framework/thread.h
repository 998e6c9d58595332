#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// The one way the program starts a thread of its own: named, and with nothing its task throws
// leaving it (an exception out of a thread's entry ends the whole process).
namespace framework {

// How a thread is known: its name for the system (`ps -L`, a debugger; the first 15 bytes are
// kept) and, in the log, the target and the words its failure is written under.
struct ThreadRole {
    std::string_view name;
    std::string_view log_target;
    std::string_view what;
};

// Starts the task on a new thread. Whatever it throws is logged at Error as "<what> fehlgeschlagen:
// <reason>" and ends only the task. The error text when no thread could be made; the task has not
// run then.
[[nodiscard]] std::expected<std::thread, std::string> start_thread(const ThreadRole& role,
                                                                   std::move_only_function<void()> task);
// The same on a thread that is detached at once.
[[nodiscard]] std::expected<void, std::string> start_detached_thread(const ThreadRole& role,
                                                                     std::move_only_function<void()> task);

} // namespace framework
