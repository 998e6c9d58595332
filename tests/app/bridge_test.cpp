// The page bridge on a real display: the embedded page in real web views, commands and events,
// the content security policy, navigation and the window capability.

#include "context.h"
#include "framework/app.h"

#include "../support/in_program.h"
#include "../support/page_eval.h"
#include "../support/page_events.h"
#include "../support/scoped_env.h"
#include "../support/send_until.h"
#include "framework/main_thread.h"

#include <gtest/gtest.h>
// After gtest: Xlib, which GDK's X11 header brings, defines None.
#include "../support/file_dialogs.h"
#include <nlohmann/json.hpp>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every helper and test goes through this pointer unchecked, so it has to be set before the first
// test runs; main hands it to run_tests_in for that. The globals below carry what the command
// handler and the event callbacks saw over to the test bodies.
framework::App* g_app = nullptr;
// Atomic because the handler increments it without taking g_mutex. It counts from program start
// and is not reset, and RequestBodiesAreReleasedAfterEveryCall adds to it, so the test that
// expects zero has to run before that one.
std::atomic<int> g_probe_calls{0};
// Guards g_exit_requests, g_process_ends and the two g_native_raw values. Callbacks and worker
// threads write them while tests poll, so both sides take the lock for each access.
std::mutex g_mutex;
// One entry for each exit request, in order of arrival; nullopt stands for a request that came
// without an exit code.
std::vector<std::optional<int>> g_exit_requests;
std::string g_native_raw_hash;
json g_native_raw_params;
std::vector<std::string> g_process_ends; // labels of windows told that their web process ended

// Gives lowercase hex, two digits a byte, the same form the page script builds with padStart, so
// the two digests can be compared as strings. GLib allocates the text, which is therefore copied
// and then freed.
std::string sha256_hex(const std::uint8_t* data, std::size_t size) {
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, data, size);
    std::string out = hex;
    g_free(hex);
    return out;
}

// Returning true means the command has been taken, even if its answer comes later from a worker;
// false leaves the name unknown, which the page sees as status 404.
bool handle_command(framework::Invocation& call) {
    const std::string& name = call.name();
    if (name == "echo") {
        // The arguments are parsed and put back in as a JSON value, not as quoted text, so the
        // page can compare the structure it sent. The label shows which window the call was
        // attributed to.
        call.reply_json(json{{"args", json::parse(call.json())}, {"label", call.window_label()}}.dump());
    } else if (name == "raw_echo") {
        // Answered from a worker thread, as long-running commands are.
        call.app().workers().submit([call] {
            // The page percent-encodes these parameters because a header cannot carry text such as
            // "ä" as it stands. A malformed escape makes GLib return null, which is stored as JSON
            // null; a missing header leaves an empty text, which parses to a discarded value
            // instead of throwing on the worker.
            gchar* params = g_uri_unescape_string(call.header("x-params").value_or("").c_str(), nullptr);
            {
                // The results are stored before the reply goes out, so a test that has received
                // the answer finds them complete. The inner scope releases the lock before
                // replying.
                std::lock_guard lock(g_mutex);
                g_native_raw_hash = sha256_hex(call.body().data(), call.body().size());
                g_native_raw_params = json::parse(params ? params : "null", nullptr, false);
            }
            g_free(params);
            if (!call.is_raw())
                call.reply_error("expected a raw body");
            else
                call.reply_bytes(call.body());
        });
    } else if (name == "fail") {
        call.reply_error("Bild 3 ist nicht mehr vorhanden");
    } else if (name == "probe") {
        // Counted before the reply, so that a call shows up here even if the page is never allowed
        // to read the answer.
        ++g_probe_calls;
        call.reply_json("null");
    } else {
        return false;
    }
    return true;
}

// Records no test failure by itself, which lets polling loops try again after an evaluation that
// went wrong; eval_ok is the variant for scripts that must succeed.
framework::Result<json> eval(const framework::Window& window, std::string body) {
    return eval_in_page(window, std::move(body), 30s);
}

