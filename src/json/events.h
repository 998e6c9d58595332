#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The one way JSON text is read here: nlohmann's public SAX interface, with the rules every reader
// shares (nesting depth, the place of a failure, the parser's own messages) kept in this base.
namespace json_read {

// Deeper nesting than this is refused, also inside a value a reader skips.
inline constexpr std::size_t max_depth = 128;

// A reader's message and the offset in the text it refers to.
struct ReadFailure {
    std::string message;
    std::size_t offset = 0;
};

template <class T>
using Read = std::expected<T, ReadFailure>;

// The message followed by " at line L column C" of the offset in the text (lines from 1, the
// column counts the characters before the offset on its line).
[[nodiscard]] std::string with_place(const ReadFailure& failure, std::string_view text);

// "duplicate field `name`": a key given twice where a reader takes it.
[[nodiscard]] std::string duplicate_field(std::string_view name);

// A reader fed by the parser's events. Containers are counted here so that no reader can be led
// deeper than max_depth; the first failure (the reader's or the parser's) is kept with its offset.
// A reader may also be fed by hand (walking a value already parsed); offsets then come from
// set_offset or stay 0.
class Events : public nlohmann::json_sax<nlohmann::json> {
public:
    bool start_object(std::size_t elements) final;
    bool start_array(std::size_t elements) final;
    bool end_object() final;
    bool end_array() final;
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::json::exception& error) final;

    [[nodiscard]] const std::optional<ReadFailure>& failure() const { return m_failure; }
    // The offset events are placed at when no parser counts the text.
    void set_offset(std::size_t offset) { m_offset = offset; }

protected:
    enum class Container { Object, Array };
    // A container begins (after the depth check) or ends.
    virtual bool open(Container container) = 0;
    virtual bool close() = 0;

    // Records the message at the current offset unless a failure came first; always false, so
    // that a handler can end with `return fail(…)`.
    bool fail(std::string message);
    // The characters the parser has taken so far: just past the value or key being reported.
    [[nodiscard]] std::size_t offset() const { return m_consumed ? *m_consumed : m_offset; }

private:
    friend std::optional<ReadFailure> parse(std::string_view text, Events& events);

    const std::size_t* m_consumed = nullptr;
    std::size_t m_offset = 0;
    std::size_t m_depth = 0;
    std::optional<ReadFailure> m_failure;
};

// Parses one JSON value surrounded by nothing but JSON white space, feeding the events; the first
// failure, or none.
[[nodiscard]] std::optional<ReadFailure> parse(std::string_view text, Events& events);

} // namespace json_read
