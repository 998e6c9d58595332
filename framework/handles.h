#pragma once

// Owning pointers for GLib, GObject and X11 handles. Each alias frees with the function the API
// names for a reference the caller owns (transfer full); a borrowed handle (transfer none) is never
// put into one, or is taken with `take_ref` first.

#include <memory>
#include <string>
#include <string_view>

#include <glib-object.h>
#include <gio/gio.h>

namespace framework {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p)
            Free(p);
    }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

template <class T>
using GObjectPtr = Owned<T, g_object_unref>;

using GCharPtr = Owned<gchar, g_free>;
using GStrvPtr = Owned<gchar*, g_strfreev>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;
using GErrorPtr = Owned<GError, g_error_free>;
using GFilePtr = GObjectPtr<GFile>;
using GInputStreamPtr = GObjectPtr<GInputStream>;
using GSourcePtr = Owned<GSource, g_source_unref>;
using GMainLoopPtr = Owned<GMainLoop, g_main_loop_unref>;

// A new reference to a borrowed GObject.
template <class T>
[[nodiscard]] GObjectPtr<T> take_ref(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Sinks a floating reference (or adds one) so that the pointer owns the object either way.
template <class T>
[[nodiscard]] GObjectPtr<T> take_sink(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
}

// The out-parameter of a call that can fail: `call(..., error.out())`, freed on every path.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() { reset(); }

    [[nodiscard]] GError** out() {
        reset();
        return &error_;
    }
    [[nodiscard]] GError* get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    [[nodiscard]] bool matches(GQuark domain, int code) const { return g_error_matches(error_, domain, code); }
    [[nodiscard]] std::string message(std::string_view fallback = "unknown error") const {
        return error_ && error_->message ? std::string(error_->message) : std::string(fallback);
    }
    void reset() {
        if (error_)
            g_error_free(error_);
        error_ = nullptr;
    }

private:
    GError* error_ = nullptr;
};

} // namespace framework
