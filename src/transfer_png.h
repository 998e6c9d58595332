#pragma once

#include "imaging/imaging.h"

#include <cstdint>
#include <expected>
#include <vector>

// The frozen display images reach the overlay pages as PNG bytes that nothing keeps beyond the
// overlay, so they are written for speed alone: rows unfiltered, deflate's stored blocks, and the
// checksums computed in strips on several threads. A 4K frame takes a few milliseconds, where a
// compressing encoder takes tens, and the page's decoder has nothing to inflate.
namespace transfer_png {

[[nodiscard]] std::expected<std::vector<std::uint8_t>, imaging::ImageError> encode(const imaging::Image& image);

} // namespace transfer_png
