/*
 * Answers the requests pages make under the app's own URI scheme: paths under "/ipc/" are
 * commands, other paths are embedded files. A command passes its origin, method and size checks in
 * on_scheme_request, has its body read asynchronously into a PendingCall, and then run_call turns
 * it into an Invocation for a built-in plugin command or the program's command handler. The
 * Invocation may be answered from another thread; its first reply wins, and sending happens on the
 * main thread. register_scheme makes the web context and ties the scheme to this handler, so it
 * has to run before a page can load.
 */
#include "framework/internal.h"

#include "framework/guard.h"
#include "framework/main_thread.h"

#include <nlohmann/json.hpp>

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>

namespace framework {

// Declared ahead because run_call builds invocations before Invocation::Impl is defined further
// down.
std::shared_ptr<Invocation::Impl> make_invocation(std::shared_ptr<App::Impl> app, std::shared_ptr<Window::Impl> window,
                                                  SchemeRequestPtr request, std::string name, bool raw,
                                                  std::vector<std::uint8_t> body,
                                                  std::vector<std::pair<std::string, std::string>> headers);

namespace {

// A body larger than any image the program takes in is refused before it fills memory.
constexpr std::size_t max_body_bytes = std::size_t(300) << 20;

// The match is on the exact, case-sensitive ending: "/a.mjs" gives JavaScript, "/a.MJS" the
// octet-stream fallback. Replies carry nosniff, so WebKit does not guess a better type; a new kind
// of embedded file needs its ending added here. serve_asset also relies on the "text/html" prefix
// to decide which replies get a policy.
std::string_view content_type_for(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".png"))
        return "image/png";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".json"))
        return "application/json";
    if (ends(".woff2"))
        return "font/woff2";
    return "application/octet-stream";
}

// The bytes are handed to WebKit as they are: no copy is made here.
void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytesPtr bytes,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // The size has to be read before the next line moves the bytes into the stream.
    auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    GInputStreamPtr stream = reply_stream(std::move(bytes));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    // A string_view need not end in a null byte, so it is copied into a string before C code reads
    // it.
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(h, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_append(h, "Content-Length", std::to_string(size).c_str());
    for (auto& [name, value] : headers)
        soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), h); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Bytes that keep `owner` (a moved-in container) alive until WebKit has sent them.
template <class Container>
GBytesPtr bytes_of(Container container) {
    // The container moves to the heap before its data pointer is taken: a short std::string keeps
    // its characters inside the object, so a pointer taken from the parameter would dangle once
    // this function returns.
    auto* owned = new Container(std::move(container));
    return GBytesPtr(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                [](gpointer p) { delete static_cast<Container*>(p); }, owned));
}

// The same for a buffer shared with others: the bytes keep a share of it.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
// For a SharedBytes argument this overload is preferred to the template. The pointer is
// dereferenced at once, so it must not be null; reply_bytes puts an empty vector in place of a
// null one.
GBytesPtr bytes_of(SharedBytes shared) {
    auto* owned = new SharedBytes(std::move(shared));
    return GBytesPtr(g_bytes_new_with_free_func((*owned)->data(), (*owned)->size(),
                                                [](gpointer p) { delete static_cast<SharedBytes*>(p); }, owned));
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body) {
    respond(request, status, content_type, bytes_of(std::move(body)));
}

// The body is a JSON string, quoted and escaped by dump, so a page can parse error replies the
// same way as results. The text must be valid UTF-8, as dump throws on anything else.
void respond_error(WebKitURISchemeRequest* request, int status, const std::string& text) {
    respond_text(request, status, "application/json", nlohmann::json(text).dump());
}

// Builds the policy header for one page: global hashes go to every page, the others only where the
// page's path equals `path` exactly, leading slash included. With a global hash A and a page hash
// B the configured policy gains "; script-src 'self' A B"; with no hashes it stays as configured.
// Browsers honour the first directive of a name, so the addition counts only if the configured
// policy has no script-src of its own.
std::string policy_for(const App::Impl& app, std::string_view path) {
    const AssetTable& table = app.context.assets;
    std::string hashes;
    for (std::string_view h : table.global_hashes)
        (hashes += ' ') += h;
    for (const PageHashes& page : table.page_hashes)
        if (page.path == path)
            for (std::string_view h : page.hashes)
                (hashes += ' ') += h;
    std::string policy = app.context.content_security_policy;
    if (!hashes.empty())
        policy += "; script-src 'self'" + hashes;
    return policy;
}