// A failure is recorded but does not end the test: the caller gets JSON null and its later
// comparisons fail as well.
json eval_ok(const framework::Window& window, std::string body) {
    auto r = eval(window, std::move(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
}

// Builds a window and waits until its own page has loaded, so callers can run scripts straight
// away. A window that cannot be built throws, which ends the test; a page that is not ready in
// time only records a failure, and the window is still returned. The label goes through json::dump
// to become a quoted script literal, for example "pin-5" with its quotes.
framework::Window open(const std::string& label, std::string path = "index.html", bool visible = true) {
    framework::WindowOptions options;
    options.label = label;
    options.path = std::move(path);
    options.width = 500;
    options.height = 400;
    options.visible = visible;
    auto w = g_app->build_window(options);
    if (!w)
        throw std::runtime_error(w.error());
    // Until the page commits, the view may still show its empty start document.
    EXPECT_TRUE(wait_for_page(*w, "window.__PIXMORA__ && window.__PIXMORA__.label === " + json(label).dump() +
                                 " && document.readyState === 'complete'"));
    return *w;
}

// Tests share this window, so whatever one leaves on the page, such as window.got, is still there
// for the next. If an earlier test closed it, a new one is opened.
framework::Window editor() {
    if (auto w = g_app->get_window("editor"))
        return *w;
    return open("editor");
}

// A loopback TCP port that counts the connections made to it.
struct Listener {
    // The kernel completes a connection and queues it without an accept call, so an attempt made
    // at any time since construction is still found when connections() is called.
    int fd = -1;
    int port = 0;
    Listener() {
        // Non-blocking, so that accept returns an error once the queue is empty; a blocking socket
        // would hang connections() when nobody had connected, which is the expected case.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        // The address was bound with port 0, which lets the kernel pick a free port; getsockname
        // is how the chosen number is learned.
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Empties the queue and counts what was in it, so a second call reports only the connections
    // made since the first. No HTTP answer is ever sent.
    int connections() {
        int n = 0;
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n)
            ::close(c);
        return n;
    }
};

// Put in front of test scripts to give them call(). The name is percent-encoded because plugin
// commands contain ':' and '|': "plugin:event|listen" travels as "plugin%3Aevent%7Clisten". The
// body is read as JSON whatever the status, so an error answer that is not valid JSON makes the
// script itself fail.
const char* post_json = R"(
async function call(name, args) {
  const r = await fetch('/ipc/' + encodeURIComponent(name), { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args ?? {}) });
  return { status: r.status, type: r.headers.get('Content-Type'), body: await r.json() };
}
)";

} // namespace

TEST(Bridge, EditorLoadsTheEmbeddedPage) {
    auto w = editor();
    EXPECT_EQ(eval_ok(w, "return window.__PIXMORA__.label;"), "editor");
    EXPECT_EQ(eval_ok(w, "return Object.isFrozen(window.__PIXMORA__);"), true);
    EXPECT_EQ(eval_ok(w, "return location.href;"), "pixmora://localhost/index.html");
    // The script and stylesheet of the build came from the asset table and ran.
    EXPECT_EQ(eval_ok(w, "return document.querySelector('script[type=module]').src.startsWith('pixmora://localhost/assets/');"),
              true);
    EXPECT_EQ(eval_ok(w, "return [...document.styleSheets].some(s => s.href && s.href.includes('/assets/'));"), true);
    // These two attributes are waited for and not read once, as a complete document does not mean
    // that the page's script has set them already.
    EXPECT_TRUE(wait_for_page(w, "document.documentElement.dataset.view === 'editor'"));
    EXPECT_TRUE(wait_for_page(w, "document.documentElement.dataset.platform === 'linux'"));
    // The icon is served, a path outside the table is not.
    auto images = eval_ok(w, R"(
      const load = src => new Promise(r => { const i = new Image(); i.onload = () => r(i.naturalWidth);
                                              i.onerror = () => r('error'); i.src = src; });
      return [await load('/icon.png'), await load('/missing.png')];)");
    // A loaded image reports its natural width, so 256 also proves that the icon was decoded,
    // while the missing path ends in onerror.
    EXPECT_EQ(images, json::parse(R"([256, "error"])"));
}

