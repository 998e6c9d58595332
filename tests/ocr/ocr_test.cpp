/*
 * Checks the text handling around recognition with fixed inputs, without running an engine: how
 * lines are joined, how line boxes are sorted, and how an error is put into words. The joining and
 * sorting tests walk a table whose row name is traced, so a failure tells which case broke.
 */
#include "ocr/ocr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Rows are filled by position, so the order of the fields matters to the table below.
struct JoinCase {
    const char* name;
    std::vector<std::string> lines;
    bool remove_line_breaks;
    std::string expected;
};

// With the flag, lines are trimmed first, then a hyphen at the end of the text so far is dropped
// in place of adding a blank. So "a-", "", "b" loses its hyphen at the empty line and gains one
// blank before "b", while "a", "", "b" gains two. Without the flag, lines are kept as they are and
// joined by line feeds.
TEST(JoinLines, JoinsAsTheTableSays) {
    const std::vector<JoinCase> cases = {
        {"hyphen joins a word", {"Zei-", "le"}, true, "Zeile"},
        {"hyphen inside the word is removed too", {"E-Mail-", "Adresse"}, true, "E-MailAdresse"},
        {"trailing blank after the hyphen", {"Zei- ", "le"}, true, "Zeile"},
        {"blanks and a tab trimmed", {"  erste Zeile ", "\tzweite"}, true, "erste Zeile zweite"},
        {"empty line still adds its blank", {"a", "", "b"}, true, "a  b"},
        {"leading empty lines add nothing", {"", "   ", "a", "b"}, true, "a b"},
        {"empty line removes the hyphen", {"a-", "", "b"}, true, "a b"},
        {"a lone hyphen", {"-", "x"}, true, "x"},
        {"hyphen at the very end stays", {"a", "b-"}, true, "a b-"},
        {"en dash is no hyphen", {"a\u2013", "b"}, true, "a\u2013 b"},
        {"soft hyphen is no hyphen", {"a\u00AD", "b"}, true, "a\u00AD b"},
        {"only white space", {"", " \t", "\u3000"}, true, ""},
        {"every White_Space character trimmed",
         {"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2005\u200Aa b\u2028\u2029\u202F\u205F\u3000"},
         true,
         "a b"},
        {"white space inside a line is kept", {"a\u00A0\u00A0b"}, true, "a\u00A0\u00A0b"},
        {"zero width space is not White_Space", {"\u200Ba\u200B"}, true, "\u200Ba\u200B"},
        {"no trimming without the flag", {" a ", "b"}, false, " a \nb"},
        {"empty line without the flag", {"a", "", "b"}, false, "a\n\nb"},
        {"single line without the flag", {" x- "}, false, " x- "},
        {"single line with the flag", {" x- "}, true, "x-"},
        {"empty list without the flag", {}, false, ""},
        {"empty list with the flag", {}, true, ""},
        {"malformed UTF-8 is not trimmed", {"\xC2", "\xE3\x80"}, true, "\xC2 \xE3\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ocr::join_lines(c.lines, c.remove_line_breaks), c.expected);
    }
}

// A box is given as top, left, text. The zero and NaN rows need a total order: a plain < finds
// -0.0 and 0.0 equal, which would leave "plus" first, and gives no consistent place to NaN.
TEST(OrderLines, SortsByTopThenLeftWithoutTolerance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<ocr::LineBox> boxes;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"equal tops: smaller left first", {{0.5, 0.6, "b"}, {0.5, 0.2, "a"}}, {"a", "b"}},
        {"equal top and left keep their order", {{0.5, 0.2, "first"}, {0.5, 0.2, "second"}}, {"first", "second"}},
        {"no row tolerance", {{0.3001, 0.1, "lower"}, {0.3000, 0.8, "upper"}}, {"upper", "lower"}},
        {"top before left", {{0.7, 0.0, "c"}, {0.1, 0.9, "a"}, {0.4, 0.5, "b"}}, {"a", "b", "c"}},
        {"negative zero before zero", {{0.0, 0.0, "plus"}, {-0.0, 0.0, "minus"}}, {"minus", "plus"}},
        {"NaN after every number", {{nan, 0.0, "nan"}, {2.0, 0.0, "two"}}, {"two", "nan"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ocr::order_lines(c.boxes), c.expected);
    }
}

// The display form carries the message unchanged, while the debug form escapes quotes, line feeds
// and backslashes; in the raw string, \n is a backslash and a letter. An empty message still
// leaves the prefix with its trailing blank.
TEST(OcrError, DisplayAndDebugForms) {
    ocr::OcrError error{"Datei \"x\"\nfehlt\\"};
    EXPECT_EQ(ocr::display_text(error), "Texterkennung fehlgeschlagen: Datei \"x\"\nfehlt\\");
    EXPECT_EQ(ocr::debug_string(error), R"(OcrError("Datei \"x\"\nfehlt\\"))");
    EXPECT_EQ(ocr::display_text(ocr::OcrError{}), "Texterkennung fehlgeschlagen: ");
}

} // namespace
