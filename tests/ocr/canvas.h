#pragma once

#include "imaging/imaging.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// Draws test pictures with cairo and pango, as text appears on a screen.
namespace ocr_test {

// A colour written as on a web page: Rgb{0x20406f}.
struct Rgb {
    std::uint32_t hex = 0;
};

class Canvas {
public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Grey levels from 0 (black) to 255 (white).
    void fill(int x, int y, int width, int height, int grey);
    void fill(int x, int y, int width, int height, Rgb colour);
    // DejaVu Sans at the given pixel size, the top of the layout at y.
    void text(int x, int y, const std::string& text, int pixel_size, int grey);
    void text(int x, int y, const std::string& text, int pixel_size, Rgb colour);
    [[nodiscard]] int text_width(const std::string& text, int pixel_size);
    // Pastes a PNG file (a code drawn by an outside tool) at integer scale.
    void paste_png(const std::filesystem::path& file, int x, int y, int scale = 1);
    [[nodiscard]] imaging::Image image() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Character error rate: edit distance in code points over the expected length.
[[nodiscard]] double character_error_rate(const std::string& expected, const std::string& actual);
// Word error rate: edit distance in words (split at blanks and line breaks) over the expected count,
// so that words out of order count as errors.
[[nodiscard]] double word_error_rate(const std::string& expected, const std::string& actual);

} // namespace ocr_test