TEST(Bridge, JsonAndRawCommandsComeBackIntact) {
    auto w = editor();
    auto reply = eval_ok(w, std::string(post_json) + R"(return await call('echo', { text: 'Grüße', list: [1, 2.5, null] });)");
    EXPECT_EQ(reply["status"], 200);
    EXPECT_EQ(reply["type"], "application/json");
    // Covers text outside ASCII, a fraction and a null, the values most easily changed by a
    // conversion on the way.
    EXPECT_EQ(reply["body"], json::parse(R"({"args":{"text":"Grüße","list":[1,2.5,null]},"label":"editor"})"));

    // The pattern shifts by one every 2048 bytes: byte 0 is 0, while byte 2048 is (14336 + 1) &
    // 255 = 1. Neighbouring blocks therefore differ, and a chunk that was lost or swapped with its
    // neighbour changes the digest.
    auto raw = eval_ok(w, R"(
      const bytes = new Uint8Array(2 * 1024 * 1024);
      for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7 + (i >> 11)) & 255;
      const hex = async b => [...new Uint8Array(await crypto.subtle.digest('SHA-256', b))]
                               .map(x => x.toString(16).padStart(2, '0')).join('');
      const r = await fetch('/ipc/raw_echo', { method: 'POST', body: bytes, headers: {
        'Content-Type': 'application/octet-stream',
        'x-params': encodeURIComponent(JSON.stringify({ scale: 2, target: { kind: 'saveAs', path: '/tmp/ä b.png' } })) } });
      const back = await r.arrayBuffer();
      return { status: r.status, type: r.headers.get('Content-Type'), size: back.byteLength,
               sent: await hex(bytes), received: await hex(back) };)");
    EXPECT_EQ(raw["status"], 200);
    EXPECT_EQ(raw["type"], "application/octet-stream");
    EXPECT_EQ(raw["size"], 2 * 1024 * 1024);
    // This covers the round trip; comparing with the digest taken in the handler below shows that
    // the bytes were already right when they arrived.
    EXPECT_EQ(raw["sent"], raw["received"]);
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(raw["sent"], g_native_raw_hash);
    EXPECT_EQ(g_native_raw_params, json::parse(R"({"scale":2,"target":{"kind":"saveAs","path":"/tmp/ä b.png"}})"));
}

TEST(Bridge, ErrorsComeBackAsTheBareText) {
    auto w = editor();
    auto replies = eval_ok(w, std::string(post_json) + "return [await call('fail'), await call('no_such_command')];");
    EXPECT_EQ(replies[0]["status"], 400);
    // The body is a plain JSON string, not an object with a message field. A handler's own error
    // gives 400, a name no handler takes gives 404.
    EXPECT_EQ(replies[0]["body"], "Bild 3 ist nicht mehr vorhanden");
    EXPECT_EQ(replies[1]["status"], 404);
    EXPECT_TRUE(replies[1]["body"].is_string());
}

TEST(Bridge, EventsWaitForThePageAndReachUntargetedListeners) {
    // A page without the bridge: it has not listened yet, so events wait for it.
    auto quiet = open("quiet", "blank.html", false);
    // The first event is addressed to another window and the second to none in particular, so both
    // kinds are pending while this page has not listened.
    g_app->emit("thumbnail", "shot-ready", R"({"id":7,"width":2,"height":1,"scale":2.0})");
    g_app->emit("", "menu", R"("menu:save")");
    // Scripts reach the page in the order they were posted to the main loop, behind the two emits:
    // whatever of them the page were sent would have run before this one.
    auto got = eval_ok(quiet, std::string(post_json) + R"(
      window.got = [];
      window.__PIXMORA_DISPATCH__ = e => window.got.push(e);
      const before = window.got.length;
      const id = (await call('plugin:event|listen', { event: 'shot-ready', target: null })).body;
      return { before, id };)");
    // "quiet" matches no capability pattern: the listen call is refused, and the page stays not ready.
    EXPECT_EQ(got["before"], 0);
    // A listen lets the held events go on the main loop as it answers; a script posted after that
    // answer comes behind them.
    EXPECT_EQ(eval_ok(quiet, "return window.got.length;"), 0);
    // Windows opened by a test are destroyed at its end, because later tests rely on which windows
    // exist: AKilledWebProcessLeavesNoDeadWindow compares the full list of labels.
    ASSERT_TRUE(quiet.destroy());

    // The editor page: an event addressed to "thumbnail" reaches it too.
    auto w = editor();
    auto seen = eval_ok(w, std::string(post_json) + record_dispatched_events + R"(
      const listen = await call('plugin:event|listen', { event: 'shot-ready', target: null });
      return listen;)");
    EXPECT_EQ(seen["status"], 200);
    EXPECT_TRUE(seen["body"].is_number());
    // Sent only after the listen call was answered, so this checks direct delivery and not the
    // release of held events. It still arrives asynchronously, hence the wait that follows.
    g_app->emit("thumbnail", "shot-ready", R"({"id":7,"width":2,"height":1,"scale":2.0})");
    ASSERT_TRUE(wait_for_page(w, "window.got.some(e => e.event === 'shot-ready')"));
    auto event = eval_ok(w, "return window.got.find(e => e.event === 'shot-ready');");
    EXPECT_EQ(event["event"], "shot-ready");
    // The event keeps the address it was sent to, although the page that received it is the
    // editor's.
    EXPECT_EQ(event["target"], "thumbnail");
    EXPECT_TRUE(event["id"].is_number());
    EXPECT_EQ(event["payload"], json::parse(R"({"id":7,"width":2,"height":1,"scale":2.0})"));
}

