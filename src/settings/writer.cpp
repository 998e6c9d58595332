// The settings' JSON form as text: the file's pretty layout and the compact form of replies.

#include "settings/fields.h"

#include <nlohmann/json.hpp>

namespace settings {
namespace {

using nlohmann::ordered_json;

template <class R> ordered_json record_json(const R& record);

ordered_json value_json(bool value) { return value; }

ordered_json value_json(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json value_json(const std::optional<std::filesystem::path>& path) {
    return path ? ordered_json(path->native()) : ordered_json(nullptr);
}

template <class E>
    requires detail::is_enum<E>
ordered_json value_json(E value) {
    return detail::enum_name(value);
}

ordered_json value_json(const Hotkeys& hotkeys) { return record_json(hotkeys); }
ordered_json value_json(const AfterCapture& after) { return record_json(after); }

// The keys in the rows' order, which is the file's.
template <class R> ordered_json record_json(const R& record) {
    ordered_json j = ordered_json::object();
    for (const auto& field : detail::fields_of<R>())
        j[std::string(field.key)] = std::visit([&](auto member) { return value_json(record.*member); }, field.member);
    return j;
}

std::expected<std::string, std::string> dump(const Settings& settings, int indent) {
    try {
        // Strict: a path that is not UTF-8 cannot be written as JSON text, so the write is abandoned.
        return record_json(settings).dump(indent);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

} // namespace

std::expected<std::string, std::string> to_pretty_text(const Settings& settings) {
    return dump(settings, 2);
}

std::expected<std::string, std::string> to_compact_text(const Settings& settings) {
    return dump(settings, -1);
}

} // namespace settings
