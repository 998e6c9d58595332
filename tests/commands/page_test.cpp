// The command table on a real display: pages in real web views call each command through the
// wrappers the views use, and the test reads back the clipboard, the files and the windows.

#include "commands.h"
#include "capture/x11.h"
#include "lib.h"
#include "framework/app.h"
#include "framework/main_thread.h"
#include "framework/shortcuts.h"
#include "imaging/codec.h"
#include "transfer_png.h"

#include "../support/command_output.h"
#include "../support/eventually.h"
#include "../support/in_program.h"
#include "../support/main_loop_tick.h"
#include "../support/page_eval.h"
#include "../support/scoped_env.h"
#include "../support/send_until.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>
// After gtest: Xlib, which GDK's X11 header brings, defines None.
#include "../support/file_dialogs.h"
#include <nlohmann/json.hpp>

#include <gdk/gdkx.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <unistd.h>

namespace commands_test {
extern const framework::AssetTable bridge_assets;
}

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

framework::App* g_app = nullptr;
std::filesystem::path g_home;

json eval_ok(const framework::Window& window, const std::string& body, std::chrono::seconds timeout = 60s) {
    auto r = eval_in_page(window, body, timeout);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
}

framework::Window open(const std::string& label, std::optional<capture::Rect> frame = std::nullopt) {
    std::optional<framework::Window> w = g_app->get_window(label);
    if (!w) {
        framework::WindowOptions options;
        options.label = label;
        options.width = 400;
        options.height = 300;
        if (frame) {
            // Hidden until its page says it is ready, as an overlay window is.
            options.x = frame->x;
            options.y = frame->y;
            options.width = frame->width;
            options.height = frame->height;
            options.visible = false;
            options.decorations = false;
        }
        auto built = g_app->build_window(options);
        if (!built)
            throw std::runtime_error(built.error());
        w = *built;
    }
    EXPECT_TRUE(wait_for_page(*w, "document.documentElement.dataset.ready === 'true'"));
    return *w;
}

std::shared_ptr<shots::Shots> shots_state() { return g_app->state<shots::Shots>(); }
std::shared_ptr<settings::Store> store_state() { return g_app->state<settings::Store>(); }

imaging::ImagePtr pattern_image(std::uint32_t width, std::uint32_t height) {
    auto image = std::make_shared<imaging::Image>();
    image->width = width;
    image->height = height;
    image->pixels.resize(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
        std::size_t p = i / 4;
        image->pixels[i] = static_cast<std::uint8_t>(p * 7);
        image->pixels[i + 1] = static_cast<std::uint8_t>((p / width) * 3);
        image->pixels[i + 2] = static_cast<std::uint8_t>(p >> 9);
        image->pixels[i + 3] = 255;
    }
    return image;
}

std::vector<std::uint8_t> png_of(const imaging::Image& image) {
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
    EXPECT_TRUE(png.has_value());
    return png ? *png : std::vector<std::uint8_t>{};
}

// Stores a PNG as the current shot, as a delivered capture is.
shots::ShotInfo current_shot(std::uint32_t width, std::uint32_t height, double scale = 2) {
    auto image = pattern_image(width, height);
    auto info = shots_state()->insert(png_of(*image), image, "image/png", scale);
    shots_state()->make_current(info.id);
    return info;
}

// The page's bytes for a PNG, as a literal the page's script decodes.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string out = text;
    g_free(text);
    return out;
}

const char* page_helpers = R"(
  const bytesOf = b64 => Uint8Array.from(atob(b64), c => c.charCodeAt(0));
  const hex = async b => [...new Uint8Array(await crypto.subtle.digest('SHA-256', b))]
                           .map(x => x.toString(16).padStart(2, '0')).join('');
  const outcome = async p => { try { return { ok: (await p) ?? null }; } catch (e) { return { error: String(e) }; } };
)";

std::vector<std::uint8_t> clipboard_bytes(const std::string& type) {
    std::string out = output_of("xclip -selection clipboard -t " + type + " -o 2>/dev/null");
    return {out.begin(), out.end()};
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256(const std::vector<std::uint8_t>& bytes) {
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes.data(), bytes.size());
    std::string out = hex;
    g_free(hex);
    return out;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

} // namespace

