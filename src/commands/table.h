#pragma once

// How one row of the command table becomes a handler: the inputs a command takes (named JSON
// arguments, managed state, the calling window, the raw request), where it runs, and the reply
// made from what it returns. Only dispatch.cpp includes this.

#include "commands.h"

#include "framework/workers.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace commands::table {

using framework::Invocation;

// Where a command's function runs once its inputs are read on the main thread.
enum class Runs {
    Main,      // at once, on the main thread: quick work, or work that must be there
    Pool,      // on the worker pool: files, decoding, the clipboard
    Settings,  // on the settings lane: in the order the calls came, one at a time
    OwnThread, // on a thread of its own: long waits that must not hold a pool thread
};

// A function that answers through the invocation itself, later (a dialog, a restart).
struct Later {};

// ---- Inputs. Each reads one value on the main thread (`take`, which answers a failure itself)
// and hands it to the function (`pass`).

// Takes a command's arguments from one invocation; the payload is parsed at the first named
// argument, so a command without arguments reads nothing.
class Payload {
public:
    explicit Payload(const Invocation& call) : m_call(call) {}

    [[nodiscard]] const Invocation& call() const { return m_call; }

    // The value under the key, or none after an error reply; `prefix` starts every error text.
    const JsonValue* value(std::string_view key, const std::string& prefix);

private:
    const Invocation& m_call;
    std::optional<JsonValue> m_payload;
};

// A named JSON argument, converted with its reader (which also sees the payload's text).
template <class T>
struct Arg {
    using Held = T;
    std::string_view key;
    std::function<Read<T>(const JsonValue&, std::string_view payload)> read;

    std::optional<T> take(Payload& payload) const {
        const Invocation& call = payload.call();
        std::string prefix = "invalid args `" + std::string(key) + "` for command `" + call.name() + "`: ";
        const JsonValue* found = payload.value(key, prefix);
        if (!found)
            return std::nullopt;
        auto value = read(*found, call.json());
        if (!value) {
            call.reply_error(prefix + value.error().message);
            return std::nullopt;
        }
        return std::move(*value);
    }
    static T&& pass(T& value) { return std::move(value); }
};

template <class F>
auto arg(std::string_view key, F reader) {
    using T = typename std::invoke_result_t<F, const JsonValue&>::value_type;
    return Arg<T>{key, [reader](const JsonValue& value, std::string_view) { return reader(value); }};
}

// An argument whose own reader works on JSON text and sees a key given twice (settings,
// selections): it reads the argument's own text out of the payload.
template <class T>
Arg<T> text_arg(std::string_view key, std::string_view expected, std::expected<T, std::string> (*reader)(std::string_view)) {
    return Arg<T>{key, [expected, reader](const JsonValue& value, std::string_view payload) -> Read<T> {
                      std::expected<T, std::string> read;
                      if (value.kind == JsonValue::Kind::Object || value.kind == JsonValue::Kind::Array)
                          read = reader(payload.substr(value.begin, value.end - value.begin));
                      else
                          read = std::unexpected("invalid type: " + describe(value) + ", expected " +
                                                 std::string(expected));
                      if (!read)
                          return std::unexpected(ReadFailure{read.error(), value.end});
                      return std::move(*read);
                  }};
}

// Managed state; an error reply names it when it has not been registered yet.
template <class T>
struct State {
    using Held = std::shared_ptr<T>;
    std::string_view type_name;

    std::optional<Held> take(Payload& payload) const {
        const Invocation& call = payload.call();
        auto value = call.app().state<T>();
        if (!value) {
            call.reply_error("state " + std::string(type_name) + " is not registered for command " + call.name());
            return std::nullopt;
        }
        return value;
    }
    static T& pass(Held& value) { return *value; }
};

// The application handle.
struct AppInput {
    using Held = framework::App;
    std::optional<Held> take(Payload& payload) const { return payload.call().app(); }
    static framework::App& pass(Held& app) { return app; }
};

