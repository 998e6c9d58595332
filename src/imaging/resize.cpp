#include "imaging/resize.h"

#include "imaging/parallel.h"
#include "imaging/pixel_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// For each output index, the first contributing input index and its weights in fixed point, summing
// to one (1 << weight_bits), padded with zero weights to the same count for every index.
constexpr int weight_bits = 14;
// The vertical pass keeps 6 fractional bits in its 16-bit results, so rounding to bytes happens once.
constexpr int middle_bits = 6;

struct Taps {
    std::vector<std::uint32_t> first;
    std::size_t count = 0; // weights per output index
    std::vector<std::int16_t> weights;
};

Taps make_taps(std::size_t in_size, std::size_t out_size) {
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    const double stretch = std::max(scale, 1.0);
    const double support = lobes * stretch;
    Taps taps;
    const std::size_t span = static_cast<std::size_t>(std::ceil(support * 2)) + 2;
    taps.count = std::min(span, in_size);
    taps.first.resize(out_size);
    taps.weights.assign(out_size * taps.count, 0);
    std::vector<double> row(span);
    for (std::size_t i = 0; i < out_size; ++i) {
        const double centre = (static_cast<double>(i) + 0.5) * scale;
        const auto low = static_cast<std::ptrdiff_t>(std::floor(centre - support + 0.5));
        const auto high = static_cast<std::ptrdiff_t>(std::ceil(centre + support - 0.5));
        const std::size_t first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(low, 0));
        const std::size_t last =
            static_cast<std::size_t>(std::min<std::ptrdiff_t>(high, static_cast<std::ptrdiff_t>(in_size) - 1));
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t j = first; j <= last && n < span; ++j, ++n) {
            row[n] = lanczos((static_cast<double>(j) + 0.5 - centre) / stretch);
            sum += row[n];
        }
        // The window is shifted left where it would run past the end, so every index reads count
        // inputs; the extra ones get weight 0.
        const std::size_t start = std::min(first, in_size - taps.count);
        std::int16_t* weights = taps.weights.data() + i * taps.count;
        int total = 0;
        std::size_t largest = first - start;
        for (std::size_t k = 0; k < n && first - start + k < taps.count; ++k) {
            const double w = sum != 0.0 ? row[k] / sum : 0.0;
            const int fixed = static_cast<int>(std::lround(w * (1 << weight_bits)));
            weights[first - start + k] = static_cast<std::int16_t>(fixed);
            total += fixed;
            if (std::abs(fixed) > std::abs(weights[largest])) {
                largest = first - start + k;
            }
        }
        // Rounding each weight may leave the sum a little off one: the largest weight takes it up.
        weights[largest] = static_cast<std::int16_t>(weights[largest] + (1 << weight_bits) - total);
        taps.first[i] = static_cast<std::uint32_t>(start);
    }
    return taps;
}

std::uint8_t to_byte(std::int32_t fixed, int bits) {
    const std::int32_t value = (fixed + (1 << (bits - 1))) >> bits;
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Output rows [first_row, end_row): the vertical pass over whole rows into 16-bit fixed point, then
// the horizontal pass, one band at a time so the intermediate rows stay in cache.
void resize_rows(const Image& source, const Taps& horizontal, const Taps& vertical, std::size_t width,
                 std::size_t first_row, std::size_t end_row, std::uint8_t* pixels) {
    const std::size_t in_row_bytes = std::size_t{source.width} * 4;
    std::vector<std::int32_t> sums(in_row_bytes);
    std::vector<std::int16_t> middle(in_row_bytes);
    for (std::size_t y = first_row; y < end_row; ++y) {
        std::int32_t* __restrict acc = sums.data();
        std::fill(sums.begin(), sums.end(), 0);
        const std::int16_t* w = vertical.weights.data() + y * vertical.count;
        for (std::size_t k = 0; k < vertical.count; ++k) {
            const std::uint8_t* __restrict in_row =
                source.pixels.data() + (vertical.first[y] + k) * in_row_bytes;
            const std::int32_t weight = w[k];
            if (weight == 0) {
                continue;
            }
            for (std::size_t i = 0; i < in_row_bytes; ++i) {
                acc[i] += weight * in_row[i];
            }
        }
        std::int16_t* __restrict mid = middle.data();
        constexpr int shift = weight_bits - middle_bits;
        for (std::size_t i = 0; i < in_row_bytes; ++i) {
            mid[i] = static_cast<std::int16_t>((acc[i] + (1 << (shift - 1))) >> shift);
        }
        std::uint8_t* out_row = pixels + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            const std::int16_t* hw = horizontal.weights.data() + x * horizontal.count;
            const std::int16_t* p = mid + std::size_t{horizontal.first[x]} * 4;
            std::int32_t r = 0, g = 0, b = 0, a = 0;
            for (std::size_t k = 0; k < horizontal.count; ++k, p += 4) {
                const std::int32_t weight = hw[k];
                r += weight * p[0];
                g += weight * p[1];
                b += weight * p[2];
                a += weight * p[3];
            }
            // Lanczos overshoots at edges; keeping colour at or below alpha keeps the result a valid
            // premultiplied pixel.
            constexpr int bits = weight_bits + middle_bits;
            const std::uint8_t alpha = to_byte(a, bits);
            out_row[x * 4 + 0] = std::min(to_byte(r, bits), alpha);
            out_row[x * 4 + 1] = std::min(to_byte(g, bits), alpha);
            out_row[x * 4 + 2] = std::min(to_byte(b, bits), alpha);
            out_row[x * 4 + 3] = alpha;
        }
    }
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
    const Taps horizontal = make_taps(source.width, width);
    const Taps vertical = make_taps(source.height, height);
    std::vector<std::uint8_t> pixels = pixel_buffer(out_bytes);
    // Bands of output rows, one a processor, each worth at least a few hundred thousand taps.
    const std::size_t work_per_row = std::size_t{source.width} * vertical.count + width * horizontal.count;
    const std::size_t rows_min =
        std::max<std::size_t>(1, (std::size_t{1} << 18) / std::max<std::size_t>(work_per_row, 1));
    const std::size_t bands =
        std::clamp<std::size_t>(std::min(usable_processors(), height / rows_min), 1, height);
    run_parallel(bands, [&](std::size_t band) {
        resize_rows(source, horizontal, vertical, width, height * band / bands, height * (band + 1) / bands,
                    pixels.data());
    });
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels = std::move(pixels);
    return true;
}

