// The renderer's pixel checks in a real WebKitGTK view: the editor harness, embedded and served
// under the program's own scheme and content security policy, draws the documents; the pixels are
// read back and checked here.

#include "context.h"
#include "framework/app.h"

#include "../support/in_program.h"
#include "../support/page_eval.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <glib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace webkit_render {
extern const framework::AssetTable harness_assets;
}

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Set by run_tests_in before the tests start; they reach it through harness().
framework::App* g_app = nullptr;

framework::Result<json> eval(const framework::Window& window, std::string body) {
    return eval_in_page(window, std::move(body), 60s);
}

framework::Window harness() {
    // Stays false after a failed load, so the next test waits again on the window already built,
    // found by its label, instead of building a second one.
    static bool loaded = false;
    auto w = g_app->get_window("harness");
    if (!w) {
        framework::WindowOptions options;
        options.label = "harness";
        options.width = 400;
        options.height = 300;
        auto built = g_app->build_window(options);
        if (!built)
            throw std::runtime_error(built.error());
        w = *built;
    }
    if (loaded)
        return *w;
    loaded = wait_for_page(*w, "window.harness !== undefined && document.readyState === 'complete'");
    if (!loaded) {
        // The address and state in the message tell a page that never arrived from one that loaded
        // but did not set up window.harness.
        auto state = eval(*w, "return location.href + ' ' + document.readyState;");
        throw std::runtime_error("the harness page did not load (" + (state ? state->dump() : state.error()) + ")");
    }
    return *w;
}

// Runs an async body in the page with `h` (the harness) and `m` (the editor model) at hand.
json run(const std::string& body) {
    // The async wrapper lets a body use await; what it returns has to survive the trip as JSON,
    // which is why pixels travel as base64.
    auto r = eval(harness(), "const h = window.harness, m = h.model;\nreturn (async () => {\n" + body + "\n})();");
    // A throw fails the running test alone, and GoogleTest goes on to the next one.
    if (!r)
        throw std::runtime_error(r.error());
    return *r;
}

using Rgba = std::array<int, 4>;

