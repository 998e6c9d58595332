// The overlay's result read from the page's JSON: an enum tagged by "kind", in which no key may be
// given twice anywhere (a page that sends two rectangles has a fault worth refusing).

#include "actions/actions.h"

#include "json/records.h"

namespace actions {
namespace {

using json_read::JsonValue;
using json_read::Read;

// Each row pairs a tag with its payload key and the reader that builds the alternative, so
// {"kind":"window","id":7} becomes Selection::Window{7}. The array's size is part of its type: a
// new row needs the 3 raised too.
const std::array<json_read::Variant<Selection>, 3> selection_variants{{
    {"area", "rect", "struct variant Selection::Area with 1 element",
     [](const JsonValue* rect) -> Read<Selection> {
         // rect_from_json takes nlohmann values and fails with bare text, so the value is
         // converted first and failure_at ties the text to it.
         auto read = capture::rect_from_json(json_read::to_nlohmann(*rect));
         if (!read)
             return std::unexpected(json_read::failure_at(*rect, read.error()));
         return Selection{Selection::Area{*read}};
     }},
    {"window", "id", "struct variant Selection::Window with 1 element",
     [](const JsonValue* id) -> Read<Selection> {
         auto read = json_read::read_u32(*id);
         if (!read)
             return std::unexpected(read.error());
         return Selection{Selection::Window{*read}};
     }},
    {"cancel", "", "0 elements in sequence",
     [](const JsonValue*) -> Read<Selection> { return Selection{Selection::Cancel{}}; }},
}};

} // namespace

// Duplicates are looked for before the shape is judged, so a repeated key is reported even when
// the kind is wrong too.
Read<Selection> read_selection(const JsonValue& value) {
    if (auto duplicate = json_read::first_duplicate(value))
        return std::unexpected(std::move(*duplicate));
    if (value.kind == JsonValue::Kind::Array && value.items.empty())
        return std::unexpected(json_read::failure_at(value, "invalid length 0, expected internally tagged enum Selection"));
    return json_read::read_tagged(value, "Selection", selection_variants);
}

std::expected<Selection, std::string> selection_from_json(std::string_view json_text) {
    auto tree = json_read::parse_json(json_text);
    // Only a parse failure is given its place from the text here; a failure of read_selection
    // passes on its message alone.
    if (!tree)
        return std::unexpected(json_read::with_place(tree.error(), json_text));
    auto read = read_selection(*tree);
    if (!read)
        return std::unexpected(std::move(read.error().message));
    return std::move(*read);
}

} // namespace actions
