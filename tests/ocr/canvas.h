#pragma once

#include "imaging/imaging.h"

#include <filesystem>
#include <memory>
#include <string>

// Draws test pictures with cairo and pango, as text appears on a screen.
namespace ocr_test {

class Canvas {
public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Grey levels from 0 (black) to 255 (white).
    void fill(int x, int y, int width, int height, int grey);
    // DejaVu Sans at the given pixel size, the top of the layout at y.
    void text(int x, int y, const std::string& text, int pixel_size, int grey);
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

} // namespace ocr_test