namespace {

// For each source index, the output index whose block holds it; blocks are as even as whole
// pixels allow, with the larger ones spread along the side.
std::vector<std::uint32_t> block_of(std::size_t in_size, std::size_t out_size) {
    std::vector<std::uint32_t> owner(in_size);
    for (std::size_t i = 0; i < in_size; ++i) {
        owner[i] = static_cast<std::uint32_t>(i * out_size / in_size);
    }
    return owner;
}

void shrink_rows(const Image& source, const std::vector<std::uint32_t>& column_block, std::size_t width,
                 std::size_t height, std::size_t first_row, std::size_t end_row, std::uint8_t* pixels) {
    const std::size_t in_width = source.width;
    const std::size_t in_height = source.height;
    // 64 bits: a block of a large image shrunk to a few pixels holds billions of values.
    std::vector<std::uint64_t> sums(width * 4);
    std::vector<std::uint32_t> counts(width);
    for (std::size_t x = 0; x < in_width; ++x) {
        ++counts[column_block[x]];
    }
    for (std::size_t y = first_row; y < end_row; ++y) {
        // Source rows [top, bottom) are those whose block is y: the inverse of i * height / in_height.
        const std::size_t top = (y * in_height + height - 1) / height;
        const std::size_t bottom = ((y + 1) * in_height + height - 1) / height;
        std::fill(sums.begin(), sums.end(), 0);
        for (std::size_t row = top; row < bottom; ++row) {
            const std::uint8_t* __restrict in = source.pixels.data() + row * in_width * 4;
            std::uint64_t* __restrict acc = sums.data();
            for (std::size_t x = 0; x < in_width; ++x) {
                std::uint64_t* out = acc + std::size_t{column_block[x]} * 4;
                out[0] += in[x * 4 + 0];
                out[1] += in[x * 4 + 1];
                out[2] += in[x * 4 + 2];
                out[3] += in[x * 4 + 3];
            }
        }
        const std::size_t rows = bottom - top;
        std::uint8_t* out_row = pixels + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint64_t n = std::uint64_t{counts[x]} * rows;
            for (std::size_t c = 0; c < 4; ++c) {
                // An average of premultiplied pixels is itself a valid premultiplied pixel.
                out_row[x * 4 + c] = static_cast<std::uint8_t>((sums[x * 4 + c] + n / 2) / n);
            }
        }
    }
}

} // namespace

bool shrink_average(const Image& source, std::size_t width, std::size_t height, Image& out) {
    if (image_byte_size(source) == 0 || width == 0 || height == 0 || width > source.width ||
        height > source.height) {
        return false;
    }
    const std::size_t out_bytes = checked_rgba_size(width, height, Limits{});
    if (out_bytes == 0) {
        return false;
    }
    const std::vector<std::uint32_t> column_block = block_of(source.width, width);
    std::vector<std::uint8_t> pixels = pixel_buffer(out_bytes);
    // Bands of output rows, one a processor, each at least a few megabytes of source.
    const std::size_t rows_min =
        std::max<std::size_t>(1, (std::size_t{1} << 22) / (std::size_t{source.width} * 4 * (source.height / height + 1)));
    const std::size_t bands = std::clamp<std::size_t>(std::min(usable_processors(), height / rows_min), 1, height);
    run_parallel(bands, [&](std::size_t band) {
        shrink_rows(source, column_block, width, height, height * band / bands, height * (band + 1) / bands,
                    pixels.data());
    });
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels = std::move(pixels);
    return true;
}

} // namespace imaging::detail