TEST(Bridge, EventsQueuedBeforeTheFirstListenArriveInOrder) {
    // The blank page makes no listen call of its own, which leaves the moment of the first listen
    // to the script below.
    auto w = open("welcome", "blank.html", false);
    for (int i = 1; i <= 3; ++i)
        g_app->emit("", "tick", std::to_string(i));
    // The emits run on the main loop in the order they were posted: after this the three are held
    // for the page, which has not listened yet.
    ASSERT_TRUE(framework::run_on_main_and_wait([] {}));
    // The dispatch function is in place before listen is called, since the held events are
    // released as that call is answered. The script then polls up to 100 times at 20 ms, about two
    // seconds, because the answer may overtake the events.
    auto got = eval_ok(w, std::string(post_json) + R"(
      window.got = [];
      window.__PIXMORA_DISPATCH__ = e => window.got.push(e.payload);
      await call('plugin:event|listen', { event: 'tick', target: null });
      for (let i = 0; i < 100 && window.got.length < 3; ++i) await new Promise(r => setTimeout(r, 20));
      return window.got;)");
    EXPECT_EQ(got, json::parse("[1,2,3]"));
    ASSERT_TRUE(w.destroy());
}

TEST(Bridge, PolicyBlocksInlineScriptsAndOtherAddresses) {
    auto w = editor();
    // A refused fetch and one that failed on the network or on cross-origin rules look the same to
    // the script. The violation events and the empty connection count are what show that the
    // policy stopped it beforehand.
    Listener server;
    auto result = eval_ok(w, R"(
      const violations = [];
      document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
      window.inlineRan = false;
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true;';
      document.head.appendChild(s);
      let fetched;
      try { await fetch('http://127.0.0.1:)" + std::to_string(server.port) + R"(/'); fetched = 'loaded'; }
      catch (e) { fetched = 'blocked'; }
      await new Promise(r => setTimeout(r, 200));
      return { inlineRan: window.inlineRan, fetched, violations };)");
    EXPECT_EQ(result["inlineRan"], false);
    EXPECT_EQ(result["fetched"], "blocked");
    // One violation for the inline script and one for the fetch; the script waits 200 ms before
    // returning so that both events can be delivered.
    EXPECT_GE(result["violations"].size(), 2u);
    EXPECT_EQ(server.connections(), 0);
}

TEST(Bridge, RequestsFromAnotherOriginNeverReachAHandler) {
    Listener server;
    // Used only as the base address of markup loaded from memory, which gives the page this origin
    // without the listener having to serve anything.
    std::string base = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    // A web view that is not one of ours, in the same web context, showing a page of another origin.
    WebKitWebView* view = nullptr;
    ASSERT_TRUE(framework::run_on_main_and_wait([&] {
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        // A new widget has a floating reference and this one is never put into a container.
        // Sinking it makes the test the owner until the unref at the end.
        g_object_ref_sink(view);
        webkit_web_view_load_html(view, "<!doctype html><p>elsewhere</p>", base.c_str());
    }));
    for (int i = 0; i < 200; ++i) {
        // Web view calls belong on the main thread, so each look at the loading state is sent
        // there. A call that could not be made counts as still loading; the loop gives up after
        // 200 tries at 50 ms, about ten seconds.
        auto loading = framework::call_on_main([&] { return bool(webkit_web_view_is_loading(view)); });
        if (loading && !*loading)
            break;
        std::this_thread::sleep_for(50ms);
    }
    // Shared, because the callback can come after the wait below has timed out and the test has
    // returned. The callback holds its own heap-allocated shared_ptr, which keeps the promise
    // alive until then.
    auto done = std::make_shared<std::promise<std::string>>();
    auto future = done->get_future();
    // The address is written in full: a relative one would resolve against the page's loopback
    // origin and never get to the bridge.
    std::string script = R"(
      try {
        const r = await fetch('pixmora://localhost/ipc/probe', { method: 'POST',
          headers: { 'Content-Type': 'application/json' }, body: '{}' });
        return 'status ' + r.status;
      } catch (e) { return 'blocked'; })";
    ASSERT_TRUE(framework::run_on_main_and_wait([&] {
        webkit_web_view_call_async_javascript_function(
            view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the copy allocated for this call; it is deleted at the end of the
                // callback, after the value has been set.
                auto* p = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                        nullptr);
                // A failed script gives a null value and becomes the text "error", which the check
                // on the outcome rejects. Both branches return memory from GLib's allocator, so
                // one g_free fits either.
                char* text = value ? jsc_value_to_string(value) : g_strdup("error");
                (*p)->set_value(text);
                g_free(text);
                if (value)
                    g_object_unref(value);
                delete p;
            },
            new std::shared_ptr<std::promise<std::string>>(done));
    }));
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    std::string outcome = future.get();
    // The web view may stop the request itself or the bridge may answer 403; both are accepted.
    // The probe counter is what proves that no handler ran.
    EXPECT_TRUE(outcome == "blocked" || outcome == "status 403") << outcome;
    EXPECT_EQ(g_probe_calls.load(), 0);
    (void)framework::run_on_main_and_wait([&] { g_object_unref(view); });
}

