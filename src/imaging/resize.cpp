#include "imaging/resize.h"

#include "imaging/pixel_ops.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace imaging::detail {

namespace {

constexpr double lobes = 3.0;

double lanczos(double x) {
    x = std::abs(x);
    if (x < 1e-9) {
        return 1.0;
    }
    if (x >= lobes) {
        return 0.0;
    }
    const double px = std::numbers::pi * x;
    return lobes * std::sin(px) * std::sin(px / lobes) / (px * px);
}

// For each output index, the first contributing input index and the normalised weights.
struct Taps {
    std::vector<std::size_t> first;
    std::vector<std::size_t> count;
    std::size_t width = 0; // weights per output index, padded
    std::vector<float> weights;
};

Taps make_taps(std::size_t in_size, std::size_t out_size) {
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    const double stretch = std::max(scale, 1.0);
    const double support = lobes * stretch;
    Taps taps;
    taps.width = static_cast<std::size_t>(std::ceil(support * 2)) + 2;
    taps.first.resize(out_size);
    taps.count.resize(out_size);
    taps.weights.assign(out_size * taps.width, 0.0f);
    for (std::size_t i = 0; i < out_size; ++i) {
        const double centre = (static_cast<double>(i) + 0.5) * scale;
        const auto low = static_cast<std::ptrdiff_t>(std::floor(centre - support + 0.5));
        const auto high = static_cast<std::ptrdiff_t>(std::ceil(centre + support - 0.5));
        const std::size_t first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(low, 0));
        const std::size_t last =
            static_cast<std::size_t>(std::min<std::ptrdiff_t>(high, static_cast<std::ptrdiff_t>(in_size) - 1));
        double sum = 0.0;
        std::size_t n = 0;
        float* row = taps.weights.data() + i * taps.width;
        for (std::size_t j = first; j <= last && n < taps.width; ++j, ++n) {
            const double w = lanczos((static_cast<double>(j) + 0.5 - centre) / stretch);
            row[n] = static_cast<float>(w);
            sum += w;
        }
        if (sum != 0.0) {
            for (std::size_t k = 0; k < n; ++k) {
                row[k] = static_cast<float>(row[k] / sum);
            }
        }
        taps.first[i] = first;
        taps.count[i] = n;
    }
    return taps;
}

std::uint8_t to_byte(float value) {
    return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
}

} // namespace

bool resize_lanczos(const Image& source, std::size_t width, std::size_t height, Image& out) {
    if (image_byte_size(source) == 0) {
        return false;
    }
    const std::size_t out_bytes = checked_rgba_size(width, height, Limits{});
    if (out_bytes == 0) {
        return false;
    }
    const std::size_t in_width = source.width;
    const std::size_t in_height = source.height;
    const Taps horizontal = make_taps(in_width, width);
    const Taps vertical = make_taps(in_height, height);

    // The vertical pass first: it runs over whole rows, which vectorises, and when shrinking it
    // leaves fewer rows for the horizontal pass, whose taps gather.
    std::vector<float> middle(height * in_width * 4);
    const std::size_t in_row_floats = in_width * 4;
    for (std::size_t y = 0; y < height; ++y) {
        float* __restrict mid_row = middle.data() + y * in_row_floats;
        const float* w = vertical.weights.data() + y * vertical.width;
        for (std::size_t k = 0; k < vertical.count[y]; ++k) {
            const std::uint8_t* __restrict in_row = source.pixels.data() + (vertical.first[y] + k) * in_row_floats;
            const float weight = w[k];
            for (std::size_t i = 0; i < in_row_floats; ++i) {
                mid_row[i] += weight * static_cast<float>(in_row[i]);
            }
        }
    }
    std::vector<std::uint8_t> pixels(out_bytes);
    for (std::size_t y = 0; y < height; ++y) {
        const float* mid_row = middle.data() + y * in_row_floats;
        std::uint8_t* out_row = pixels.data() + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            const float* w = horizontal.weights.data() + x * horizontal.width;
            const float* p = mid_row + horizontal.first[x] * 4;
            float r = 0, g = 0, b = 0, a = 0;
            for (std::size_t k = 0; k < horizontal.count[x]; ++k, p += 4) {
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
                a += w[k] * p[3];
            }
            // Lanczos overshoots at edges; keeping colour at or below alpha keeps the result a valid
            // premultiplied pixel.
            const std::uint8_t alpha = to_byte(a);
            out_row[x * 4 + 0] = std::min(to_byte(r), alpha);
            out_row[x * 4 + 1] = std::min(to_byte(g), alpha);
            out_row[x * 4 + 2] = std::min(to_byte(b), alpha);
            out_row[x * 4 + 3] = alpha;
        }
    }
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels = std::move(pixels);
    return true;
}

} // namespace imaging::detail