// Unpacks an embedded file on first use and afterwards hands out the cached string, shared and
// constant. Null means an unknown path or a failed decompression; neither is cached, so a broken
// file is tried and logged again at each request. The cache is used without a lock.
std::shared_ptr<const std::string> asset(App::Impl& app, const std::string& path) {
    if (auto it = app.asset_cache.find(path); it != app.asset_cache.end())
        return it->second;
    for (const Asset& file : app.context.assets.files) {
        if (file.path != path)
            continue;
        // Brotli's one-shot call cannot grow its output, so the buffer gets the full recorded size
        // first. `size` goes in as the capacity and comes back as the number of bytes written; a
        // file that unpacks to less than recorded is refused as well.
        auto out = std::make_shared<std::string>(file.original_size, '\0');
        std::size_t size = out->size();
        if (BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<std::uint8_t*>(out->data())) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            size != file.original_size) {
            log::error("framework", "Embedded file cannot be decompressed: " + path);
            return nullptr;
        }
        app.asset_cache[path] = out;
        return out;
    }
    return nullptr;
}

void serve_asset(App::Impl& app, WebKitURISchemeRequest* request, std::string path) {
    // Done before the lookup, so that the root path also finds its page hashes under "/index.html"
    // in policy_for.
    if (path.empty() || path == "/")
        path = "/index.html";
    auto body = asset(app, path);
    if (!body) {
        respond_text(request, 404, "text/plain; charset=utf-8", "not found");
        return;
    }
    // The reply points into the cached string without copying it. This heap-held share keeps the
    // string alive until the bytes are freed, and freeing them drops the share alone.
    auto* keep = new std::shared_ptr<const std::string>(body);
    GBytesPtr bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
        keep));
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view type = content_type_for(path);
    if (type.starts_with("text/html"))
        headers.emplace_back("Content-Security-Policy", policy_for(app, path));
    respond(request, 200, type, std::move(bytes), headers);
}

// Comparing sizes first keeps std::equal from running past the end of `b`. The casts matter
// because std::tolower is undefined for negative char values.
bool lower_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A command request whose body is still being read.
struct PendingCall {
    // Shares of the app and the window keep both alive between reads; the window may still be
    // closed meanwhile, which run_call checks.
    std::shared_ptr<App::Impl> app;
    std::shared_ptr<Window::Impl> window;
    SchemeRequestPtr request;
    std::string name;
    bool raw = false;
    std::vector<std::pair<std::string, std::string>> headers;
    GInputStreamPtr stream; // transfer full from the request
    std::vector<std::uint8_t> body;
    // Bytes of `body` read so far. During reading body.size() is the room available, and what lies
    // beyond `filled` is padding that is cut off at the end of the stream.
    std::size_t filled = 0;
};

void run_call(std::unique_ptr<PendingCall> call);

// Room for the next read: the announced length when there is one, else doubling.
void make_room(PendingCall& call) {
    // Grows by at least 256 KiB. Without an announced length the body starts at 4096 bytes; once
    // these are full, the next size is max(8192, 4096 + 262144) = 266240.
    constexpr std::size_t step = std::size_t(256) << 10;
    if (call.body.size() - call.filled >= 4096)
        return;
    std::size_t wanted = std::max(call.body.size() * 2, call.filled + step);
    // The cap is one byte above the limit. As `filled` never exceeds the limit when this runs, at
    // least one byte of room remains; a read into zero bytes would return 0 and pass for the end
    // of the stream.
    call.body.resize(std::min(wanted, max_body_bytes + 1));
}