TEST(Bridge, NavigationAwayAndNewWindowsAreRefused) {
    auto w = editor();
    Listener server;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/away";
    auto opened = eval_ok(w, "return window.open('" + url + "') === null;");
    EXPECT_EQ(opened, true);
    // The refusal is the program's own record that the navigation was decided on and went nowhere.
    auto log_file = std::filesystem::path(g_app->log_dir()) / (g_app->context().product_name + ".log");
    // Reads the whole log again each time and counts the refusals for this exact address, whose
    // port differs between runs. A log that cannot be opened counts as zero.
    auto refusals = [&] {
        std::ifstream in(log_file);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line.find("Navigation refused: " + url) != std::string::npos;
        return n;
    };
    // Taken after window.open, which used the same address and may have left a line of its own;
    // only a line added by the location change can raise the count.
    const int refused_before = refusals();
    (void)eval(w, "location.href = '" + url + "'; return true;");
    ASSERT_TRUE(eventually([&] { return refusals() > refused_before; })) << "the navigation was not refused";
    EXPECT_EQ(eval_ok(w, "return location.href;"), "pixmora://localhost/index.html");
    EXPECT_EQ(server.connections(), 0);
    // Exactly one editor is left: the refused navigation neither closed the window nor registered
    // it again.
    auto labels = g_app->window_labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "editor"), 1);
}

TEST(Bridge, AWindowOutsideTheCapabilityMayCallCommandsButNoPluginCommand) {
    auto rogue = open("rogue");
    // The application's own command is answered for any label, while both plugin commands are
    // turned down with 403 because this label matches no capability.
    auto replies = eval_ok(rogue, std::string(post_json) + R"(
      return [await call('echo', { a: 1 }), await call('plugin:event|listen', { event: 'menu', target: null }),
              await call('plugin:window|set_size', { width: 300, height: 200 })];)");
    EXPECT_EQ(replies[0]["status"], 200);
    EXPECT_EQ(replies[0]["body"]["label"], "rogue");
    EXPECT_EQ(replies[1]["status"], 403);
    EXPECT_TRUE(replies[1]["body"].is_string());
    EXPECT_EQ(replies[2]["status"], 403);
    ASSERT_TRUE(rogue.destroy());
}

TEST(Bridge, PluginSetSizeResizesTheCallingWindow) {
    auto pin = open("pin-5");
    auto reply = eval_ok(pin, std::string(post_json) + "return await call('plugin:window|set_size', { width: 321, height: 123 });");
    EXPECT_EQ(reply["status"], 200);
    bool resized = false;
    // The status only says that the request was accepted; the window system applies the size
    // later, so it is polled for up to 100 rounds of 20 ms.
    for (int i = 0; i < 100 && !resized; ++i) {
        auto size = pin.inner_size();
        resized = size && size->width == 321 && size->height == 123;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(resized);
    auto bad = eval_ok(pin, std::string(post_json) + "return await call('plugin:window|set_size', { width: 'wide' });");
    EXPECT_EQ(bad["status"], 400);
    ASSERT_TRUE(pin.destroy());
}

TEST(Bridge, PluginSetOpacityTakesOnlyZeroToOne) {
    auto pin = open("pin-6");
    // One value inside the range, one on each side of it and one that is not a number. The limits
    // 0 and 1 themselves are not tried.
    auto replies = eval_ok(pin, std::string(post_json) + R"(
      return [await call('plugin:window|set_opacity', { opacity: 0.5 }), await call('plugin:window|set_opacity', { opacity: 2 }),
              await call('plugin:window|set_opacity', { opacity: -0.5 }), await call('plugin:window|set_opacity', { opacity: 'half' })];)");
    EXPECT_EQ(replies[0]["status"], 200);
    EXPECT_EQ(replies[1]["status"], 400);
    EXPECT_EQ(replies[1]["body"], "Ungültige Deckkraft");
    EXPECT_EQ(replies[2]["status"], 400);
    EXPECT_EQ(replies[3]["status"], 400);
    ASSERT_TRUE(pin.destroy());
}

TEST(Bridge, OwnWindowIdsCoverHiddenAndShownWindows) {
    auto hidden = open("overlay-9", "index.html", false);
    auto shown = editor();
    auto ids = g_app->own_x11_window_ids();
    // A window that was never shown must already have an X11 id, and it has to be in the program's
    // list like that of a visible one.
    for (const auto* w : {&hidden, &shown}) {
        auto xid = w->x11_window_id();
        ASSERT_TRUE(xid);
        EXPECT_NE(*xid, 0u);
        EXPECT_NE(std::find(ids.begin(), ids.end(), *xid), ids.end());
    }
    // The id is read while the window still exists, because there is none to ask for afterwards.
    auto gone = *hidden.x11_window_id();
    ASSERT_TRUE(hidden.destroy());
    // Destruction finishes on the main loop after destroy() has returned, so the list is fetched
    // again only once the label is gone.
    for (int i = 0; i < 100 && g_app->get_window("overlay-9"); ++i)
        std::this_thread::sleep_for(20ms);
    ids = g_app->own_x11_window_ids();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), gone), ids.end());
}