// An image read back from the page: four bytes a pixel (red, green, blue, alpha), row after row
// with no padding between rows.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> data;

    explicit Pixels(const json& packed) : width(packed.at("width")), height(packed.at("height")) {
        gsize size = 0;
        guchar* bytes = g_base64_decode(packed.at("base64").get<std::string>().c_str(), &size);
        data.assign(bytes, bytes + size);
        g_free(bytes);
        // at() does no bounds check of its own; this check is what makes each x below width and y
        // below height a valid index.
        if (data.size() != static_cast<std::size_t>(width) * height * 4)
            throw std::runtime_error("pixel data does not match the size");
    }
    [[nodiscard]] Rgba at(int x, int y) const {
        // In an image 200 wide, (70, 50) starts at byte (50 × 200 + 70) × 4 = 40280.
        const std::uint8_t* p = &data[(static_cast<std::size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    // The box must lie inside the image. Pixels come out row by row, so regions of equal size from
    // two images can be compared directly.
    [[nodiscard]] std::vector<Rgba> region(int x0, int y0, int w, int h) const {
        std::vector<Rgba> out;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                out.push_back(at(x, y));
        return out;
    }
};

std::string show(const Rgba& c) {
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ", " +
           std::to_string(c[3]) + ")";
}

// Compares red, green and blue and leaves alpha out; each channel that is off is reported on its
// own.
void expect_color(const Rgba& actual, std::array<int, 3> expected, int tolerance = 1) {
    for (int c = 0; c < 3; ++c)
        EXPECT_LE(std::abs(actual[c] - expected[c]), tolerance)
            << "channel " << c << " of " << show(actual) << " against (" << expected[0] << ", " << expected[1] << ", "
            << expected[2] << ")";
}

// The same colour as #3a86ff in the marks below: 0x3a is 58, 0x86 is 134, 0xff is 255.
constexpr std::array<int, 3> blue{58, 134, 255};
bool is_blue(const Rgba& c) { return std::abs(c[0] - 58) < 40 && std::abs(c[1] - 134) < 40 && c[2] > 200; }

// A document of the given size with the marks (a JS array expression).
std::string doc(int width, int height, const std::string& marks, int scale = 1) {
    // The parentheses make the braces an object expression, and marks comes after the spread so
    // that it replaces the empty document's own.
    return "({ ...m.emptyDoc(" + std::to_string(width) + ", " + std::to_string(height) + ", " + std::to_string(scale) +
           "), marks: " + marks + " })";
}

// Runs level at y 50 from x 20 to 180, straight through the box of the conceal mark below (x 40 to
// 120, y 30 to 70).
const std::string arrow =
    R"({ id: "a", kind: "arrow", from: { x: 20, y: 50 }, to: { x: 180, y: 50 }, color: "#3a86ff", size: 6, arrowStyle: "solid" })";
const std::string pixelate = R"({ id: "c", kind: "conceal", rect: { x: 40, y: 30, width: 80, height: 40 }, mode: "pixelate" })";

TEST(WebKitRender, ConcealMadeAfterAnArrowLeavesTheArrowVisible) {
    // The conceal comes last in the list, yet the arrow must show over it. The second drawing,
    // without the arrow, proves that the blue at (70, 50) is not the pattern's own.
    json r = run("return { both: h.draw('pattern', " + doc(200, 100, "[" + arrow + ", " + pixelate + "]") +
                 ").pixels, only: h.draw('pattern', " + doc(200, 100, "[" + pixelate + "]") + ").pixels };");
    expect_color(Pixels(r["both"]).at(70, 50), blue);
    EXPECT_FALSE(is_blue(Pixels(r["only"]).at(70, 50)));
}

TEST(WebKitRender, PixelateFillsHardBlocksFromTheShot) {
    json r = run("return { drawn: h.draw('pattern', " + doc(200, 100, "[" + pixelate + "]") +
                 ").pixels, source: h.source('pattern', 200, 100) };");
    Pixels drawn(r["drawn"]), source(r["source"]);
    // Checks the top row of ten blocks, at x 40, 48 and so on to 112. They start at the mark's own
    // top edge, y 30: a grid of eights counted from the image's top would have a boundary at y 32,
    // inside them.
    for (int bx = 40; bx < 120; bx += 8) {
        SCOPED_TRACE("block at x " + std::to_string(bx));
        auto block = drawn.region(bx, 30, 8, 8);
        EXPECT_EQ(std::set<Rgba>(block.begin(), block.end()).size(), 1u);
    }
    // The concealed box must differ from the shot, while the strip from y 80 down, below the box's
    // end at y 70, must match it exactly.
    EXPECT_NE(drawn.region(40, 30, 80, 40), source.region(40, 30, 80, 40));
    EXPECT_EQ(drawn.region(0, 80, 200, 20), source.region(0, 80, 200, 20));
}

TEST(WebKitRender, HighlightMultipliesItsColourOverWhiteAndBlackOverBlack) {
    const std::string mark =
        R"([{ id: "h", kind: "highlight", rect: { x: 50, y: 20, width: 100, height: 60 }, color: "#ffe74c", size: 4 }])";
    // The mark spans x 50 to 150 and the probes stand on either side of the middle. Multiplying
    // white by #ffe74c gives the colour itself, (255, 231, 76); multiplying black leaves black,
    // where a plain opaque fill would show yellow.
    Pixels pixels(run("return h.draw('halves', " + doc(200, 100, mark) + ").pixels;"));
    expect_color(pixels.at(75, 50), {255, 231, 76});
    expect_color(pixels.at(125, 50), {0, 0, 0});
}

TEST(WebKitRender, SpotlightsShadeAroundTheirRoundedBoxes) {
    const std::string marks = R"([{ id: "a", kind: "spotlight", rect: { x: 20, y: 20, width: 80, height: 60 } },
                                  { id: "b", kind: "spotlight", rect: { x: 60, y: 30, width: 100, height: 50 } }])";
    Pixels pixels(run("return h.draw('white', " + doc(200, 100, marks) + ").pixels;"));
    const int shade = 115; // 255 × 0.45
    // In turn: outside both boxes, in the first only, in the second only, and in both. Where the
    // boxes overlap (x 60 to 100, y 30 to 80) the shade is expected again.
    for (auto [x, y, level] : std::array<std::array<int, 3>, 4>{{{10, 10, shade}, {30, 50, 255}, {150, 60, 255}, {80, 50, shade}}}) {
        SCOPED_TRACE("(" + std::to_string(x) + ", " + std::to_string(y) + ")");
        expect_color(pixels.at(x, y), {level, level, level}, 2);
    }
    // The rounded corner leaves the box's very corner pixel in the shade.
    EXPECT_LT(pixels.at(20, 20)[0], 200) << show(pixels.at(20, 20));
}