// Reads straight into the body's own storage, one asynchronous read at a time, so a large body
// neither blocks the main loop nor passes through intermediate buffers.
void read_more(std::unique_ptr<PendingCall> call) {
    make_room(*call);
    // Taken after make_room, whose resize may move the storage. The body must not be resized again
    // until the read has finished.
    std::uint8_t* into = call->body.data() + call->filled;
    std::size_t room = call->body.size() - call->filled;
    // Fetched into a local because call.release() below empties the pointer, and the order in
    // which arguments are evaluated is not fixed.
    GInputStream* stream = call->stream.get();
    g_input_stream_read_async(
        stream, into, room, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            // Takes back the ownership given up by release() when the read was started, so each
            // way out of the callback frees the call or passes it on.
            std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
            // Every path through the lambda returns true; false therefore means that it did not
            // run to its end.
            bool handled = guarded_or(false, "framework", "Lesen einer Anfrage", [&] {
                ErrorSlot error;
                gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, error.out());
                if (n < 0) {
                    respond_error(call->request.get(), 400,
                                  "cannot read the request body: " + error.message("read failed"));
                    return true;
                }
                // End of the stream: the padding is cut off, since the command would otherwise see
                // zero bytes after its data.
                if (n == 0) {
                    call->body.resize(call->filled);
                    call->stream.reset();
                    run_call(std::move(call));
                    return true;
                }
                call->filled += static_cast<std::size_t>(n);
                // A body of exactly 314572800 bytes passes; the one spare byte that make_room
                // leaves is enough to notice a longer one, whatever length was announced.
                if (call->filled > max_body_bytes) {
                    respond_error(call->request.get(), 413, "request body too large");
                    return true;
                }
                // This does not nest: read_more only starts a read and returns, and the main loop
                // delivers the next callback.
                read_more(std::move(call));
                return true;
            });
            // Once the call has been handed on, `call` is null here and answering is the business
            // of whoever holds it, so a request is not answered twice.
            if (!handled && call && call->request)
                guarded("framework", "Ablehnen einer Anfrage", [&] {
                    respond_error(call->request.get(), 500, "cannot read the request body");
                });
        },
        call.release());
}

// Runs a built-in command; run_call has already stripped "plugin:" and checked the capability. An
// empty body arrives here as "{}", while a raw call has no JSON text at all and so ends in the
// "invalid arguments" reply.
void handle_plugin(const std::string& command, Invocation& invocation, const std::shared_ptr<Window::Impl>& w) {
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(invocation.json());
    } catch (const std::exception& e) {
        invocation.reply_error(std::string("invalid arguments: ") + e.what());
        return;
    }
    // Arguments such as null or [1] count as an empty object; a command that needs a value then
    // fails in at(), and the catch below reports it.
    if (!args.is_object())
        args = nlohmann::json::object();
    try {
        if (command == "event|listen") {
            // The listener's id is replied before flush_events runs.
            invocation.reply_json(std::to_string(++w->app->next_listener_id));
            flush_events(w);
        } else if (command == "event|unlisten") {
            invocation.reply_json("null");
        } else if (command == "window|set_size") {
            auto done = window_set_size(w, args.at("width").get<double>(), args.at("height").get<double>());
            if (done)
                invocation.reply_json("null");
            else
                invocation.reply_error(done.error());
        } else if (command == "window|set_opacity") {
            // GTK fades the whole window as it paints it, where a page's own half-transparent pixels
            // would pile up on WebKit's non-composited path, which paints each update over the last.
            // Without a compositing manager nothing beneath could show: it stays opaque rather than
            // darkening over black.
            double opacity = args.at("opacity").get<double>();
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused too: 0.5 passes, 1.5 does not.
            if (!(opacity >= 0 && opacity <= 1)) {
                invocation.reply_error("Ungültige Deckkraft");
                return;
            }
            gtk_widget_set_opacity(w->window, gdk_screen_is_composited(gtk_widget_get_screen(w->window)) ? opacity : 1);
            invocation.reply_json("null");
        } else if (command == "window|start_dragging") {
            window_start_move(w);
            invocation.reply_json("null");
        } else if (command == "window|toggle_maximize") {
            if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
                gtk_window_unmaximize(GTK_WINDOW(w->window));
            else
                gtk_window_maximize(GTK_WINDOW(w->window));
            invocation.reply_json("null");
        } else if (command == "dialog|save") {
            // No reply is sent here: that is left to save_dialog, which receives the invocation.
            save_dialog(w, invocation.json(), invocation);
        } else {
            // Reached by a command that the capability lists but no branch above knows.
            invocation.reply_error("command plugin:" + command + " not found", 404);
        }
    } catch (const nlohmann::json::exception& e) {
        invocation.reply_error(std::string("invalid arguments: ") + e.what());
    }
}