TEST(Bridge, ClosingTheLastWindowAsksToExitWithoutACode) {
    for (auto& label : g_app->window_labels())
        ASSERT_TRUE(g_app->get_window(label)->destroy());
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock(g_mutex);
        // Only an entry without a code counts; a request that carried an exit code, even zero, is
        // a different value from nullopt.
        asked = std::find(g_exit_requests.begin(), g_exit_requests.end(), std::nullopt) != g_exit_requests.end();
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(g_app->window_labels().empty());
    // Still running: a new window opens and its page answers.
    auto w = editor();
    EXPECT_EQ(eval_ok(w, "return window.__PIXMORA__.label;"), "editor");
}

TEST(Bridge, FocusChangesReachTheWindowsOwnPage) {
    auto w = editor();
    ASSERT_TRUE(w.set_focus());
    // The editor must really have the focus before recording starts. Otherwise its own focus gain
    // could be recorded late, and opening the other window might produce no loss to observe.
    ASSERT_TRUE(wait_for_page(w, "document.hasFocus()"));
    auto listened = eval_ok(w, std::string(post_json) + record_dispatched_events + R"(
      return await call('plugin:event|listen', { event: 'pixmora://focus', target: 'editor' });)");
    EXPECT_EQ(listened["status"], 200);
    auto other = open("settings");
    ASSERT_TRUE(other.set_focus());
    // Recording began with the window focused, so the loss comes first and the gain follows when
    // the focus returns. Waiting for each one before the next step keeps the order fixed.
    ASSERT_TRUE(wait_for_page(w, "window.got.some(e => e.event === 'pixmora://focus' && e.payload.focused === false)"));
    ASSERT_TRUE(w.set_focus());
    ASSERT_TRUE(wait_for_page(w, "window.got.some(e => e.event === 'pixmora://focus' && e.payload.focused === true)"));
    EXPECT_EQ(eval_ok(w, "return window.got.find(e => e.event === 'pixmora://focus').target;"), "editor");
    ASSERT_TRUE(other.destroy());
}

TEST(Bridge, SaveDialogAnswersWithTheChosenPathWithoutBlockingTheLoop) {
    auto w = editor();
    ASSERT_TRUE(w.set_focus());
    std::string dir = std::string(std::getenv("PIXMORA_TEST_WORK") ? std::getenv("PIXMORA_TEST_WORK") : "/tmp");
    // The save call is deliberately not awaited: it is answered only when the dialog closes, and
    // awaiting it would hold up this evaluation with nobody there to press a key. Its reply lands
    // in window.saved, where undefined means that no answer has come yet.
    eval_ok(w, std::string(post_json) + R"(
      window.saved = undefined;
      call('plugin:dialog|save', { defaultPath: ')" + dir + R"(/Bild.png',
                                   filters: [{ name: 'PNG', extensions: ['png'] }] }).then(r => window.saved = r);
      return true;)");
    // While the dialog is open the page and the loop keep answering.
    ASSERT_TRUE(eventually([] { return shown_file_dialog().has_value(); })) << "the save dialog did not show";
    EXPECT_EQ(eval_ok(w, "return window.saved === undefined;"), true);
    // The key press is repeated until the page has its answer, as a dialog that has just appeared
    // may not take keys yet. Using eval keeps an attempt that fails in between from counting as a
    // test failure.
    ASSERT_TRUE(send_until([] { (void)send_to_file_dialog("key --clearmodifiers Return"); },
                           [&] { return eval(w, "return window.saved !== undefined;") == json(true); }))
        << "the save dialog gave no answer";
    auto saved = eval_ok(w, "return window.saved;");
    EXPECT_EQ(saved["status"], 200);
    EXPECT_EQ(saved["body"], dir + "/Bild.png");
}