// Every command of the table once, through the wrapper that the views call, with its reply.
TEST(Commands, EveryCommandThroughItsWrapper) {
    auto editor = open("editor");
    auto shot = current_shot(4, 3, 2);
    std::string png = base64(png_of(*pattern_image(40, 30)));
    std::string settings = *settings::to_compact_text(store_state()->get());

    struct Row {
        std::string command;
        std::string call;  // an expression awaited in the page
        json expected;     // {"ok": reply} or {"error": text}
    };
    const std::string info = shots::to_json(shot);
    const std::vector<Row> rows = {
        {"current_shot", "NativeBridge.currentShot()", {{"ok", json::parse(info)}}},
        {"shot_png", "NativeBridge.shotPng(" + std::to_string(shot.id) + ").then(b => b.type)", {{"ok", "image/png"}}},
        {"shot_preview", "NativeBridge.shotPreview(" + std::to_string(shot.id) + ", 16, 16).then(b => b.type)",
         {{"ok", "image/png"}}},
        {"shot_info", "bridgeIpc.invoke('shot_info', { id: " + std::to_string(shot.id) + " })", {{"ok", json::parse(info)}}},
        {"pin_shot", "NativeBridge.pinShot()", {{"ok", nullptr}}},
        {"pin_image", "NativeBridge.pinImage(bytesOf('" + png + "'), 2)", {{"ok", nullptr}}},
        {"export_shot", "NativeBridge.exportShot(" + std::to_string(shot.id) + ", { kind: 'copy' })", {{"ok", nullptr}}},
        {"export_image", "NativeBridge.exportImage(bytesOf('" + png + "'), 1, { kind: 'copy' })", {{"ok", nullptr}}},
        {"copy_text", "NativeBridge.copyText('Grüße')", {{"ok", nullptr}}},
        {"overlay_info", "NativeBridge.overlayInfo()", {{"ok", nullptr}}},
        {"overlay_ready", "NativeBridge.overlayReady()", {{"ok", nullptr}}},
        {"overlay_finish", "NativeBridge.overlayFinish({ kind: 'cancel' })", {{"ok", nullptr}}},
        {"get_settings", "NativeBridge.getSettings()", {{"ok", json::parse(settings)}}},
        {"set_settings", "NativeBridge.setSettings(" + settings + ")", {{"ok", json::array()}}},
        {"suspend_hotkeys", "NativeBridge.suspendHotkeys()", {{"ok", nullptr}}},
        {"resume_hotkeys", "NativeBridge.resumeHotkeys()", {{"ok", json::array()}}},
        {"run_action", "NativeBridge.runAction('nothing')", {{"error", "Unbekannte Aktion nothing"}}},
        {"open_images", "NativeBridge.openImages([])", {{"error", "Keine Datei"}}},
        {"edit_current", "NativeBridge.editCurrent()", {{"ok", nullptr}}},
        {"close_window", "NativeBridge.closeWindow()", {{"ok", nullptr}}},
        {"screen_access", "NativeBridge.screenAccess()", {{"ok", "granted"}}},
        {"open_screen_access_settings", "NativeBridge.openScreenAccessSettings()", {{"ok", nullptr}}},
        {"recognize_text", "NativeBridge.recognizeText(new Uint8Array([1, 2, 3]))",
         {{"error", "Datei ist kein lesbares Bild"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        auto w = open("editor");
        EXPECT_EQ(eval_ok(w, std::string(page_helpers) + "return await outcome(" + row.call + ");"), row.expected);
    }
    // What the calls left behind.
    EXPECT_EQ(clipboard_bytes("UTF8_STRING"), (std::vector<std::uint8_t>{'G', 'r', 0xC3, 0xBC, 0xC3, 0x9F, 'e'}));
    auto pins = g_app->window_labels();
    EXPECT_TRUE(std::any_of(pins.begin(), pins.end(), [](const std::string& l) { return l.starts_with("pin-"); }));
    // close_window from the editor hides it; edit_current showed it before.
    EXPECT_EQ(editor.is_visible(), framework::Result<bool>(false));
    (void)editor.show();
}

TEST(Commands, ChooseSaveFolderAnswersWithoutHoldingTheLoop) {
    auto w = open("editor");
    // Started, not awaited: the dialog stays open while the page goes on.
    eval_ok(w, "window.folder = undefined; NativeBridge.chooseSaveFolder().then(f => window.folder = f ?? 'null'); return 1;");
    const std::string title = "Ordner für Bildschirmfotos";
    ASSERT_TRUE(eventually([&] { return shown_file_dialog(title).has_value(); }, 60s)) << "the folder dialog did not show";
    EXPECT_EQ(eval_ok(w, "return window.folder === undefined;"), true);
    ASSERT_TRUE(send_until([&] { (void)send_to_file_dialog("key Escape", title); },
                           [&] { return eval_ok(w, "return window.folder !== undefined;") == true; }))
        << "the folder dialog gave no answer";
    EXPECT_EQ(eval_ok(w, "return window.folder;"), "null");
}

TEST(Commands, UnknownNamesAndArgumentErrors) {
    auto w = open("editor");
    struct Case {
        std::string call;
        std::string error; // the whole text, or its start when it ends in "…"
    };
    const std::vector<Case> cases = {
        {"bridgeIpc.invoke('Shot_png', { id: 1 })", "Command Shot_png not found"},
        {"bridgeIpc.invoke('shot_png ', { id: 1 })", "Command shot_png  not found"},
        {"bridgeIpc.invoke('run_action', {})",
         "invalid args `id` for command `run_action`: command run_action missing required key id"},
        {"bridgeIpc.invoke('shot_png', { id: -1 })", "invalid args `id` for command `shot_png`: invalid value…"},
        {"bridgeIpc.invoke('shot_png', { id: 4294967296 })", "invalid args `id` for command `shot_png`: invalid value…"},
        {"bridgeIpc.invoke('shot_png', { id: 1.5 })", "invalid args `id` for command `shot_png`: invalid type…"},
        {"bridgeIpc.invoke('shot_png', { id: '7' })", "invalid args `id` for command `shot_png`: invalid type…"},
        {"bridgeIpc.invoke('shot_png', { id: null })", "invalid args `id` for command `shot_png`: invalid type: null…"},
        {"bridgeIpc.invoke('shot_png', { id: 4000000000 })", "Bild 4000000000 ist nicht mehr vorhanden"},
        {"bridgeIpc.invokeRaw('set_settings', new Uint8Array([1]), {})",
         "invalid args `settings` for command `set_settings`: command set_settings expected a value for key "
         "settings but the IPC call used a bytes payload"},
        {"bridgeIpc.invoke('export_shot', { id: 1, target: { kind: 'Save' } })",
         "invalid args `target` for command `export_shot`: unknown variant `Save`…"},
        {"bridgeIpc.invoke('overlay_finish', { selection: { kind: 'drag' } })",
         "invalid args `selection` for command `overlay_finish`: unknown variant `drag`…"},
        {"bridgeIpc.invoke('export_image', { scale: 1 })", "Bilddaten fehlen"},
        {"fetch('/ipc/export_image', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' },"
         " body: new Uint8Array([1]) }).then(async r => { if (!r.ok) throw JSON.parse(await r.text()); })",
         "Parameter fehlen"},
        {"fetch('/ipc/pin_image', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream',"
         " 'x-params': '%7B%22scale%22%3A' }, body: new Uint8Array([1]) })"
         ".then(async r => { if (!r.ok) throw JSON.parse(await r.text()); })",
         "…at line 1 column 9"},
        {"bridgeIpc.invokeRaw('export_image', new Uint8Array([1]), { scale: 1, target: { kind: 'copy' } })",
         "Datei ist kein lesbares Bild"},
        {"bridgeIpc.invoke('export_image', { scale: 1, target: { kind: 'copy' } }).catch(e => { throw e; })",
         "Bilddaten fehlen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        auto r = eval_ok(w, std::string(page_helpers) + "return await outcome(" + c.call + ");");
        ASSERT_TRUE(r.contains("error")) << r.dump();
        std::string got = r["error"];
        if (c.error.ends_with("…"))
            EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
        else if (c.error.starts_with("…"))
            EXPECT_TRUE(got.ends_with(c.error.substr(3))) << got;
        else
            EXPECT_EQ(got, c.error);
    }
    // Keys a command does not declare are read over; a command without arguments reads nothing.
    auto lenient = eval_ok(w, std::string(page_helpers) + R"(return [
        await outcome(bridgeIpc.invoke('run_action', { id: 'x', extra: [1, { a: 2 }] })),
        await outcome(bridgeIpc.invokeRaw('current_shot', new Uint8Array([9, 9]), {})),
        await outcome(fetch('/ipc/screen_access', { method: 'POST', body: 'not json' }).then(r => r.json())),
      ];)");
    EXPECT_EQ(lenient[0]["error"], "Unbekannte Aktion x");
    EXPECT_TRUE(lenient[1].contains("ok"));
    EXPECT_EQ(lenient[2]["ok"], "granted");
}

TEST(Commands, ShotPngOfA4kShotArrivesByteIdentical) {
    auto w = open("editor");
    auto image = pattern_image(3840, 2160);
    auto png = png_of(*image);
    auto info = shots_state()->insert(png, image, "image/png", 1);
    auto r = eval_ok(w, std::string(page_helpers) + "const b = await NativeBridge.shotPng(" + std::to_string(info.id) +
                            "); return { size: b.size, hash: await hex(await b.arrayBuffer()) };");
    EXPECT_EQ(r["size"], png.size());
    EXPECT_EQ(r["hash"], sha256(png));
    shots_state()->remove(info.id);
    auto gone = eval_ok(w, std::string(page_helpers) + "return await outcome(NativeBridge.shotPng(" +
                               std::to_string(info.id) + "));");
    EXPECT_EQ(gone["error"], "Bild " + std::to_string(info.id) + " ist nicht mehr vorhanden");
}

// A page fetching a 4K shot again and again, while the main thread asks the store about it as it
// does on every move of the loupe: the main thread never waits a frame for the store. What it
// waits within those calls (off a processor and not ready for one) is the store's lock alone; a
// machine loaded by other work only makes them run later.
TEST(Commands, FetchingA4kShotInALoopNeverHoldsUpTheMainLoop) {
    auto w = open("editor");
    auto image = pattern_image(3840, 2160);
    // Stored as the overlay stores its frozen displays: made for speed, so large.
    auto png = transfer_png::encode(*image);
    ASSERT_TRUE(png.has_value());
    const std::size_t size = png->size();
    auto info = shots_state()->insert(std::move(*png), image, "image/png", 1);

    struct Asking {
        std::shared_ptr<shots::Shots> shots;
        std::uint32_t id = 0;
        guint source = 0;
        int schedstat = -1;
        gint64 longest_wait_us = 0;
    };
    auto asking = std::make_shared<Asking>(Asking{shots_state(), info.id});
    ASSERT_TRUE(framework::run_on_main_and_wait([asking] {
        asking->schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        asking->source = g_timeout_add(1, [](gpointer data) -> gboolean {
            auto& a = *static_cast<Asking*>(data);
            gint64 start = g_get_monotonic_time();
            gint64 busy = thread_busy_us(a.schedstat);
            (void)a.shots->info(a.id);
            gint64 waited = (g_get_monotonic_time() - start) - (thread_busy_us(a.schedstat) - busy);
            a.longest_wait_us = std::max(a.longest_wait_us, waited);
            return G_SOURCE_CONTINUE;
        }, asking.get());
    }));
    MainLoopTick tick;
    // Two in flight at a time, as the editor and a thumbnail of the same shot ask.
    auto fetched = eval_ok(w, std::string(page_helpers) + "let total = 0;"
                                  "for (let i = 0; i < 15; ++i) {"
                                  "  const both = await Promise.all([NativeBridge.shotPng(" + std::to_string(info.id) +
                                  "), NativeBridge.shotPng(" + std::to_string(info.id) + ")]);"
                                  "  total += both[0].size + both[1].size;"
                                  "}"
                                  "return total;", 600s);
    auto gaps = tick.gaps();
    ASSERT_TRUE(framework::run_on_main_and_wait([asking] {
        g_source_remove(asking->source);
        ::close(asking->schedstat);
    }));
    shots_state()->remove(info.id);
    EXPECT_EQ(fetched, 30 * size);
    const double store_wait_ms = double(asking->longest_wait_us) / 1000.0;
    std::printf("[ figure ] 30 fetches of a %.1f MB shot: main loop's largest gap %.1f ms, waited %.1f ms, "
                "for the store %.1f ms\n",
                double(size) / 1e6, gaps.largest_ms, gaps.waited_ms, store_wait_ms);
    EXPECT_LE(store_wait_ms, frame_ms) << "the main thread waited " << store_wait_ms << " ms for the store";
}

TEST(Commands, ExportImageToEachTarget) {
    auto w = open("editor");
    // Few colours: saved as PNG, so the file decodes to the very pixels.
    auto image = std::make_shared<imaging::Image>(*pattern_image(64, 48));
    for (std::size_t i = 0; i < image->pixels.size(); ++i)
        if (i % 4 != 3)
            image->pixels[i] = (i / 4 % 64) < 32 ? 40 : 200;
    auto png = png_of(*image);
    auto folder = g_home / "Bilder";
    auto settings = store_state()->get();
    settings.custom_save_folder = folder;
    ASSERT_TRUE(store_state()->set(settings));
    std::string send = std::string(page_helpers) + "const png = bytesOf('" + base64(png) + "');";

    // Copy: the posted bytes on the clipboard as they are.
    auto copied = eval_ok(w, send + "return await outcome(NativeBridge.exportImage(png, 1, { kind: 'copy' }));");
    EXPECT_EQ(copied, json({{"ok", nullptr}}));
    EXPECT_EQ(clipboard_bytes("image/png"), png);

    // Save: a new file in the save folder, decoded back to the same pixels.
    auto saved = eval_ok(w, send + "return await outcome(NativeBridge.exportImage(png, 1, { kind: 'save' }));");
    ASSERT_TRUE(saved["ok"].is_string()) << saved.dump();
    std::filesystem::path path = saved["ok"].get<std::string>();
    EXPECT_EQ(path.parent_path(), folder);
    auto back = imaging::codec::decode(file_bytes(path));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->pixels, image->pixels);

    // Save as: only an absolute path, answered exactly as sent; a file there is replaced.
    auto target = (folder / "genannt ä.png").string();
    std::ofstream(target) << "old";
    auto as = eval_ok(w, send + "return await outcome(NativeBridge.exportImage(png, 1, { kind: 'saveAs', path: " +
                             json(target).dump() + " }));");
    EXPECT_EQ(as, json({{"ok", target}}));
    auto replaced = imaging::codec::decode(file_bytes(target));
    ASSERT_TRUE(replaced);
    EXPECT_EQ((*replaced)->pixels, image->pixels);
    auto relative = eval_ok(w, send + "return await outcome(NativeBridge.exportImage(png, 1, "
                                      "{ kind: 'saveAs', path: 'relativ.png' }));");
    EXPECT_TRUE(relative.contains("error")) << relative.dump();
    EXPECT_FALSE(std::filesystem::exists("relativ.png"));

    // Bytes that are no image reach neither the clipboard nor a file.
    auto junk = eval_ok(w, std::string(page_helpers) +
                               "return await outcome(NativeBridge.exportImage(new Uint8Array([137, 80, 78, 71]), 1, "
                               "{ kind: 'copy' }));");
    EXPECT_EQ(junk["error"], "Datei ist kein lesbares Bild");
    EXPECT_EQ(clipboard_bytes("image/png"), png);
}

// A save folder named in another encoding (user-dirs.dirs allows it): the save succeeds and its
// reply leaves the path out, as JSON text cannot carry it.
TEST(Commands, SaveIntoAFolderThatIsNotUtf8SucceedsWithoutThePath) {
    auto w = open("editor");
    auto png = png_of(*pattern_image(8, 6));
    auto folder = g_home / "Bilder-\xE4";
    std::filesystem::create_directories(folder);
    const char* config = std::getenv("XDG_CONFIG_HOME");
    auto dirs = (config && *config == '/' ? std::filesystem::path(config) : g_home / ".config") / "user-dirs.dirs";
    std::filesystem::create_directories(dirs.parent_path());
    std::string kept;
    if (std::ifstream in(dirs); in)
        kept.assign(std::istreambuf_iterator<char>(in), {});
    std::ofstream(dirs) << "XDG_DESKTOP_DIR=\"$HOME/Bilder-\xE4\"\n";
    auto settings = store_state()->get();
    auto before = settings.custom_save_folder;
    settings.custom_save_folder.reset();
    ASSERT_TRUE(store_state()->set(settings));
    auto saved = eval_ok(w, std::string(page_helpers) + "const png = bytesOf('" + base64(png) +
                                "'); return await outcome(NativeBridge.exportImage(png, 1, { kind: 'save' }));");
    EXPECT_EQ(saved, json({{"ok", nullptr}}));
    std::size_t files = 0;
    if (std::filesystem::is_directory(folder))
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
            ++files;
    EXPECT_EQ(files, 1u);
    std::ofstream(dirs) << kept;
    settings.custom_save_folder = before;
    ASSERT_TRUE(store_state()->set(settings));
}

TEST(Commands, ExportShotSavesTheStoredImage) {
    auto w = open("editor");
    auto shot = current_shot(30, 20, 1);
    auto as = (g_home / "shot.jpg").string();
    auto r = eval_ok(w, std::string(page_helpers) + "return await outcome(NativeBridge.exportShot(" +
                            std::to_string(shot.id) + ", ['saveAs', " + json(as).dump() + "]));");
    EXPECT_EQ(r, json({{"ok", as}}));
    auto bytes = file_bytes(as);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF); // JPEG for ".jpg"
    EXPECT_EQ(bytes[1], 0xD8);
    auto newer = current_shot(2, 2, 1);
    auto gone = eval_ok(w, std::string(page_helpers) + "return await outcome(NativeBridge.exportShot(" +
                               std::to_string(shot.id) + ", { kind: 'copy' }));");
    EXPECT_EQ(gone["error"], "Bild ist nicht mehr vorhanden");
    (void)newer;
}

TEST(Commands, PinImageOpensAWindowCentredOnThePointer) {
    auto w = open("editor");
    ASSERT_EQ(std::system("xdotool mousemove 1000 500"), 0);
    std::string png = base64(png_of(*pattern_image(400, 300)));
    auto before = shots_state()->current();
    auto r = eval_ok(w, std::string(page_helpers) + "return await outcome(NativeBridge.pinImage(bytesOf('" + png +
                            "'), 2));");
    EXPECT_EQ(r, json({{"ok", nullptr}}));
    std::optional<framework::Window> pin;
    for (const auto& label : g_app->window_labels())
        if (label.starts_with("pin-") && shots_state()->info(std::stoul(label.substr(4))) &&
            shots_state()->info(std::stoul(label.substr(4)))->width == 400)
            pin = g_app->get_window(label);
    ASSERT_TRUE(pin);
    EXPECT_EQ(shots_state()->current(), before); // not made current
    ASSERT_TRUE(eventually([&] {
        auto pos = pin->outer_position();
        return pos && pos->x == 900 && pos->y == 425;
    })) << pin->outer_position()->x << "," << pin->outer_position()->y;
    auto size = pin->inner_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 200);
    EXPECT_EQ(size->height, 150);
    // Its own page finds its shot from the label.
    auto own = eval_in_page(open(pin->label()), "return await NativeBridge.pinShot();", 10s);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ((*own)["width"], 400);
}