// Runs a command whose body is complete. Names beginning with "plugin:" go to handle_plugin and
// never reach the program's handler; the rest go to the handler alone.
void run_call(std::unique_ptr<PendingCall> call) {
    // The window can be closed while the body is still being read, so this is checked now and not
    // when the request arrives.
    if (call->window->destroyed) {
        respond_error(call->request.get(), 410, "window \"" + call->window->label + "\" is gone");
        return;
    }
    // The app and window are copied because `call` is still used for them below. The request is
    // moved out, so from here on replies must go through the invocation.
    Invocation invocation(make_invocation(call->app, call->window, std::move(call->request), std::move(call->name),
                                          call->raw, std::move(call->body), std::move(call->headers)));
    const std::string& name = invocation.name();
    const App::Impl& app = *call->app;
    if (name.starts_with("plugin:")) {
        // Seven characters are "plugin:"; "plugin:window|set_size" leaves "window|set_size", the
        // form in which the capability lists commands.
        std::string command = name.substr(7);
        const Capability& cap = app.context.capability;
        // Both conditions must hold: one of the window patterns matches the label, and the command
        // is listed exactly.
        bool label_ok = std::any_of(cap.windows.begin(), cap.windows.end(),
                                    [&](const std::string& p) { return label_matches(p, invocation.window_label()); });
        bool command_ok = std::find(cap.commands.begin(), cap.commands.end(), command) != cap.commands.end();
        if (!label_ok || !command_ok) {
            invocation.reply_error(name + " not allowed on window \"" + invocation.window_label() + "\"", 403);
            return;
        }
        handle_plugin(command, invocation, call->window);
        return;
    }
    // True from the handler means that it has taken charge of the reply, now or later. Should it
    // throw or return false after replying, the error sent below is dropped, because the first
    // reply wins.
    bool taken = false;
    try {
        taken = app.command_handler && app.command_handler(invocation);
    } catch (const std::exception& e) {
        invocation.reply_error(e.what());
        return;
    } catch (...) {
        invocation.reply_error("command " + name + " failed", 500);
        return;
    }
    if (!taken)
        invocation.reply_error("Command " + name + " not found", 404);
}

