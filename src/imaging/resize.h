#pragma once

#include "imaging/imaging.h"

#include <cstddef>

namespace imaging::detail {

// Redraws a valid premultiplied image at exactly width x height with a separable Lanczos-3 filter,
// widened by the scale factor when shrinking so every source pixel contributes. False when a target
// side is 0 or the target buffer would exceed the decoding limits.
[[nodiscard]] bool resize_lanczos(const Image& source, std::size_t width, std::size_t height, Image& out);

} // namespace imaging::detail
