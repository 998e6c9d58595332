/*
 * Paints test pictures on an in-memory cairo surface, copies them out as an imaging::Image, and
 * scores recognised text against the expected text. Fills, texts and pasted pictures go through
 * one context that lives as long as the canvas, so later calls cover earlier ones. image() copies
 * what stands there at that moment, and drawing may go on afterwards. Both error rates use the
 * same edit distance and differ in how they cut the text up, into code points or into words.
 */
#include "canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace ocr_test {

struct Canvas::State {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
};

Canvas::Canvas(int width, int height) : m_state(std::make_unique<State>()) {
    m_state->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    m_state->cr = cairo_create(m_state->surface);
    // A new ARGB32 surface starts fully transparent; this fill makes the ground opaque white.
    fill(0, 0, width, height, 255);
}

Canvas::~Canvas() {
    cairo_destroy(m_state->cr);
    cairo_surface_destroy(m_state->surface);
}

namespace {

// Levels outside the range are clamped, so 300 becomes 255 and cannot spill into the next channel;
// 30 gives 0x1E1E1E.
Rgb grey_of(int grey) {
    const auto level = static_cast<std::uint32_t>(std::clamp(grey, 0, 255));
    return Rgb{level << 16 | level << 8 | level};
}

void set_source(cairo_t* cr, Rgb colour) {
    cairo_set_source_rgb(cr, ((colour.hex >> 16) & 0xFF) / 255.0, ((colour.hex >> 8) & 0xFF) / 255.0,
                         (colour.hex & 0xFF) / 255.0);
}

// The caller owns the layout and must unref it. The absolute size is in Pango units, so the text's
// size does not depend on a screen resolution. text() and text_width() both build their layout
// here, so a measured width fits what is drawn.
PangoLayout* make_layout(cairo_t* cr, const std::string& text, int pixel_size) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, pixel_size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

} // namespace

void Canvas::fill(int x, int y, int width, int height, int grey) { fill(x, y, width, height, grey_of(grey)); }

void Canvas::fill(int x, int y, int width, int height, Rgb colour) {
    set_source(m_state->cr, colour);
    cairo_rectangle(m_state->cr, x, y, width, height);
    cairo_fill(m_state->cr);
}

void Canvas::text(int x, int y, const std::string& text, int pixel_size, int grey) {
    this->text(x, y, text, pixel_size, grey_of(grey));
}

void Canvas::text(int x, int y, const std::string& text, int pixel_size, Rgb colour) {
    PangoLayout* layout = make_layout(m_state->cr, text, pixel_size);
    set_source(m_state->cr, colour);
    // Pango puts the layout's top-left corner at the current point, not the baseline.
    cairo_move_to(m_state->cr, x, y);
    pango_cairo_show_layout(m_state->cr, layout);
    g_object_unref(layout);
}

int Canvas::text_width(const std::string& text, int pixel_size) {
    PangoLayout* layout = make_layout(m_state->cr, text, pixel_size);
    int width = 0, height = 0;
    // This is the logical width, which counts advances rather than inked pixels; nothing is drawn.
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return width;
}

void Canvas::paste_png(const std::filesystem::path& file, int x, int y, int scale) {
    cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
    // Cairo reports a failed load through the surface's status, not a null pointer, and the error
    // surface is released like any other.
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        throw std::runtime_error("cannot read " + file.string());
    }
    // The save and restore keep the shift and scale away from later drawing. Translating before
    // scaling leaves x and y in canvas pixels: at x = 40 and scale 2, the PNG's column 3 covers
    // columns 46 and 47.
    cairo_save(m_state->cr);
    cairo_translate(m_state->cr, x, y);
    cairo_scale(m_state->cr, scale, scale);
    cairo_set_source_surface(m_state->cr, png, 0, 0);
    // The filter belongs to the source pattern, so it is set after the source. Nearest keeps the
    // edges of enlarged modules and bars sharp instead of blending them into grey.
    cairo_pattern_set_filter(cairo_get_source(m_state->cr), CAIRO_FILTER_NEAREST);
    cairo_paint(m_state->cr);
    cairo_restore(m_state->cr);
    cairo_surface_destroy(png);
}

imaging::Image Canvas::image() const {
    // Pending drawing must reach the memory before the pixels are read directly.
    cairo_surface_flush(m_state->surface);
    imaging::Image image;
    image.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(m_state->surface));
    image.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(m_state->surface));
    image.pixels.resize(std::size_t{image.width} * image.height * 4);
    const unsigned char* data = cairo_image_surface_get_data(m_state->surface);
    int stride = cairo_image_surface_get_stride(m_state->surface);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Rows are found by the stride, which may be larger than width * 4; the output rows are
        // packed.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Cairo's ARGB32 is premultiplied in native byte order, like ours but as one word.
            std::uint32_t p = row[x];
            std::uint8_t* out = &image.pixels[(std::size_t(y) * image.width + x) * 4];
            // The word 0xFF20406F becomes the bytes 20 40 6F FF: red, green, blue, alpha.
            out[0] = (p >> 16) & 0xFF;
            out[1] = (p >> 8) & 0xFF;
            out[2] = p & 0xFF;
            out[3] = (p >> 24) & 0xFF;
        }
    }
    return image;
}

namespace {

// Decodes UTF-8 without validating it. "ü" is C3 BC: the lead byte leaves 3, and 3 << 6 | 0x3C
// gives U+00FC. The inner loop stops at the end of the text if a sequence is cut off.
std::u32string code_points(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        int length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

// Levenshtein distance between two sequences.
template <class Sequence>
std::size_t edit_distance(const Sequence& a, const Sequence& b) {
    // Two rows are enough: previous[j] is the distance from the first i - 1 elements of a to the
    // first j of b.
    std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] != b[j - 1])});
        // The finished row moves to previous, which is why the result is read from there, also
        // when a is empty.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(" \t\n", start)) != std::string::npos) {
        std::size_t end = text.find_first_of(" \t\n", start);
        // For the last word end is npos; substr then stops at the end of the text and the next
        // search ends the loop.
        words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}

} // namespace

double character_error_rate(const std::string& expected, const std::string& actual) {
    std::u32string a = code_points(expected), b = code_points(actual);
    // With nothing expected, the count of code points read stands in for the rate, avoiding a
    // division by zero. "Tur" for "Tür" gives 1/3; long surplus text can push the rate above 1.
    return a.empty() ? double(b.size()) : double(edit_distance(a, b)) / double(a.size());
}

double word_error_rate(const std::string& expected, const std::string& actual) {
    std::vector<std::string> a = words_of(expected), b = words_of(actual);
    // "b a" for "a b" takes two edits over two words, a rate of 1.
    return a.empty() ? double(b.size()) : double(edit_distance(a, b)) / double(a.size());
}

} // namespace ocr_test