TEST(Bridge, ASaveDialogAnswerThatIsNotUtf8IsLeftOut) {
    auto w = editor();
    ASSERT_TRUE(w.set_focus());
    std::string dir = std::string(std::getenv("PIXMORA_TEST_WORK") ? std::getenv("PIXMORA_TEST_WORK") : "/tmp");
    // With the file name encoding that main sets, "ä" becomes the single byte E4. In UTF-8 that
    // byte opens a three-byte sequence, and the "u" after it cannot continue one, so the chosen
    // path is not valid UTF-8.
    eval_ok(w, std::string(post_json) + R"(
      window.saved = undefined;
      call('plugin:dialog|save', { defaultPath: ')" + dir + R"(/Bäume.png' }).then(r => window.saved = r);
      return true;)");
    ASSERT_TRUE(eventually([] { return shown_file_dialog().has_value(); })) << "the save dialog did not show";
    ASSERT_TRUE(send_until([] { (void)send_to_file_dialog("key --clearmodifiers Return"); },
                           [&] { return eval(w, "return window.saved !== undefined;") == json(true); }))
        << "the save dialog gave no answer";
    // The process lives on and the page learns that no file was chosen.
    auto saved = eval_ok(w, "return window.saved;");
    EXPECT_EQ(saved["status"], 200);
    // The reply still has status 200 with a null body. window.saved then holds the reply object
    // and not undefined, which is how the wait above could end.
    EXPECT_EQ(saved["body"], nullptr);
}

TEST(Bridge, AnInlineScriptWithTheTextOfTheLabelScriptDoesNotRun) {
    // The label script is put in by the web view itself; the policy must not let a page script of
    // the same text (with another label) run in its place.
    auto w = editor();
    auto result = eval_ok(w, R"(
      const s = document.createElement('script');
      s.textContent = 'window.__PIXMORA__ = Object.freeze({ label: "" });';
      document.head.appendChild(s);
      await new Promise(r => setTimeout(r, 100));
      return { label: window.__PIXMORA__.label };)");
    EXPECT_EQ(result["label"], "editor");
}

// Resident memory of this process alone; the web process is separate and not counted. A line such
// as "VmRSS:  123456 kB" gives 123456, since stol skips the leading blanks and stops at the unit.
// Returns 0 if there is no such line.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

