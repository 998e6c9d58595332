// The parts of the command table's glue that are the same for every row: reading the payload,
// the replies, and the threads a command runs on.

#include "commands/table.h"

#include "framework/log.h"
#include "framework/thread.h"

#include <deque>
#include <exception>
#include <mutex>

namespace commands::table {
namespace {

// Runs its tasks one at a time in the order they were submitted, on the worker pool's threads.
// The pool alone runs tasks side by side, so a later reply could overtake an earlier one.
class Lane {
public:
    void submit(framework::WorkerPool& pool, std::function<void()> task) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(task));
            if (m_draining)
                return;
            m_draining = true;
        }
        pool.submit([this] { drain(); });
    }

private:
    void drain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty()) {
                    m_draining = false;
                    return;
                }
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // A task that throws must not stop the ones queued behind it.
            try {
                task();
            } catch (const std::exception& e) {
                framework::log::error("pixmora_lib::commands", e.what());
            } catch (...) {
                framework::log::error("pixmora_lib::commands", "a settings command failed");
            }
        }
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    bool m_draining = false;
};

// Never destroyed: a pool thread may still be draining it while the process ends.
Lane& settings_lane() {
    static Lane* lane = new Lane;
    return *lane;
}

} // namespace

const JsonValue* Payload::value(std::string_view key, const std::string& prefix) {
    const std::string& name = m_call.name();
    if (m_call.is_raw()) {
        m_call.reply_error(prefix + "command " + name + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
        return nullptr;
    }
    if (!m_payload) {
        auto parsed = parse_json(m_call.json());
        if (!parsed) {
            m_call.reply_error(prefix + with_place(parsed.error(), m_call.json()));
            return nullptr;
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
    if (!value)
        m_call.reply_error(prefix + "command " + name + " missing required key " + std::string(key));
    return value;
}

void reply_value(const Invocation& call, const nlohmann::json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const std::exception& e) {
        call.reply_error(e.what());
        return;
    }
    call.reply_json(std::move(text));
}

void reply(const Invocation&, Later) {}

void reply(const Invocation& call, std::vector<std::uint8_t> bytes) { call.reply_bytes(std::move(bytes)); }

void reply(const Invocation& call, shots::SharedBytes bytes) { call.reply_bytes(std::move(bytes)); }

void reply(const Invocation& call, const std::string& text) { reply_value(call, nlohmann::json(text)); }

void reply(const Invocation& call, const std::optional<std::string>& text) {
    if (!text)
        call.reply_json("null");
    else
        reply(call, *text);
}

void reply(const Invocation& call, const std::vector<std::string>& list) { reply_value(call, nlohmann::json(list)); }

void reply(const Invocation& call, const std::optional<shots::ShotInfo>& info) {
    call.reply_json(info ? shots::to_json(*info) : "null");
}

void reply(const Invocation& call, const std::optional<actions::OverlayInfo>& info) {
    call.reply_json(info ? actions::to_json(*info) : "null");
}

void reply(const Invocation& call, const settings::Settings& settings) {
    auto text = settings::to_compact_text(settings);
    if (text)
        call.reply_json(std::move(*text));
    else
        call.reply_error(text.error());
}

void reply(const Invocation& call, const Reply<void>& result) {
    if (result)
        call.reply_json("null");
    else
        call.reply_error(result.error());
}

void run(Runs runs, const Invocation& call, std::function<void()> task) {
    switch (runs) {
    case Runs::Main:
        task();
        return;
    case Runs::Pool:
        call.app().workers().submit(std::move(task));
        return;
    case Runs::Settings:
        settings_lane().submit(call.app().workers(), std::move(task));
        return;
    case Runs::OwnThread: {
        const std::string what = "Befehl " + call.name();
        auto started =
            framework::start_detached_thread({"command", "pixmora_lib::commands", what}, std::move(task));
        if (!started)
            call.reply_error(started.error());
        return;
    }
    }
}

} // namespace commands::table