// WebKit's entry point for the scheme, with the App::Impl given in register_scheme as `data`. It
// is called from C code, through which no exception may pass, hence noexcept and the guard.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto& app = *static_cast<App::Impl*>(data);
    guarded("framework", "Anfrage", [&] {
        std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        auto window = view ? window_for_view(app, view) : nullptr;
        if (!path.starts_with("/ipc/")) {
            // Pages load only into our own windows (and the spare view, which loads nothing from here).
            if (!window) {
                respond_text(request, 403, "text/plain; charset=utf-8", "forbidden");
                return;
            }
            serve_asset(app, request, path);
            return;
        }
        SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
        const char* origin = h ? soup_message_headers_get_one(h, "Origin") : nullptr;
        const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
        std::string ours = app.origin();
        // WebKit leaves the Origin header out of same-origin requests; a cross-origin one always has it.
        // Without it, the referrer (when sent) must be one of our pages.
        const char* referer = h ? soup_message_headers_get_one(h, "Referer") : nullptr;
        bool origin_ok = origin ? ours == origin : !referer || std::string_view(referer).starts_with(ours + "/");
        // The page the view currently shows must also be ours, in a window the app knows.
        bool view_ok = window && view_uri && std::string_view(view_uri).starts_with(ours + "/");
        if (!origin_ok || !view_ok) {
            log::warn("framework", std::string("Command refused from origin ") + (origin ? origin : "(none)"));
            respond_error(request, 403, "origin not allowed");
            return;
        }
        if (!method || std::string_view(method) != "POST") {
            respond_error(request, 405, "commands are sent with POST");
            return;
        }
        // Skips the five characters of "/ipc/" and decodes the rest:
        // "/ipc/plugin%3Awindow%7Cset_size" gives "plugin:window|set_size". A malformed escape
        // yields null.
        GCharPtr name(g_uri_unescape_string(path.c_str() + 5, nullptr));
        if (!name) {
            respond_error(request, 400, "invalid command name");
            return;
        }
        auto call = std::make_unique<PendingCall>();
        call->app = app.shared_from_this();
        call->window = window;
        // The reply comes after this callback has returned, so the call needs a reference of its
        // own to the request.
        call->request = take_ref(request);
        call->name = name.get();
        if (h) {
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, h);
            const char *key, *value;
            // Copied as text, because the command may read them long after this callback. Repeated
            // headers stay separate entries.
            while (soup_message_headers_iter_next(&it, &key, &value))
                call->headers.emplace_back(key, value);
        }
        const char* type = h ? soup_message_headers_get_content_type(h, nullptr) : nullptr;
        // Decides how make_invocation stores the body: octet-stream stays bytes, anything else is
        // taken as JSON text.
        call->raw = type && lower_equal(type, "application/octet-stream");
        // Zero also stands for a missing length, so this check only turns away early what
        // announces itself as too large; read_more enforces the limit on what really arrives.
        goffset announced = h ? soup_message_headers_get_content_length(h) : 0;
        if (announced < 0 || static_cast<std::uint64_t>(announced) > max_body_bytes) {
            respond_error(request, 413, "request body too large");
            return;
        }
        call->stream.reset(webkit_uri_scheme_request_get_http_body(request));
        // Without a body stream the command runs at once, and unless it is raw its arguments
        // become "{}".
        if (!call->stream) {
            run_call(std::move(call));
            return;
        }
        // One read more than announced shows the end of the stream.
        call->body.resize(static_cast<std::size_t>(announced) + 4096);
        read_more(std::move(call));
    });
}

} // namespace

// ---- Invocation ----

struct Invocation::Impl {
    // Shared by the copies of an Invocation; when the last one goes, the destructor makes sure
    // that the page gets an answer.
    std::shared_ptr<App::Impl> app;
    std::shared_ptr<Window::Impl> window;
    SchemeRequestPtr request;
    std::string name;
    bool raw = false;
    // Filled when `raw` is false; otherwise the data is in `body` and this stays empty.
    std::string json;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Atomic because replies may come from several threads at once.
    std::atomic<bool> replied{false};

    // The finishing step runs on the main thread; the request is handed to it and released there.
    void finish(std::function<void(WebKitURISchemeRequest*)> send) {
        // exchange lets exactly one caller through; later replies are silently ignored, and only
        // the winner touches `request`.
        if (replied.exchange(true))
            return;
        // A std::function must be copyable, which a lambda holding a unique pointer is not; hence
        // the shared pointer.
        std::shared_ptr<WebKitURISchemeRequest> r(request.release(), FreeWith<g_object_unref>{});
        auto run = [r, send = std::move(send)] { send(r.get()); };
        if (on_main_thread())
            run();
        else
            post_to_main(std::move(run));
    }

    // A command dropped without a reply would leave the page waiting, so it gets a 500. The last
    // holder may let go on a worker thread, hence the same detour by the main thread as in finish.
    ~Impl() {
        if (!replied.load() && request) {
            std::shared_ptr<WebKitURISchemeRequest> r(request.release(), FreeWith<g_object_unref>{});
            // Copied because a posted step runs after this object is gone.
            std::string label = name;
            auto run = [r, label] { respond_error(r.get(), 500, "command " + label + " gave no reply"); };
            if (on_main_thread())
                run();
            else
                post_to_main(std::move(run));
        }
    }
};

std::shared_ptr<Invocation::Impl> make_invocation(std::shared_ptr<App::Impl> app, std::shared_ptr<Window::Impl> window,
                                                  SchemeRequestPtr request, std::string name, bool raw,
                                                  std::vector<std::uint8_t> body,
                                                  std::vector<std::pair<std::string, std::string>> headers) {
    auto impl = std::make_shared<Invocation::Impl>();
    impl->app = std::move(app);
    impl->window = std::move(window);
    impl->request = std::move(request);
    impl->name = std::move(name);
    impl->raw = raw;
    if (raw) {
        impl->body = std::move(body);
    } else {
        impl->json.assign(body.begin(), body.end());
        // A body that is empty or only white space means no arguments; as "{}" it parses like any
        // other call.
        if (impl->json.find_first_not_of(" \t\r\n") == std::string::npos)
            impl->json = "{}";
    }
    impl->headers = std::move(headers);
    return impl;
}

