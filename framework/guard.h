#pragma once

// The one way a callback that GTK, GLib, WebKit, X or another C library calls runs its body: no
// exception may unwind through C frames, so whatever escapes is logged under the caller's target.

#include "log.h"

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace framework {

namespace detail {
inline void log_escaped(std::string_view target, std::string_view what, const char* reason) noexcept {
    try {
        std::string text(what);
        text += " fehlgeschlagen";
        if (reason) {
            text += ": ";
            text += reason;
        }
        log::error(target, text);
    } catch (...) {
        // Out of memory while logging: nothing is left to report with.
    }
}
} // namespace detail

// Runs `body`; an exception is logged as "<what> fehlgeschlagen: <reason>" and swallowed.
template <class F>
void guarded(std::string_view target, std::string_view what, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        detail::log_escaped(target, what, e.what());
    } catch (...) {
        detail::log_escaped(target, what, nullptr);
    }
}

// As `guarded`, for a callback that must return a value to C: `fallback` when the body throws.
template <class R, class F>
R guarded_or(R fallback, std::string_view target, std::string_view what, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        detail::log_escaped(target, what, e.what());
    } catch (...) {
        detail::log_escaped(target, what, nullptr);
    }
    return fallback;
}

} // namespace framework
