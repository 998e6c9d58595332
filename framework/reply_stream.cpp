#include "framework/internal.h"

#include "framework/guard.h"

#include <algorithm>
#include <cstring>

// WebKit reads a scheme reply 8 KiB at a time, one asynchronous read after another. Over a
// GMemoryInputStream every one of those reads completes on a later turn of the main loop, so a
// 4K PNG costs hundreds of turns, each one a chance for other sources to go first. This stream
// completes a run of reads in one turn instead. A read is never completed inside the call that asks
// for it: the first waits for an idle turn, and one asked for from inside a read's callback is
// queued and served by the loop that is already running (no recursion). After a slice of a couple
// of milliseconds the rest waits for the next idle turn, so no reply stalls other windows.

namespace framework {
namespace {

constexpr gint64 slice_us = 2000;

// The result handed to a read's callback: what g_input_stream_read_finish gives back.
struct FrameworkReplyResult {
    GObject parent;
    GObject* source;
    gpointer user_data;
    gssize count;
    GError* error;
};

struct FrameworkReplyResultClass {
    GObjectClass parent_class;
};

gpointer result_user_data(GAsyncResult* result) {
    return reinterpret_cast<FrameworkReplyResult*>(result)->user_data;
}

GObject* result_source(GAsyncResult* result) {
    GObject* source = reinterpret_cast<FrameworkReplyResult*>(result)->source;
    return source ? static_cast<GObject*>(g_object_ref(source)) : nullptr;
}

void framework_reply_result_iface_init(GAsyncResultIface* iface) {
    iface->get_user_data = result_user_data;
    iface->get_source_object = result_source;
}

GType framework_reply_result_get_type();
G_DEFINE_TYPE_WITH_CODE(FrameworkReplyResult, framework_reply_result, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_RESULT, framework_reply_result_iface_init))

void framework_reply_result_finalize(GObject* object) {
    auto* self = reinterpret_cast<FrameworkReplyResult*>(object);
    g_clear_object(&self->source);
    g_clear_error(&self->error);
    G_OBJECT_CLASS(framework_reply_result_parent_class)->finalize(object);
}

void framework_reply_result_class_init(FrameworkReplyResultClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = framework_reply_result_finalize;
}

void framework_reply_result_init(FrameworkReplyResult*) {}

// One read waiting to be served: GInputStream allows only one at a time on a stream.
struct QueuedRead {
    void* buffer = nullptr;
    gsize count = 0;
    int priority = G_PRIORITY_DEFAULT;
    GCancellable* cancellable = nullptr; // a reference while queued
    GAsyncReadyCallback callback = nullptr;
    gpointer user_data = nullptr;
};

struct FrameworkReplyStream {
    GInputStream parent;
    GBytes* bytes;
    gsize offset;
    bool serving;
    bool queued;
    QueuedRead next;
};

struct FrameworkReplyStreamClass {
    GInputStreamClass parent_class;
};

GType framework_reply_stream_get_type();
G_DEFINE_TYPE(FrameworkReplyStream, framework_reply_stream, G_TYPE_INPUT_STREAM)

gssize copy_out(FrameworkReplyStream* self, void* buffer, gsize count) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(self->bytes, &size));
    gsize n = std::min(count, size - self->offset);
    if (n)
        std::memcpy(buffer, data + self->offset, n);
    self->offset += n;
    return static_cast<gssize>(n);
}

gssize framework_reply_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error))
        return -1;
    return copy_out(reinterpret_cast<FrameworkReplyStream*>(stream), buffer, count);
}

gboolean framework_reply_stream_close(GInputStream*, GCancellable*, GError**) {
    return TRUE;
}

gboolean resume_serving(gpointer data) noexcept;

// Serves queued reads until none is left or the slice is used up. The callback may queue the next
// read on this stream, or drop every other reference to it.
void serve(FrameworkReplyStream* self) {
    g_object_ref(self);
    gint64 until = g_get_monotonic_time() + slice_us;
    while (self->queued) {
        if (g_get_monotonic_time() >= until) {
            g_idle_add_full(self->next.priority, resume_serving, g_object_ref(self), g_object_unref);
            g_object_unref(self);
            return;
        }
        QueuedRead read = self->next;
        self->next = {};
        self->queued = false;
        auto* result = static_cast<FrameworkReplyResult*>(g_object_new(framework_reply_result_get_type(), nullptr));
        result->source = G_OBJECT(g_object_ref(self));
        result->user_data = read.user_data;
        result->count = g_cancellable_set_error_if_cancelled(read.cancellable, &result->error)
                            ? -1
                            : copy_out(self, read.buffer, read.count);
        g_clear_object(&read.cancellable);
        read.callback(G_OBJECT(self), G_ASYNC_RESULT(result), read.user_data);
        g_object_unref(result);
    }
    self->serving = false;
    g_object_unref(self);
}

gboolean resume_serving(gpointer data) noexcept {
    guarded("framework", "Senden einer Antwort", [&] { serve(static_cast<FrameworkReplyStream*>(data)); });
    return G_SOURCE_REMOVE;
}

void framework_reply_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                             GAsyncReadyCallback callback, gpointer user_data) {
    auto* self = reinterpret_cast<FrameworkReplyStream*>(stream);
    self->next = {buffer, count, priority, cancellable ? static_cast<GCancellable*>(g_object_ref(cancellable)) : nullptr,
                  callback, user_data};
    self->queued = true;
    if (!self->serving) {
        self->serving = true;
        g_idle_add_full(priority, resume_serving, g_object_ref(self), g_object_unref);
    }
}

gssize framework_reply_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    auto* r = reinterpret_cast<FrameworkReplyResult*>(result);
    if (r->error) {
        g_propagate_error(error, g_error_copy(r->error));
        return -1;
    }
    return r->count;
}

void framework_reply_stream_finalize(GObject* object) {
    auto* self = reinterpret_cast<FrameworkReplyStream*>(object);
    g_clear_object(&self->next.cancellable);
    g_bytes_unref(self->bytes);
    G_OBJECT_CLASS(framework_reply_stream_parent_class)->finalize(object);
}

void framework_reply_stream_class_init(FrameworkReplyStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = framework_reply_stream_finalize;
    GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = framework_reply_stream_read;
    input->close_fn = framework_reply_stream_close;
    input->read_async = framework_reply_stream_read_async;
    input->read_finish = framework_reply_stream_read_finish;
}

void framework_reply_stream_init(FrameworkReplyStream*) {}

} // namespace

GInputStreamPtr reply_stream(GBytesPtr bytes) {
    auto* self = static_cast<FrameworkReplyStream*>(g_object_new(framework_reply_stream_get_type(), nullptr));
    self->bytes = bytes.release();
    return GInputStreamPtr(G_INPUT_STREAM(self));
}

} // namespace framework
