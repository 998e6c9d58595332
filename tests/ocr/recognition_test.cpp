#include "canvas.h"
#include "ocr/engine.h"
#include "ocr/ocr.h"

#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> k_sentences = {
    "Größere Übungen für Straßenbahnfahrer",
    "„Heute“ schließt das Büro um fünf Uhr.",
    "The quick brown fox jumps over the lazy dog.",
    "Äpfel, Öl und Füße: schön gemäß der Maßnahme!",
    "Please send the report by Friday, 3 May.",
    "Die Brücke über die Saale ist gesperrt.",
    "Version 2.4 fixes 17 bugs in the exporter.",
    "Zwölf Boxkämpfer jagen Viktor über den Deich.",
};

struct Page {
    imaging::Image image;
    // In the order the lines must come back: by their upper edge, then by their left edge.
    std::vector<std::string> lines;
};

// Two rows and two columns of panels, dark on light and light on dark in a checkerboard. The right
// column sits half a line pitch lower, so reading order by upper edge interleaves the columns; the
// pitch leaves each line clear of the other column's lines, so no row is shared.
Page two_by_two(int px) {
    const int margin = px, gutter = 2 * px, pitch = 3 * px;
    ocr_test::Canvas measure(1, 1);
    int widest = 0;
    for (const auto& s : k_sentences)
        widest = std::max(widest, measure.text_width(s, px));
    const int panel_w = widest + 2 * gutter, panel_h = 2 * margin + pitch / 2 + 2 * pitch;
    ocr_test::Canvas canvas(2 * panel_w, 2 * panel_h);
    Page page;
    std::size_t next = 0;
    for (int row = 0; row < 2; ++row) {
        for (int line = 0; line < 2; ++line) {
            for (int column = 0; column < 2; ++column) {
                bool dark = (row + column) % 2 == 1;
                if (line == 0)
                    canvas.fill(column * panel_w, row * panel_h, panel_w, panel_h, dark ? 30 : 245);
                int x = column * panel_w + gutter;
                int y = row * panel_h + margin + line * pitch + column * (pitch / 2);
                canvas.text(x, y, k_sentences[next], px, dark ? 230 : 25);
                page.lines.push_back(k_sentences[next++]);
            }
        }
    }
    page.image = canvas.image();
    return page;
}

std::string joined(const std::vector<std::string>& lines) { return ocr::join_lines(lines, false); }

TEST(Recognize, ReadsGermanAndEnglishInReadingOrder) {
    struct Case {
        int px;
        double max_cer;
    };
    // Small screen text is where Tesseract errs; from 16 px on it should be nearly exact.
    for (Case c : {Case{13, 0.03}, Case{16, 0.01}, Case{26, 0.01}, Case{32, 0.01}}) {
        SCOPED_TRACE("text at " + std::to_string(c.px) + " px");
        Page page = two_by_two(c.px);
        auto result = ocr::engine::recognize(page.image);
        ASSERT_TRUE(result.has_value()) << ocr::display_text(result.error());
        double cer = ocr_test::character_error_rate(joined(page.lines), joined(result->lines));
        std::printf("[ CER ] %2d px, %ux%u: %.2f %%\n", c.px, page.image.width, page.image.height, cer * 100);
        EXPECT_EQ(result->lines.size(), page.lines.size()) << joined(result->lines);
        EXPECT_LE(cer, c.max_cer) << joined(result->lines);
        EXPECT_TRUE(result->codes.empty());
    }
}


// 15 px text, as dialogs and panels show it, on grounds of several tones and hues: a ground whose
// grey level lies between the text's and black is where a fixed threshold on grey sees no ink.
TEST(Recognize, ReadsTextOnColouredGrounds) {
    struct Case {
        const char* name;
        ocr_test::Rgb text;
        ocr_test::Rgb ground;
    };
    const std::vector<std::string> lines = {k_sentences[0], k_sentences[2], k_sentences[3]};
    for (Case c : {Case{"light grey on dark blue", {0xa0a0a0}, {0x20406f}},
                   Case{"white on dark blue", {0xffffff}, {0x20406f}},
                   Case{"light grey on near black", {0xa0a0a0}, {0x1e1e1e}},
                   Case{"light grey on dark green", {0xa0a0a0}, {0x1f4d2b}},
                   Case{"light blue on dark grey", {0x9cdcfe}, {0x252526}},
                   Case{"white on mid blue", {0xffffff}, {0x3a6ea5}},
                   Case{"light grey on mid grey", {0xd0d0d0}, {0x606060}},
                   Case{"dark grey on light blue", {0x303030}, {0xa0c0e0}},
                   Case{"black on mid grey", {0x000000}, {0x9a9a9a}},
                   Case{"dark blue on light grey", {0x20406f}, {0xc8c8c8}},
                   Case{"black on white", {0x000000}, {0xffffff}}}) {
        SCOPED_TRACE(c.name);
        ocr_test::Canvas canvas(560, 120);
        canvas.fill(0, 0, 560, 120, c.ground);
        for (std::size_t line = 0; line < lines.size(); ++line)
            canvas.text(16, 14 + int(line) * 30, lines[line], 15, c.text);
        auto result = ocr::engine::recognize(canvas.image());
        ASSERT_TRUE(result.has_value()) << ocr::display_text(result.error());
        const double cer = ocr_test::character_error_rate(joined(lines), joined(result->lines));
        std::printf("[ CER ] %s: %.2f %%\n", c.name, cer * 100);
        EXPECT_EQ(result->lines.size(), lines.size()) << joined(result->lines);
        EXPECT_LE(cer, 0.01) << joined(result->lines);
    }
}

