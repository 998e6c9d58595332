// The shared base of the JSON readers: depth, failure and place, and the parse over counted text.

#include "json/events.h"

#include "json/counting_iterator.h"

#include <algorithm>

namespace json_read {

std::string with_place(const ReadFailure& failure, std::string_view text) {
    std::size_t position = std::min(failure.offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < position; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return failure.message + " at line " + std::to_string(line) + " column " + std::to_string(position - line_start);
}

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

bool Events::start_object(std::size_t) {
    if (++m_depth > max_depth)
        return fail("recursion limit exceeded");
    return open(Container::Object);
}

bool Events::start_array(std::size_t) {
    if (++m_depth > max_depth)
        return fail("recursion limit exceeded");
    return open(Container::Array);
}

bool Events::end_object() {
    --m_depth;
    return close();
}

bool Events::end_array() {
    --m_depth;
    return close();
}

bool Events::parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error …": keep what
    // went wrong; the place is added in the program's own form.
    std::string message = error.what();
    if (auto at = message.find("parse error"); at != std::string::npos)
        if (auto colon = message.find(": ", at); colon != std::string::npos)
            message.erase(0, colon + 2);
    // The parser's own count, not the characters taken: after a number the lexer has read one
    // character ahead, and the place is where the number ended.
    if (!m_failure)
        m_failure = ReadFailure{std::move(message), position};
    return false;
}

bool Events::fail(std::string message) {
    if (!m_failure)
        m_failure = ReadFailure{std::move(message), offset()};
    return false;
}

std::optional<ReadFailure> parse(std::string_view text, Events& events) {
    std::size_t consumed = 0;
    events.m_consumed = &consumed;
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), nullptr);
    try {
        nlohmann::json::sax_parse(first, last, &events, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        events.fail(e.what());
    }
    events.m_consumed = nullptr;
    events.m_offset = consumed;
    return events.failure();
}

} // namespace json_read