Invocation::Invocation(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
const std::string& Invocation::name() const { return impl_->name; }
const std::string& Invocation::window_label() const { return impl_->window->label; }
Window Invocation::window() const { return Window(impl_->window); }
App Invocation::app() const { return App(impl_->app); }
bool Invocation::is_raw() const { return impl_->raw; }
const std::string& Invocation::json() const { return impl_->json; }
const std::vector<std::uint8_t>& Invocation::body() const { return impl_->body; }

// Names are compared without regard to case, and the first of several equal headers is returned.
std::optional<std::string> Invocation::header(std::string_view name) const {
    for (auto& [key, value] : impl_->headers)
        if (lower_equal(key, name))
            return value;
    return std::nullopt;
}

// The text is sent as it stands, so the caller must pass finished JSON: a string result needs its
// quotes.
void Invocation::reply_json(std::string json_text) const {
    std::shared_ptr<GBytes> data(bytes_of(std::move(json_text)).release(), FreeWith<g_bytes_unref>{});
    impl_->finish([data](WebKitURISchemeRequest* r) {
        // respond consumes the reference it is given, so it gets a new one while the lambda keeps
        // its own.
        respond(r, 200, "application/json", GBytesPtr(g_bytes_ref(data.get())));
    });
}

void Invocation::reply_bytes(std::vector<std::uint8_t> bytes) const {
    reply_bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

void Invocation::reply_bytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes) const {
    if (!bytes)
        bytes = std::make_shared<const std::vector<std::uint8_t>>();
    // Made here, on the replying thread, so the bytes are never copied.
    std::shared_ptr<GBytes> data(bytes_of(std::move(bytes)).release(), FreeWith<g_bytes_unref>{});
    impl_->finish([data](WebKitURISchemeRequest* r) {
        respond(r, 200, "application/octet-stream", GBytesPtr(g_bytes_ref(data.get())));
    });
}

// A status outside 400 to 599 would let a failure look like a success or be no valid error: 200
// and 600 both become 400, 404 stays.
void Invocation::reply_error(std::string text, int status) const {
    if (status < 400 || status > 599)
        status = 400;
    impl_->finish([text = std::move(text), status](WebKitURISchemeRequest* r) { respond_error(r, status, text); });
}

namespace {

using PressurePtr = Owned<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

// Asks a process to give back caches and collected garbage once it holds more than `limit_mb`;
// never ends it for holding more.
PressurePtr memory_pressure(guint limit_mb) {
    PressurePtr settings(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), limit_mb);
    // In seconds: the time between two checks of the memory held.
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), 5);
    return settings;
}

} // namespace

// The memory settings can be given only while the context is constructed, hence g_object_new. The
// scheme's callback gets a bare pointer to the app, which must therefore outlive the context's use
// of it.
void register_scheme(App::Impl& app) {
    // Our pages never browse, so their processes need little beyond the pages shown: the default
    // context would let them keep what a browser keeps. The web processes stay above this limit and
    // give back at every poll; measured against the default, that leaves their first overlay and an
    // armed idle where they were and drags no slower, but after repeated overlays, the editor and
    // captures all the processes hold 50-80 MB less private memory. The network process holds 13-28
    // MB with a limit of its own or without, so it keeps WebKit's default.
    app.web_context.reset(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory_pressure(120).get(), nullptr)));
    webkit_web_context_register_uri_scheme(app.web_context.get(), app.context.scheme.c_str(), on_scheme_request,
                                           &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context.get());
    // Secure makes WebKit treat our pages like https ones, so features limited to secure contexts
    // work; CORS-enabled lets the scheme take part in cross-origin requests, which
    // on_scheme_request then judges by their Origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, app.context.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app.context.scheme.c_str());
}

} // namespace framework