TEST(Commands, PinImageRemovesItsShotWhenTheWindowCannotOpen) {
    auto w = open("editor");
    // The next id's label is taken already, so the pin window cannot be built.
    auto probe = shots_state()->insert({}, pattern_image(1, 1), "image/png", 1);
    shots_state()->remove(probe.id);
    std::uint32_t next = probe.id + 1;
    auto blocker = open("pin-" + std::to_string(next));
    std::string png = base64(png_of(*pattern_image(10, 10)));
    auto r = eval_ok(w, std::string(page_helpers) + "return await outcome(NativeBridge.pinImage(bytesOf('" + png +
                            "'), 1));");
    EXPECT_TRUE(r.contains("error")) << r.dump();
    EXPECT_FALSE(shots_state()->info(next).has_value());
    (void)blocker.destroy();
}

TEST(Commands, OverlayReadyFocusesOnlyTheDisplayUnderThePointer) {
    // Two displays side by side; the pointer on the left edge of the right one, which is the right
    // edge of the left one.
    const capture::Rect left{0, 0, 960, 1080}, right{960, 0, 960, 1080};
    auto session = g_app->state<actions::Session>();
    // Real frozen shots: an overlay page that cannot load its shot ends the overlay.
    auto frozen = [](const capture::Rect& frame) {
        auto image = pattern_image(std::uint32_t(frame.width), std::uint32_t(frame.height));
        return shots_state()->insert(png_of(*image), image, "image/png", 1).id;
    };
    const std::uint32_t left_shot = frozen(left), right_shot = frozen(right);
    actions::Overlay overlay;
    overlay.mode = actions::OverlayMode::Area;
    overlay.displays = {{"overlay-1", 1, left_shot, left, 1}, {"overlay-2", 2, right_shot, right, 1}};
    session->overlay.set(overlay);
    auto one = open("overlay-1", left);
    auto two = open("overlay-2", right);
    // The overlay reads the pointer from the X server: it must stand there before the overlay asks.
    ASSERT_TRUE(send_until([] { (void)std::system("xdotool mousemove 960 500"); },
                           [] {
                               auto at = capture::x11::pointer_location();
                               return at && at->x == 960 && at->y == 500;
                           }))
        << "the pointer did not move";

    auto info = eval_ok(one, "return await NativeBridge.overlayInfo();");
    EXPECT_EQ(info["display"]["displayId"], 1);
    EXPECT_EQ(info["mode"], "area");
    EXPECT_EQ(eval_ok(two, "return await NativeBridge.overlayInfo();")["display"]["shotId"], right_shot);
    EXPECT_EQ(eval_ok(open("editor"), "return await NativeBridge.overlayInfo();"), nullptr);

    EXPECT_EQ(eval_ok(one, "await NativeBridge.overlayReady(); return 1;"), 1);
    EXPECT_EQ(eval_ok(two, "await NativeBridge.overlayReady(); return 1;"), 1);
    EXPECT_EQ(one.is_visible(), framework::Result<bool>(true));
    EXPECT_EQ(two.is_visible(), framework::Result<bool>(true));
    EXPECT_TRUE(eventually([&] { return two.is_focused() == framework::Result<bool>(true); }));
    EXPECT_EQ(one.is_focused(), framework::Result<bool>(false));

    // A window that is not one of the overlay's cannot end it.
    EXPECT_EQ(eval_ok(open("editor"), "await NativeBridge.overlayFinish({ kind: 'cancel' }); return 1;"), 1);
    EXPECT_TRUE(session->overlay.get().has_value());
    // An invalid selection is refused before anything happens.
    auto refused = eval_ok(one, std::string(page_helpers) +
                                    "return await outcome(NativeBridge.overlayFinish({ kind: 'area' }));");
    EXPECT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_TRUE(session->overlay.get().has_value());
    // Its own page ends it: the windows go, the page's with them, so its reply may never arrive.
    (void)eval_in_page(one, "NativeBridge.overlayFinish({ kind: 'cancel' }).catch(() => {}); return 1;", 10s);
    EXPECT_TRUE(eventually([&] { return !session->overlay.get().has_value(); }));
    EXPECT_TRUE(eventually([] { return !g_app->get_window("overlay-1") && !g_app->get_window("overlay-2"); }));
}