// Rows of buttons and toolbar labels: each row reads left to right, whatever letter a label starts
// with (the dots of a capital umlaut stand higher than any other glyph of the row), and the rows
// come top to bottom.
TEST(Recognize, ReadsRowsOfButtonsLeftToRight) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> rows;
        // Buttons with a frame and a lighter face, or bare toolbar labels.
        bool framed;
        int px;
        // Between one label's end and the next one's start.
        int spacing;
    };
    const std::vector<Case> cases = {
        {"dialog buttons", {{"Abbrechen", "Übernehmen", "Schließen"}}, true, 15, 60},
        {"file buttons", {{"Datei", "Öffnen", "Ähnliche", "Speichern"}}, true, 15, 60},
        {"toolbar labels", {{"Bearbeiten", "Ändern", "Überblick", "Hilfe"}}, false, 14, 60},
        {"close toolbar labels", {{"Datei", "Öffnen", "Ähnliche", "Ansicht", "Über"}}, false, 15, 24},
        {"umlauts first", {{"Übernehmen", "Öffnen", "Ändern", "Zurück"}}, true, 13, 60},
        {"large labels", {{"Neu", "Öffnen", "Über", "Ende"}}, false, 20, 60},
        {"two rows", {{"Kopieren", "Öffnen", "Ändern"}, {"Abbrechen", "Übernehmen", "Ökologisch"}}, false, 15, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int row_height = 3 * c.px + 20, width = 1100;
        ocr_test::Canvas canvas(width, int(c.rows.size()) * row_height);
        canvas.fill(0, 0, width, int(c.rows.size()) * row_height, 240);
        std::string expected;
        for (std::size_t row = 0; row < c.rows.size(); ++row) {
            int x = 20;
            const int y = int(row) * row_height + 10;
            for (const std::string& label : c.rows[row]) {
                const int face = canvas.text_width(label, c.px) + (c.framed ? 32 : 0);
                if (c.framed) {
                    canvas.fill(x, y, face, 3 * c.px, 150);
                    canvas.fill(x + 1, y + 1, face - 2, 3 * c.px - 2, 252);
                }
                canvas.text(x + (c.framed ? 16 : 0), y + c.px, label, c.px, 20);
                x += face + c.spacing;
                expected += (expected.empty() ? "" : " ") + label;
            }
        }
        auto result = ocr::engine::recognize(canvas.image());
        ASSERT_TRUE(result.has_value()) << ocr::display_text(result.error());
        const std::string text = joined(result->lines);
        EXPECT_EQ(ocr_test::word_error_rate(expected, text), 0.0) << text;
    }
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A page of text beside a dark side panel holding two short lines, as a screen shows them: the
// panel's lines are read, though the page's lines end far to its left.
TEST(Recognize, ReadsAShortPanelBesideAPage) {
    ocr_test::Canvas canvas(1920, 90);
    canvas.fill(1480, 0, 440, 90, 45);
    const std::vector<std::string> page = {k_sentences[0], k_sentences[2]};
    const std::vector<std::string> panel = {"Größe settings the 2026", "Fenster über Bild für"};
    for (int line = 0; line < 2; ++line) {
        canvas.text(40, 12 + line * 33, page[line], 14, 30);
        canvas.text(1500, 12 + line * 33, panel[line], 14, 220);
    }
    auto result = ocr::engine::recognize(canvas.image());
    ASSERT_TRUE(result.has_value()) << ocr::display_text(result.error());
    const std::string text = joined(result->lines);
    for (const auto& line : panel)
        EXPECT_NE(text.find(line), std::string::npos) << line << " missing from:\n" << text;
}

TEST(Recognize, ReadsCodesBesideText) {
    TempDir dir("pixmora-ocr");
    const std::string qr_payload = "Grüße aus Köln – „Straße“ https://example.org/?q=1";
    run("qrencode -s 4 -m 2 -o '" + (dir.path / "qr.png").string() + "' '" + qr_payload + "'");
    run("zint -b 13 -d 590123412345 -o '" + (dir.path / "ean.png").string() + "' >/dev/null");
    run("zint -b 20 -d 'PIX-2026-0815' -o '" + (dir.path / "c128.png").string() + "' >/dev/null");

    ocr_test::Canvas canvas(1200, 1000);
    canvas.text(40, 30, "Bitte scannen Sie die Codes unten.", 20, 20);
    canvas.paste_png(dir.path / "qr.png", 40, 100);
    canvas.paste_png(dir.path / "qr.png", 400, 100);
    canvas.paste_png(dir.path / "ean.png", 40, 420, 2);
    canvas.paste_png(dir.path / "c128.png", 40, 720, 2);

    auto result = ocr::engine::recognize(canvas.image());
    ASSERT_TRUE(result.has_value()) << ocr::display_text(result.error());
    std::vector<std::string> codes = result->codes;
    std::sort(codes.begin(), codes.end());
    std::vector<std::string> expected = {qr_payload, qr_payload, "5901234123457", "PIX-2026-0815"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(codes, expected);
    ASSERT_FALSE(result->lines.empty());
    EXPECT_EQ(result->lines.front(), "Bitte scannen Sie die Codes unten.");
}

TEST(Recognize, ReadsCodesDrawnLightOnDark) {
    // Dark pages draw their codes inverted; the text beside it keeps the first pass busy.
    TempDir dir("pixmora-ocr");
    run("qrencode -s 4 -m 2 --foreground=F0F0F0 --background=202020 -o '" + (dir.path / "qr.png").string() +
        "' 'https://example.org/dunkel'");
    ocr_test::Canvas canvas(600, 400);
    canvas.fill(0, 0, 600, 400, 32);
    canvas.text(30, 20, "Code zum Anmelden", 18, 230);
    canvas.paste_png(dir.path / "qr.png", 30, 80);

    auto result = ocr::engine::recognize(canvas.image());
    ASSERT_TRUE(result.has_value()) << ocr::display_text(result.error());
    EXPECT_EQ(result->codes, std::vector<std::string>{"https://example.org/dunkel"});
    ASSERT_FALSE(result->lines.empty());
    EXPECT_EQ(result->lines.front(), "Code zum Anmelden");
}

TEST(Recognize, BlankImagesGiveNothing) {
    imaging::Image transparent{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 0)};
    ocr_test::Canvas white(640, 400), black(640, 400);
    black.fill(0, 0, 640, 400, 0);
    struct Case {
        const char* name;
        imaging::Image image;
    };
    // The text first leaves the warm engine with a page it must not carry over to the next call.
    Page warm_up = two_by_two(16);
    ASSERT_TRUE(ocr::engine::recognize(warm_up.image).has_value());
    for (const auto& c : {Case{"white", white.image()}, Case{"black", black.image()},
                          Case{"transparent", transparent}, Case{"empty", imaging::Image{}}}) {
        SCOPED_TRACE(c.name);
        auto result = ocr::engine::recognize(c.image);
        ASSERT_TRUE(result.has_value()) << ocr::display_text(result.error());
        EXPECT_TRUE(result->lines.empty()) << joined(result->lines);
        EXPECT_TRUE(result->codes.empty());
    }
}

TEST(Recognize, RefusesPixelsThatDoNotMatchTheSize) {
    imaging::Image short_image{100, 100, std::vector<std::uint8_t>(100 * 99 * 4, 255)};
    auto result = ocr::engine::recognize(short_image);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(ocr::display_text(result.error()).starts_with("Texterkennung fehlgeschlagen: "));
}

TEST(RecognizeDeathTest, MissingLanguageDataIsAnError) {
    // Warm recognisers outlive a call, so the language data is looked for in a process of its own
    // that starts with none.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string text;
            {
                TempDir dir("pixmora-ocr");
                fs::create_symlink("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata",
                                   dir.path / "eng.traineddata");
                setenv("TESSDATA_PREFIX", (dir.path.string() + "/").c_str(), 1);
                auto result = ocr::engine::recognize(two_by_two(16).image);
                text = result ? "recognised" : ocr::display_text(result.error());
            }
            std::fprintf(stderr, "%s\n", text.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Texterkennung fehlgeschlagen: Sprachdaten „deu“ fehlen \\(Paket tesseract-ocr-deu\\)");
}

} // namespace