// The window whose page called.
struct WindowInput {
    using Held = framework::Window;
    std::optional<Held> take(Payload& payload) const { return payload.call().window(); }
    static const framework::Window& pass(Held& window) { return window; }
};

// The raw body and its "x-params" header; the invocation it points into travels with the task.
struct RequestInput {
    using Held = RequestView;
    std::optional<Held> take(Payload& payload) const {
        const Invocation& call = payload.call();
        return RequestView{call.is_raw(), &call.body(), call.header("x-params")};
    }
    static const RequestView& pass(Held& request) { return request; }
};

// The invocation itself, for a function that answers later.
struct CallInput {
    using Held = Invocation;
    std::optional<Held> take(Payload& payload) const { return payload.call(); }
    static const Invocation& pass(Held& call) { return call; }
};

inline constexpr AppInput app{};
inline constexpr WindowInput window{};
inline constexpr RequestInput request{};
inline constexpr CallInput call{};

template <class... In>
std::tuple<In...> with(In... inputs) {
    return {std::move(inputs)...};
}

// ---- Replies, by what the function returns.

// The JSON text of a value; a value that cannot be written (a string that is not UTF-8) becomes an
// error reply with the writer's message.
void reply_value(const Invocation& call, const nlohmann::json& value);
void reply(const Invocation& call, Later);
void reply(const Invocation& call, std::vector<std::uint8_t> bytes);
void reply(const Invocation& call, shots::SharedBytes bytes);
void reply(const Invocation& call, const std::string& text);
void reply(const Invocation& call, const std::optional<std::string>& text);
void reply(const Invocation& call, const std::vector<std::string>& list);
void reply(const Invocation& call, const std::optional<shots::ShotInfo>& info);
void reply(const Invocation& call, const std::optional<actions::OverlayInfo>& info);
void reply(const Invocation& call, const settings::Settings& settings);
void reply(const Invocation& call, const Reply<void>& result);

template <class T>
void reply(const Invocation& call, Reply<T> result) {
    if (result)
        reply(call, std::move(*result));
    else
        call.reply_error(result.error());
}

// ---- Rows.

// Runs the task where the row says; the settings lane keeps the order of its calls.
void run(Runs runs, const Invocation& call, std::function<void()> task);

struct Command {
    std::string_view name;
    Runs runs;
    std::function<void(const Invocation&)> handle;
};

template <class... In, std::size_t... I>
std::optional<std::tuple<typename In::Held...>> gather(const Invocation& call, const std::tuple<In...>& inputs,
                                                       std::index_sequence<I...>) {
    Payload payload(call);
    std::tuple<std::optional<typename In::Held>...> slots;
    // In the row's order, stopping at the first input that answered with an error.
    bool complete = ((std::get<I>(slots) = std::get<I>(inputs).take(payload)).has_value() && ...);
    if (!complete)
        return std::nullopt;
    return std::tuple<typename In::Held...>{std::move(*std::get<I>(slots))...};
}

// A command: its name, where it runs, its inputs in the order they are read (and passed), and
// the function that does the work.
template <class... In, class F>
Command row(std::string_view name, Runs runs, std::tuple<In...> inputs, F function) {
    auto handle = [runs, inputs = std::move(inputs), function](const Invocation& invocation) {
        auto values = gather(invocation, inputs, std::index_sequence_for<In...>{});
        if (!values)
            return;
        run(runs, invocation, [invocation, function, values = std::move(*values)]() mutable {
            auto invoke = [&]<std::size_t... I>(std::index_sequence<I...>) {
                return std::invoke(function, In::pass(std::get<I>(values))...);
            };
            using R = decltype(invoke(std::index_sequence_for<In...>{}));
            if constexpr (std::is_void_v<R>) {
                invoke(std::index_sequence_for<In...>{});
                invocation.reply_json("null");
            } else {
                reply(invocation, invoke(std::index_sequence_for<In...>{}));
            }
        });
    };
    return Command{name, runs, std::move(handle)};
}

} // namespace commands::table