// overlay_ready asks only the main thread's own connection: while a worker waits in the capture
// connection for a server that does not answer it, the main loop keeps turning.
TEST(Commands, OverlayReadyNeverWaitsForTheCaptureConnection) {
    const capture::Rect left{0, 0, 960, 1080};
    auto image = pattern_image(960, 1080);
    auto shot = shots_state()->insert(png_of(*image), image, "image/png", 1).id;
    auto session = g_app->state<actions::Session>();
    actions::Overlay overlay;
    overlay.displays = {{"overlay-1", 1, shot, left, 1}};
    session->overlay.set(overlay);
    auto one = open("overlay-1", left);

    // Held on GDK's own connection: the server answers it and no other client.
    ASSERT_TRUE(framework::run_on_main_and_wait([] {
        gdk_x11_display_grab(gdk_display_get_default());
        gdk_display_sync(gdk_display_get_default());
    }));
    std::atomic<pid_t> worker{0};
    auto held = std::async(std::launch::async, [&] {
        worker = gettid();
        return capture::x11::pointer_location();
    });
    // Until the worker sleeps inside the call: it blocks on nothing but the capture connection.
    auto sleeping = [&] {
        if (!worker || held.wait_for(0s) == std::future_status::ready)
            return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(worker.load()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
    };
    EXPECT_TRUE(eventually(sleeping));
    MainLoopTick tick;
    ASSERT_TRUE(framework::run_on_main_and_wait([&] { (void)commands::overlay_ready(one, *g_app); }));
    auto gaps = tick.gaps();
    ASSERT_TRUE(framework::run_on_main_and_wait([] {
        gdk_x11_display_ungrab(gdk_display_get_default());
        gdk_display_flush(gdk_display_get_default());
    }));
    (void)held.get();
    std::printf("[ figure ] overlay_ready beside a held capture connection: main loop's largest gap %.1f ms\n", gaps.largest_ms);
    EXPECT_LE(gaps.waited_ms, stall_limit_ms) << "the main loop waited for " << gaps.waited_ms << " ms";

    session->overlay.set(std::nullopt);
    (void)one.destroy();
    EXPECT_TRUE(eventually([] { return !g_app->get_window("overlay-1"); }));
    shots_state()->remove(shot);
}

TEST(Commands, ARestartWhoseNewInstanceFailsRepliesItsError) {
    auto w = open("editor");
    // The new instance is this program again; told so by its environment, it ends at once.
    auto r = [&] {
        ScopedEnv child("COMMANDS_TEST_RESTART_CHILD", "1");
        return eval_ok(w, std::string(page_helpers) + "return await outcome(NativeBridge.restartApp());");
    }();
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    // This instance goes on serving.
    EXPECT_EQ(eval_ok(w, "return await NativeBridge.screenAccess();"), "granted");
}

TEST(Commands, SetSettingsStoresAndTogglesTheLoginEntry) {
    auto w = open("settings");
    auto entry = g_home / ".config" / "autostart" / (std::string(pixmora_lib::app_identifier) + ".desktop");
    auto settings = json::parse(*settings::to_compact_text(store_state()->get()));
    settings["launchAtLogin"] = true;
    settings["escSaves"] = true;
    auto r = eval_ok(w, std::string(page_helpers) + "return await outcome(NativeBridge.setSettings(" +
                            settings.dump() + "));");
    EXPECT_EQ(r, json({{"ok", json::array()}}));
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(store_state()->get().esc_saves);
    auto read = eval_ok(w, "return await NativeBridge.getSettings();");
    EXPECT_EQ(read["launchAtLogin"], true);
    // The user removed the entry: the settings say so, whatever is stored.
    std::filesystem::remove(entry);
    read = eval_ok(w, "return await NativeBridge.getSettings();");
    EXPECT_EQ(read["launchAtLogin"], false);
    settings["launchAtLogin"] = false;
    r = eval_ok(w, std::string(page_helpers) + "return await outcome(NativeBridge.setSettings(" + settings.dump() +
                       "));");
    EXPECT_EQ(r, json({{"ok", json::array()}}));
    EXPECT_FALSE(std::filesystem::exists(entry));

    // The settings file cannot be written (its temporary file's name is taken by a folder): the
    // file-system error, and nothing stored.
    auto blocked = store_state()->path();
    blocked.replace_extension("json.tmp");
    std::filesystem::create_directories(blocked);
    settings["escSaves"] = false;
    r = eval_ok(w, std::string(page_helpers) + "return await outcome(NativeBridge.setSettings(" + settings.dump() +
                       "));");
    std::filesystem::remove(blocked);
    EXPECT_TRUE(r.contains("error")) << r.dump();
    EXPECT_TRUE(store_state()->get().esc_saves);
}

// A page that sends its settings and reads them back without awaiting the write sees what it
// sent: the settings commands are carried out in the order they came.
TEST(Commands, SettingsCommandsKeepTheirOrderWhenNotAwaited) {
    auto w = open("settings");
    const std::string original = *settings::to_compact_text(store_state()->get());
    auto r = eval_ok(w, std::string(page_helpers) + "const base = " + original + R"(;
      const calls = [];
      for (let i = 0; i < 24; ++i) {
        calls.push(outcome(NativeBridge.setSettings({ ...base, escSaves: i % 2 === 0 })));
        calls.push(outcome(NativeBridge.getSettings()).then(o => o.ok ? o.ok.escSaves : o));
      }
      const answers = await Promise.all(calls);
      return answers.filter((_, i) => i % 2 === 1);)");
    ASSERT_TRUE(r.is_array()) << r.dump();
    ASSERT_EQ(r.size(), 24u);
    for (std::size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i], i % 2 == 0);
    }
    eval_ok(w, "return await NativeBridge.setSettings(" + original + ");");
}

