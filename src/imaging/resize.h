#pragma once

#include "imaging/imaging.h"

#include <cstddef>

namespace imaging::detail {

// Redraws a valid premultiplied image at exactly width x height with a separable Lanczos-3 filter,
// widened by the scale factor when shrinking so every source pixel contributes. False when a target
// side is 0 or the target buffer would exceed the decoding limits.
[[nodiscard]] bool resize_lanczos(const Image& source, std::size_t width, std::size_t height, Image& out);

// Shrinks a valid premultiplied image to width x height by averaging the block of source pixels
// under each output pixel: one pass over the source, so a 16000 x 16000 image takes a fraction of a
// second where the Lanczos filter takes many. For pictures shown briefly (a preview); a target side
// larger than the source's or 0 is refused.
[[nodiscard]] bool shrink_average(const Image& source, std::size_t width, std::size_t height, Image& out);

} // namespace imaging::detail
