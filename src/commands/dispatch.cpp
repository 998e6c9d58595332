#include "commands.h"

#include "capture/x11.h"
#include "clipboard/gtk.h"
#include "hotkeys.h"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

namespace commands {
namespace {

using framework::Invocation;

// The JSON text of a value; a value that cannot be written (a string that is not UTF-8) becomes an
// error reply with the writer's message.
template <class J>
void reply_value(const Invocation& call, const J& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const std::exception& e) {
        call.reply_error(e.what());
        return;
    }
    call.reply_json(std::move(text));
}

void reply_null(const Invocation& call) { call.reply_json("null"); }

void reply_text(const Invocation& call, const std::optional<std::string>& text) {
    if (!text)
        reply_null(call);
    else
        reply_value(call, nlohmann::json(*text));
}

void reply_strings(const Invocation& call, const std::vector<std::string>& list) {
    reply_value(call, nlohmann::json(list));
}

void reply_done(const Invocation& call, const Reply<void>& result) {
    if (result)
        reply_null(call);
    else
        call.reply_error(result.error());
}

// Takes a command's arguments from one invocation, answering the first failure itself.
class Arguments {
public:
    explicit Arguments(const Invocation& call) : m_call(call) {}

    // A named JSON argument, converted with the reader; none after an error reply.
    template <class Reader>
    auto get(std::string_view key, Reader reader) -> std::optional<typename decltype(reader(JsonValue{}))::value_type> {
        const std::string& name = m_call.name();
        std::string prefix = "invalid args `" + std::string(key) + "` for command `" + name + "`: ";
        if (m_call.is_raw()) {
            m_call.reply_error(prefix + "command " + name + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
            return std::nullopt;
        }
        if (!m_payload) {
            auto parsed = parse_json(m_call.json());
            if (!parsed) {
                m_call.reply_error(prefix + with_place(parsed.error(), m_call.json()));
                return std::nullopt;
            }
            m_payload = std::move(*parsed);
        }
        const JsonValue* value = nullptr;
        if (m_payload->kind == JsonValue::Kind::Object) {
            // The last of a key given twice, as a map keeps it.
            for (const JsonMember& member : m_payload->members)
                if (member.key == key)
                    value = &member.value;
        }
        if (!value) {
            m_call.reply_error(prefix + "command " + name + " missing required key " + std::string(key));
            return std::nullopt;
        }
        auto read = reader(*value);
        if (!read) {
            m_call.reply_error(prefix + read.error().message);
            return std::nullopt;
        }
        return std::move(*read);
    }

    // Managed state; an error reply names it when it has not been registered yet.
    template <class T>
    std::shared_ptr<T> state(std::string_view type_name) {
        auto value = m_call.app().state<T>();
        if (!value)
            m_call.reply_error("state " + std::string(type_name) + " is not registered for command " +
                               m_call.name());
        return value;
    }

    [[nodiscard]] const std::string& payload_text() const { return m_call.json(); }

private:
    const Invocation& m_call;
    std::optional<JsonValue> m_payload;
};

// Settings and selections have readers of their own over JSON text, which see a key given twice:
// they read the argument's own text out of the payload.
template <class T>
Read<T> read_text_of(std::string_view payload, const JsonValue& value, std::string_view expected,
                     std::expected<T, std::string> (*reader)(std::string_view)) {
    std::expected<T, std::string> read;
    if (value.kind == JsonValue::Kind::Object || value.kind == JsonValue::Kind::Array)
        read = reader(payload.substr(value.begin, value.end - value.begin));
    else
        read = std::unexpected("invalid type: " + describe(value) + ", expected " + std::string(expected));
    if (!read)
        return std::unexpected(ReadFailure{read.error(), value.end});
    return *read;
}

RequestView request_of(const Invocation& call) {
    return RequestView{call.is_raw(), &call.body(), call.header("x-params")};
}

// Work that may take long runs on the pool and answers from there; the pages await each reply,
// so the order of effects they see stays the same.
template <class F>
void in_pool(const Invocation& call, F work) {
    call.app().workers().submit([call, work = std::move(work)]() mutable { work(call); });
}

using Handler = bool (*)(Invocation&);

bool do_shot_png(Invocation& call) {
    Arguments args(call);
    auto id = args.get("id", read_u32);
    if (!id)
        return true;
    auto shots = args.state<shots::Shots>("Shots");
    if (!shots)
        return true;
    // A 4K PNG is tens of megabytes to copy.
    in_pool(call, [id = *id, shots](const Invocation& c) {
        auto bytes = shot_png(id, *shots);
        if (bytes)
            c.reply_bytes(std::move(*bytes));
        else
            c.reply_error(bytes.error());
    });
    return true;
}

bool do_shot_info(Invocation& call) {
    Arguments args(call);
    auto id = args.get("id", read_u32);
    if (!id)
        return true;
    auto shots = args.state<shots::Shots>("Shots");
    if (!shots)
        return true;
    auto info = shots->info(*id);
    call.reply_json(info ? shots::to_json(*info) : "null");
    return true;
}

bool do_current_shot(Invocation& call) {
    Arguments args(call);
    auto shots = args.state<shots::Shots>("Shots");
    if (!shots)
        return true;
    auto info = shots->current();
    call.reply_json(info ? shots::to_json(*info) : "null");
    return true;
}

bool do_pin_shot(Invocation& call) {
    Arguments args(call);
    auto shots = args.state<shots::Shots>("Shots");
    if (!shots)
        return true;
    auto info = pin_shot(call.window(), *shots);
    call.reply_json(info ? shots::to_json(*info) : "null");
    return true;
}

bool do_pin_image(Invocation& call) {
    Arguments args(call);
    auto shots = args.state<shots::Shots>("Shots");
    if (!shots)
        return true;
    in_pool(call, [shots](const Invocation& c) {
        framework::App app = c.app();
        reply_done(c, pin_image(request_of(c), app, *shots));
    });
    return true;
}

bool do_export_shot(Invocation& call) {
    Arguments args(call);
    auto id = args.get("id", read_u32);
    if (!id)
        return true;
    auto target = args.get("target", read_export_target);
    if (!target)
        return true;
    auto shots = args.state<shots::Shots>("Shots");
    if (!shots)
        return true;
    auto store = args.state<settings::Store>("Store");
    if (!store)
        return true;
    in_pool(call, [id = *id, target = std::move(*target), shots, store](const Invocation& c) {
        framework::App app = c.app();
        auto path = export_shot(id, target, app, *shots, *store);
        if (path)
            reply_text(c, *path);
        else
            c.reply_error(path.error());
    });
    return true;
}

bool do_export_image(Invocation& call) {
    Arguments args(call);
    auto store = args.state<settings::Store>("Store");
    if (!store)
        return true;
    in_pool(call, [store](const Invocation& c) {
        framework::App app = c.app();
        auto path = export_image(request_of(c), app, *store);
        if (path)
            reply_text(c, *path);
        else
            c.reply_error(path.error());
    });
    return true;
}

bool do_copy_text(Invocation& call) {
    Arguments args(call);
    auto text = args.get("text", read_string);
    if (!text)
        return true;
    in_pool(call, [text = std::move(*text)](const Invocation& c) {
        // A write the clipboard refused is not reported as done.
        if (auto copied = clipboard::gtk::write_text(text); !copied)
            c.reply_error(copied.error());
        else
            reply_null(c);
    });
    return true;
}

bool do_overlay_info(Invocation& call) {
    framework::App app = call.app();
    auto info = overlay_info(call.window(), app);
    call.reply_json(info ? actions::to_json(*info) : "null");
    return true;
}

bool do_overlay_ready(Invocation& call) {
    framework::App app = call.app();
    reply_done(call, overlay_ready(call.window(), app));
    return true;
}

bool do_overlay_finish(Invocation& call) {
    Arguments args(call);
    const std::string& payload = args.payload_text();
    auto selection = args.get("selection", [&](const JsonValue& v) {
        return read_text_of(payload, v, "internally tagged enum Selection", actions::selection_from_json);
    });
    if (!selection)
        return true;
    framework::App app = call.app();
    overlay_finish(std::move(*selection), call.window(), app);
    reply_null(call);
    return true;
}

bool do_get_settings(Invocation& call) {
    Arguments args(call);
    auto store = args.state<settings::Store>("Store");
    if (!store)
        return true;
    framework::App app = call.app();
    auto text = settings::to_compact_text(get_settings(app, *store));
    if (text)
        call.reply_json(std::move(*text));
    else
        call.reply_error(text.error());
    return true;
}

bool do_set_settings(Invocation& call) {
    Arguments args(call);
    const std::string& payload = args.payload_text();
    auto received = args.get("settings", [&](const JsonValue& v) {
        return read_text_of(payload, v, "struct Settings", settings::from_text);
    });
    if (!received)
        return true;
    auto store = args.state<settings::Store>("Store");
    if (!store)
        return true;
    // The settings file is flushed to disk before it replaces the old one.
    in_pool(call, [received = std::move(*received), store](const Invocation& c) {
        framework::App app = c.app();
        auto failures = set_settings(received, app, *store);
        if (failures)
            reply_strings(c, *failures);
        else
            c.reply_error(failures.error());
    });
    return true;
}

bool do_suspend_hotkeys(Invocation& call) {
    framework::App app = call.app();
    hotkeys::suspend(app);
    reply_null(call);
    return true;
}

bool do_resume_hotkeys(Invocation& call) {
    Arguments args(call);
    auto store = args.state<settings::Store>("Store");
    if (!store)
        return true;
    framework::App app = call.app();
    reply_strings(call, resume_hotkeys(app, *store));
    return true;
}

bool do_run_action(Invocation& call) {
    Arguments args(call);
    auto id = args.get("id", read_string);
    if (!id)
        return true;
    framework::App app = call.app();
    reply_done(call, run_action(*id, app));
    return true;
}

bool do_open_images(Invocation& call) {
    Arguments args(call);
    auto paths = args.get("paths", read_strings);
    if (!paths)
        return true;
    // Reading and decoding a dropped file of many megabytes.
    in_pool(call, [paths = std::move(*paths)](const Invocation& c) {
        framework::App app = c.app();
        reply_done(c, open_images(paths, app));
    });
    return true;
}

bool do_edit_current(Invocation& call) {
    Arguments args(call);
    auto store = args.state<settings::Store>("Store");
    if (!store)
        return true;
    framework::App app = call.app();
    reply_done(call, edit_current(app, *store));
    return true;
}

bool do_close_window(Invocation& call) {
    framework::App app = call.app();
    reply_done(call, close_window(call.window(), app));
    return true;
}

bool do_screen_access(Invocation& call) {
    // The listing may wait 10 seconds and the page asks every 1.5 seconds: a thread of its own
    // keeps these waits off the pool that exports share.
    std::thread([call] {
        bool granted = capture::x11::screen_access() || capture::x11::shareable_content().has_value();
        call.reply_json(granted ? "\"granted\"" : "\"denied\"");
    }).detach();
    return true;
}

bool do_choose_save_folder(Invocation& call) {
    framework::App app = call.app();
    choose_save_folder(app, [call](std::optional<std::string> folder) { reply_text(call, folder); });
    return true;
}

bool do_open_screen_access_settings(Invocation& call) {
    reply_done(call, open_screen_access_settings());
    return true;
}

bool do_restart_app(Invocation& call) {
    framework::App app = call.app();
    restart_app(app, [call](std::string error) { call.reply_error(std::move(error)); });
    return true;
}

bool do_recognize_text(Invocation& call) {
    in_pool(call, [](const Invocation& c) {
        framework::App app = c.app();
        reply_done(c, recognize_text(request_of(c), app));
    });
    return true;
}

constexpr std::array<std::pair<std::string_view, Handler>, 24> table{{
    {"shot_png", do_shot_png},
    {"shot_info", do_shot_info},
    {"current_shot", do_current_shot},
    {"pin_shot", do_pin_shot},
    {"pin_image", do_pin_image},
    {"export_shot", do_export_shot},
    {"export_image", do_export_image},
    {"copy_text", do_copy_text},
    {"overlay_info", do_overlay_info},
    {"overlay_ready", do_overlay_ready},
    {"overlay_finish", do_overlay_finish},
    {"get_settings", do_get_settings},
    {"set_settings", do_set_settings},
    {"suspend_hotkeys", do_suspend_hotkeys},
    {"resume_hotkeys", do_resume_hotkeys},
    {"run_action", do_run_action},
    {"open_images", do_open_images},
    {"edit_current", do_edit_current},
    {"close_window", do_close_window},
    {"screen_access", do_screen_access},
    {"choose_save_folder", do_choose_save_folder},
    {"open_screen_access_settings", do_open_screen_access_settings},
    {"restart_app", do_restart_app},
    {"recognize_text", do_recognize_text},
}};

} // namespace

bool command_handler(framework::Invocation& invocation) {
    for (const auto& [name, handler] : table)
        if (name == invocation.name())
            return handler(invocation);
    return false;
}

std::string text(const std::string& error) { return error; }
std::string text(imaging::ImageError error) { return std::string(imaging::display_text(error)); }
std::string text(const output::OutputError& error) { return output::display_text(error); }
std::string text(const files::IoError& error) { return error.text; }
std::string text(const capture::CaptureError& error) { return capture::display_text(error); }

} // namespace commands