// Hostile payloads for every command: each call is answered, the process stays up.
TEST(Commands, HostilePayloadsAreAnsweredNeverFatal) {
    auto w = open("editor");
    int rounds = std::getenv("PIXMORA_HOSTILE_ROUNDS") ? std::atoi(std::getenv("PIXMORA_HOSTILE_ROUNDS")) : 200;
    // Left out for what any call of them does to the test itself: close_window hides the editor the
    // payloads are sent from, choose_save_folder answers only once someone closes its dialog,
    // restart_app ends this process for a new instance.
    const std::set<std::string_view> left_out = {"close_window", "choose_save_folder", "restart_app"};
    json names = json::array();
    for (std::string_view name : commands::command_names())
        if (!left_out.contains(name))
            names.push_back(name);
    EXPECT_EQ(names.size() + left_out.size(), commands::command_names().size()) << "a name left out is no command";
    auto r = eval_ok(w, std::string(page_helpers) + "const names = " + names.dump() + ";" + R"(
      let seed = 12345;
      const rnd = n => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
      const atoms = ['null', 'true', '-1', '1e400', '4294967296', '1.5', '"x"', '[]', '{}', '"\\ud800"',
        '{"kind":"saveAs"}', '{"kind":"area","rect":[1,2]}', '{"scale":2,"target":{"kind":"copy"}}'];
      const keys = ['id', 'target', 'selection', 'settings', 'text', 'paths', 'scale', 'kind', 'width', 'height',
        'x', 'y'];
      const json = depth => {
        if (depth > 3 || rnd(3) === 0) return atoms[rnd(atoms.length)];
        if (rnd(2)) return '[' + Array.from({ length: rnd(4) }, () => json(depth + 1)).join(',') + ']';
        return '{' + Array.from({ length: rnd(4) }, () => JSON.stringify(keys[rnd(keys.length)]) + ':' + json(depth + 1)).join(',') + '}';
      };
      const mangle = text => {
        const cut = rnd(4) === 0 ? text.slice(0, rnd(text.length + 1)) : text;
        return rnd(5) === 0 ? cut + '}' : cut;
      };
      const png = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82,
        0, 0, 255, 255, 0, 0, 255, 255, 8, 6, 0, 0, 0]);
      const big = 'x'.repeat(1 << 20);
      let answered = 0, total = 0;
      const statuses = {};
      for (const name of names) {
        const pending = [];
        for (let i = 0; i < )" + std::to_string(rounds) + R"(; ++i) {
          const raw = rnd(2) === 0;
          let init;
          if (raw) {
            const params = [encodeURIComponent(json(0)), '%7B%22scale%22', big, '%ZZ', ''][rnd(5)];
            const body = [png, png.slice(0, rnd(png.length)), new Uint8Array(rnd(64)).map(() => rnd(256))][rnd(3)];
            init = { headers: { 'Content-Type': 'application/octet-stream', 'x-params': params }, body };
          } else {
            init = { headers: { 'Content-Type': 'application/json' }, body: mangle(json(0)) };
          }
          ++total;
          pending.push(fetch('/ipc/' + name, { method: 'POST', ...init })
            .then(r => { statuses[r.status] = (statuses[r.status] ?? 0) + 1; ++answered; return r.arrayBuffer(); })
            .catch(() => {}));
          if (pending.length >= 16) { await Promise.all(pending); pending.length = 0; }
        }
        await Promise.all(pending);
      }
      return { answered, total, statuses };)",
                     600s);
    EXPECT_EQ(r["answered"], r["total"]) << r.dump();
    EXPECT_FALSE(r["statuses"].contains("500")) << r.dump();
    // Still serving.
    EXPECT_EQ(eval_ok(w, "return await NativeBridge.screenAccess();"), "granted");
}

