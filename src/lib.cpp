#include "lib.h"

#include "actions/actions.h"
#include "capture/x11.h"
#include "clipboard/gtk.h"
#include "commands.h"
#include "context.h"
#include "hotkeys.h"
#include "menu.h"
#include "settings/settings.h"
#include "shots.h"
#include "tray.h"
#include "windows.h"

#include "framework/local_file.h"
#include "framework/log.h"
#include "framework/shortcuts.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <glib.h>
#include <pthread.h>

namespace pixmora_lib {
namespace {

constexpr std::string_view target = "pixmora_lib";

struct ContextJob {
    const framework::AssetTable* assets;
    std::optional<framework::Context> result;
};

void* assemble_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result = build_context(*job->assets);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
    }
    return nullptr;
}

// The context is assembled on a thread of its own with an 8 MiB stack, which the caller waits for.
framework::Context context_on_big_stack(const framework::AssetTable& assets) {
    ContextJob job{&assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8388608);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, assemble_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "the generated application context failed during creation\n");
        std::exit(101);
    }
    return std::move(*job.result);
}

} // namespace

std::optional<std::chrono::seconds> parse_seconds(const char* text, long least) {
    constexpr long day = 24 * 60 * 60;
    if (!text || !*text)
        return std::nullopt;
    long seconds = 0;
    auto [end, error] = std::from_chars(text, text + std::strlen(text), seconds);
    if (error != std::errc() || *end || seconds < least || seconds > day)
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

Knobs read_knobs() {
    auto knob = [](const char* name, long least) { return parse_seconds(std::getenv(name), least); };
    return Knobs{
        .page_arrival = knob("PIXMORA_PAGE_ARRIVAL_SECONDS", 1),
        .restart = knob("PIXMORA_RESTART_SECONDS", 1),
        .page_release = knob("PIXMORA_PAGE_RELEASE_SECONDS", 0),
        .overlay_release = knob("PIXMORA_OVERLAY_RELEASE_SECONDS", 1),
        .clipboard_store = knob("PIXMORA_CLIPBOARD_STORE_SECONDS", 1),
    };
}

std::optional<std::string> first_local_path(const std::vector<std::string>& urls) {
    for (const std::string& url : urls) {
        if (url.starts_with("/")) {
            if (url.find('\0') == std::string::npos)
                return url;
            continue;
        }
        if (auto path = framework::local_file_path(url))
            return path;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> pin_shot_id(std::string_view label) {
    if (!label.starts_with("pin-"))
        return std::nullopt;
    std::string_view rest = label.substr(4);
    if (rest.starts_with("+"))
        rest.remove_prefix(1);
    if (rest.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 4294967295u)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

namespace {

bool leaves_out(const Assembly& assembly, Part part) {
    return std::ranges::find(assembly.left_out, part) != assembly.left_out.end();
}

framework::Result<void> setup(framework::App& app, const Assembly& assembly, const Knobs& knobs) {
    // Tests and benchmarks shorten the quiet while after which a hidden editor, settings or
    // permission page is let go, and the one after which the overlay views let their buffers go.
    if (knobs.page_release)
        app.release_hidden_pages_after(*knobs.page_release);
    // Captures leave the program's own windows out; the capture code asks from its worker threads.
    capture::x11::set_own_window_ids([app] { return app.own_x11_window_ids(); });
    app.set_activation_policy(framework::ActivationPolicy::Accessory);

    auto store = std::make_shared<settings::Store>(settings::Store::load(
        assembly.settings_file.value_or(std::filesystem::path(app.config_dir()) / "settings.json")));
    settings::Settings current = store->get();
    settings::Hotkeys hotkeys = current.hotkeys;
    if (current.welcome_shown || leaves_out(assembly, Part::Welcome)) {
        app.manage(store);
    } else {
        current.welcome_shown = true;
        if (auto written = store->set(current); !written)
            framework::log::warn(target, "Einstellungen nicht gespeichert: " + written.error().text);
        // The welcome page reads the settings as soon as it opens.
        app.manage(store);
        if (auto shown = windows::show_welcome(app); !shown)
            return std::unexpected(shown.error());
    }
    if (!leaves_out(assembly, Part::Tray))
        if (auto created = tray::create(app, hotkeys); !created)
            return std::unexpected(created.error());
    if (!leaves_out(assembly, Part::Hotkeys))
        for (const std::string& failure : hotkeys::apply(app, hotkeys))
            framework::log::warn(target, "Kürzel nicht verfügbar: " + failure);
    // Loaded now, so that a capture only has to freeze the screens and move the windows.
    if (!leaves_out(assembly, Part::OverlayViews)) {
        actions::keep_overlay_views(app);
        if (knobs.overlay_release)
            actions::let_overlay_views_go_after(app, *knobs.overlay_release);
    }
    if (assembly.after_setup)
        return assembly.after_setup(app);
    return {};
}

} // namespace

void menu_event_handler(framework::App& app, const std::string& id) { menu::handle(app, id); }

void on_run_event(framework::App& app, framework::RunEvent& event) {
    using Kind = framework::RunEvent::Kind;
    switch (event.kind) {
    case Kind::ExitRequested:
        // Without a code the last window has gone; the program lives on in the tray.
        if (!event.exit_code)
            event.prevent_exit();
        break;
    case Kind::Open:
        // Read and decoded on a worker: the main loop never waits for a file.
        if (auto path = first_local_path(event.urls))
            actions::open_file_in_background(app, *path, std::string(target));
        break;
    case Kind::Ready:
    case Kind::Reopen:
        break;
    }
}

void on_window_event(framework::Window& window, framework::WindowEvent& event) {
    using Kind = framework::WindowEvent::Kind;
    framework::App app = window.app();
    const std::string& label = window.label();
    if (event.kind == Kind::CloseRequested) {
        if (!windows::hides_on_close(label))
            return;
        event.prevent_close();
        // The title bar's close does what the page's own close button does.
        if (auto closed = commands::close_window(window, app); !closed)
            framework::log::error(target, closed.error());
    } else if (event.kind == Kind::WebProcessTerminated) {
        // A page that is gone cannot finish its overlay; end it as cancelled so the keyboard and
        // the frozen images are given back.
        if (label.starts_with("overlay-"))
            actions::finish_overlay(app, label, actions::Selection{actions::Selection::Cancel{}});
    } else if (event.kind == Kind::Destroyed) {
        if (auto dock = windows::update_dock(app, label); !dock)
            framework::log::warn(target, dock.error());
        if (auto id = pin_shot_id(label))
            if (auto store = app.state<shots::Shots>())
                store->remove(*id);
    }
}

framework::Result<framework::App> assemble(Assembly assembly) {
    framework::Builder builder;
    // A second launch hands its files to the running instance and ends here, before the context.
    if (auto taken = builder.take_instance(app_identifier, product_name); !taken)
        return std::unexpected(taken.error());
    const Knobs knobs = read_knobs();
    framework::Context context = context_on_big_stack(*assembly.assets);
    if (knobs.page_arrival)
        context.page_arrival_wait = *knobs.page_arrival;
    if (knobs.restart)
        context.restart_wait = *knobs.restart;
    builder.menu(menu::build);
    builder.plugin(framework::log_plugin(assembly.log_level));
    builder.plugin(framework::global_shortcut_plugin());
    builder.plugin(framework::dialog_plugin());
    builder.plugin(framework::notification_plugin());
    // Last, so that it is shut down first: the clipboard goes to the manager while the log is open.
    // Tests on a loaded machine give the manager longer to take the copy.
    builder.plugin(knobs.clipboard_store ? clipboard::gtk::store_plugin(*knobs.clipboard_store)
                                         : clipboard::gtk::store_plugin());
    builder.manage(std::make_shared<shots::Shots>());
    builder.manage(std::make_shared<actions::Session>());
    builder.on_menu_event(assembly.on_menu_event ? std::move(assembly.on_menu_event)
                                                 : framework::MenuHandler(menu_event_handler));
    builder.on_window_event(on_window_event);
    builder.invoke_handler(assembly.invoke_handler ? std::move(assembly.invoke_handler)
                                                   : framework::CommandHandler(commands::command_handler));
    builder.setup([assembly = std::move(assembly), knobs](framework::App& app) { return setup(app, assembly, knobs); });
    return builder.build(std::move(context));
}

void run() {
    auto app = assemble();
    if (!app) {
        std::string message = "App konnte nicht starten: " + app.error();
        framework::log::error(target, message);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
        return;
    }
    app->run(on_run_event);
}

} // namespace pixmora_lib