TEST(Bridge, RequestBodiesAreReleasedAfterEveryCall) {
    auto w = editor();
    // 4 MB bodies to a command that answers at once, to one that is unknown (404) and to a plugin
    // command the window may not call (403): none may keep its body.
    const char* send = R"(
      const body = new Uint8Array(4 << 20);
      for (let i = 0; i < body.length; i += 4096) body[i] = i & 255;
      for (let i = 0; i < ROUNDS; ++i)
        for (const name of ['probe', 'no_such_command', 'plugin:dialog|open'])
          await fetch('/ipc/' + encodeURIComponent(name), { method: 'POST',
            headers: { 'Content-Type': 'application/octet-stream' }, body });
      return true;)";
    // Replaces the six letters of ROUNDS in a copy of the script. The assertion leaves only this
    // lambda, so after a failed run the test carries on with the failure recorded.
    auto run = [&](int rounds) {
        std::string script = send;
        script.replace(script.find("ROUNDS"), 6, std::to_string(rounds));
        auto r = eval_in_page(w, script, 180s);
        ASSERT_TRUE(r.has_value()) << r.error();
    };
    // Fifteen calls to warm up, so that buffers and caches which grow once and stay are part of
    // the baseline.
    run(5);
    long before = resident_kib();
    // Thirty rounds of three commands. If just one of the three kept its bodies, that alone would
    // add 30 × 4 = 120 MB and exceed the 100 MB limit below.
    run(30);
    long after = resident_kib();
    // 90 bodies of 4 MB: a leak of each would add 360 MB.
    EXPECT_LT(after - before, 100 * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST(Bridge, ARestartWhoseNewInstanceFailsKeepsThisOneRunning) {
    // The new instance is this program again; told so by its environment, it ends at once.
    auto restarted = [] {
        // Set only while restart() runs, so that the started process inherits it and main there
        // returns 3 at once. It goes out of scope before the rest of the test.
        ScopedEnv child("BRIDGE_TEST_RESTART_CHILD", "1");
        return g_app->restart();
    }();
    ASSERT_FALSE(restarted.has_value());
    EXPECT_FALSE(restarted.error().empty());
    // Still the single instance, and still working.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    // Asks the session bus whether the application's name still has an owner, which shows that the
    // failed restart did not give it up for good.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", pixmora_lib::app_identifier),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_TRUE(reply);
    // GLib writes a gboolean, which has the size of an int; a C++ bool would be too small for it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    g_object_unref(bus);
    EXPECT_TRUE(owned);
    auto w = editor();
    EXPECT_EQ(eval_ok(w, "return window.__PIXMORA__.label;"), "editor");
}

// The web process all pages share, a child of this process.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    // The file lists the children of one thread. The process id is also the id of the main thread,
    // so these are the children started from there.
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid; children >> pid;) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux cuts process names to 15 characters, so "WebKitWebProcess" reads as
        // "WebKitWebProces" and no longer contains "WebProcess"; hence the second pattern. A
        // process that has gone in the meantime gives an empty name and is skipped.
        if (name.find("WebProcess") != std::string::npos || name.find("WebKitWebProces") != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

TEST(Bridge, AKilledWebProcessLeavesNoDeadWindow) {
    auto shown = editor();
    auto hidden = open("hidden-page", "index.html", false);
    {
        std::lock_guard lock(g_mutex);
        // Drops anything recorded earlier, so that the list compared below comes from this kill
        // alone.
        g_process_ends.clear();
    }
    auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    for (pid_t pid : processes)
        ::kill(pid, SIGKILL);
    // Both windows hear of it.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(g_mutex);
            if (g_process_ends.size() >= 2)
                break;
        }
        std::this_thread::sleep_for(50ms);
    }
    {
        std::lock_guard lock(g_mutex);
        // The order in which the windows are told is not fixed, so the labels are sorted first.
        // The comparison is exact: a third open window or a second notice for the same one would
        // fail it.
        std::sort(g_process_ends.begin(), g_process_ends.end());
        EXPECT_EQ(g_process_ends, (std::vector<std::string>{"editor", "hidden-page"}));
    }
    // Both pages come back at once, working: the hidden one too, since a window waits hidden for
    // its page to be ready before it shows, and would otherwise wait for good.
    EXPECT_TRUE(wait_for_page(shown, "window.__PIXMORA__ && window.__PIXMORA__.label === 'editor' && "
                                "document.readyState === 'complete'"));
    // The round trip through echo shows that the bridge works for the reloaded page, not merely
    // that its markup is back.
    EXPECT_EQ(eval_ok(shown, std::string(post_json) + "return (await call('echo', { n: 1 })).body.args.n;"), 1);
    EXPECT_TRUE(wait_for_page(hidden, "window.__PIXMORA__ && window.__PIXMORA__.label === 'hidden-page' && "
                                 "document.readyState === 'complete'"));
    ASSERT_TRUE(hidden.show());
    EXPECT_EQ(eval_ok(hidden, std::string(post_json) + "return (await call('echo', { n: 2 })).body.args.n;"), 2);
    ASSERT_TRUE(hidden.destroy());
    // A window built afterwards (from a fresh view, the warm one died too) works as well.
    auto later = open("after-crash");
    EXPECT_EQ(eval_ok(later, "return window.__PIXMORA__.label;"), "after-crash");
    ASSERT_TRUE(later.destroy());
}

int main(int argc, char** argv) {
    // Comes before anything else so that the process started by the restart test ends without
    // running the tests again or building the program. Any run with this variable set does nothing
    // but return 3.
    if (std::getenv("BRIDGE_TEST_RESTART_CHILD"))
        return 3;
    testing::InitGoogleTest(&argc, argv);
    framework::Builder builder;
    builder.plugin(framework::log_plugin(framework::log::Level::Info));
    builder.invoke_handler(handle_command);
    // Every window's events pass through here, but only the end of a web process is kept, with the
    // label of the window that was told.
    builder.on_window_event([](framework::Window& w, framework::WindowEvent& e) {
        if (e.kind == framework::WindowEvent::Kind::WebProcessTerminated) {
            std::lock_guard lock(g_mutex);
            g_process_ends.push_back(w.label());
        }
    });
    // Names typed into the save dialog become Latin-1 bytes on disk, so an answer can be a name
    // that is not UTF-8.
    setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
    return run_tests_in(builder.build(pixmora_lib::build_context(pixmora_lib::embedded_assets)), g_app,
                        {.on_run = [](framework::App& app, framework::RunEvent& event) {
                            if (event.kind == framework::RunEvent::Kind::ExitRequested) {
                                // The lock covers only the push and is released before
                                // keep_running is called, which stops the loop from ending when
                                // the last window closes. The tests that follow
                                // ClosingTheLastWindowAsksToExitWithoutACode depend on that.
                                std::lock_guard lock(g_mutex);
                                g_exit_requests.push_back(event.exit_code);
                            }
                            keep_running(app, event);
                        }});
}