// Raw exports of 4 MB bodies, over and over: every body and request is released again.
TEST(Commands, RawExportsKeepResidentMemoryFlat) {
    auto w = open("editor");
    // Noise does not compress: a 1024 x 1024 image is a PNG of about 4 MB.
    auto noise = std::make_shared<imaging::Image>();
    noise->width = noise->height = 1024;
    noise->pixels.resize(std::size_t(1024) * 1024 * 4);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < noise->pixels.size(); ++i)
        noise->pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
    auto info = shots_state()->insert(png_of(*noise), noise, "image/png", 1);
    int loops = std::getenv("PIXMORA_EXPORT_LOOPS") ? std::atoi(std::getenv("PIXMORA_EXPORT_LOOPS")) : 2000;
    std::string script = "const body = new Uint8Array(await (await NativeBridge.shotPng(" + std::to_string(info.id) +
                         R"()).arrayBuffer());
      const run = async n => { for (let i = 0; i < n; ++i) await NativeBridge.exportImage(body, 1, { kind: 'copy' }); };
      )";
    // The first rounds settle the allocator's pools; the rest must not grow.
    eval_ok(w, script + "await run(200); return 1;", 600s);
    long before = resident_kib();
    eval_ok(w, script + "await run(" + std::to_string(loops) + "); return 1;", 1200s);
    long after = resident_kib();
    EXPECT_LE(after, before + before / 10) << "before " << before << " KiB, after " << after << " KiB";
}

int main(int argc, char** argv) {
    if (std::getenv("COMMANDS_TEST_RESTART_CHILD"))
        return 3;
    testing::InitGoogleTest(&argc, argv);
    const char* home = std::getenv("HOME");
    g_home = home ? home : "/tmp";
    return run_tests_in_program(
        {
            .assets = &commands_test::bridge_assets,
            // The overlay tests open overlay windows of their own; one holds the server for the main
            // thread's connection alone, and a kept view's web process drawing then stalls the loop.
            .left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome,
                         pixmora_lib::Part::OverlayViews},
        },
        g_app,
        {.before_run = [](framework::App& app) { std::filesystem::create_directories(app.config_dir()); }});
}