TEST(WebKitRender, ExportCarriesNoMarqueeFrameOrHandles) {
    const std::string box =
        R"([{ id: "r", kind: "rect", rect: { x: 30, y: 30, width: 40, height: 30 }, color: "#e5383b", size: 2, fill: "outline" }])";
    // The same document three ways: with a selected mark and a marquee, without them, and as the
    // exported image.
    json r = run("const d = " + doc(200, 100, box) + R"(;
        const ui = { editingId: null, selectedId: "r", selection: { x: 100, y: 10, width: 80, height: 60 } };
        return { editing: h.draw("white", d, ui).pixels, plain: h.draw("white", d).pixels, exported: await h.png("white", d) };)");
    Pixels editing(r["editing"]), plain(r["plain"]), exported(r["exported"]);
    // On screen the editing layer is there: the shade outside the marquee and a handle on the corner.
    expect_color(editing.at(10, 90), {166, 166, 166}, 2);
    // These pixels lie left of the outline, which is centred on x 30 and 2 wide. Shade and white
    // have equal channels and the outline is red, so blue well above red can only come from a
    // handle.
    auto handle = editing.region(24, 24, 4, 12);
    EXPECT_TRUE(std::any_of(handle.begin(), handle.end(), [](const Rgba& c) { return c[2] - c[0] > 40; }));
    ASSERT_EQ(exported.width, plain.width);
    ASSERT_EQ(exported.height, plain.height);
    // Compares every byte, alpha included.
    EXPECT_TRUE(exported.data == plain.data);
    expect_color(exported.at(10, 90), {255, 255, 255});
}

TEST(WebKitRender, CropExportsTheSelectedPixelsWithTheMarksMoved) {
    const std::string mark =
        R"([{ id: "f", kind: "rect", rect: { x: 12, y: 7, width: 5, height: 4 }, color: "#3a86ff", size: 2, fill: "filled" }])";
    // The crop grows outwards to whole pixels: x from 10.2 down to 10 and the right edge from 30.6
    // up to 31 give width 21; y from 5.5 to 5 and the bottom from 15.5 to 16 give height 11.
    json r = run("let s = m.initialEditorState(" + doc(100, 60, mark) + R"();
        s = m.editorReducer(s, { type: "setSelection", rect: { x: 10.2, y: 5.5, width: 20.4, height: 10 } });
        s = m.editorReducer(s, { type: "crop" });
        return { crop: s.doc.crop, exported: await h.png("pattern", s.doc),
                 cropped: await h.cropPng("pattern", 100, 60, s.doc.crop), source: h.source("pattern", 100, 60) };)");
    EXPECT_EQ(r["crop"], json::parse(R"({"x": 10, "y": 5, "width": 21, "height": 11})"));
    Pixels exported(r["exported"]), cropped(r["cropped"]), source(r["source"]);
    ASSERT_EQ(exported.width, 21);
    ASSERT_EQ(exported.height, 11);
    EXPECT_EQ(exported.at(0, 0), source.at(10, 5));
    // (4, 3) in the export is (14, 8) in the shot, inside the filled box that starts at (12, 7).
    expect_color(exported.at(4, 3), blue);
    ASSERT_EQ(cropped.width, 21);
    ASSERT_EQ(cropped.height, 11);
    // cropPng is given no document, so the source pixels must come back unmarked even where the
    // box lies.
    EXPECT_EQ(cropped.region(0, 0, 21, 11), source.region(10, 5, 21, 11));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    framework::Builder builder;
    // The empty on_run replaces the default keep_running, so run events go unanswered here.
    return run_tests_in(builder.build(pixmora_lib::build_context(webkit_render::harness_assets)), g_app,
                        {.on_run = {}});
}
