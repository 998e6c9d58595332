#pragma once

#include "imaging/imaging.h"

#include <cstdint>
#include <expected>
#include <vector>

// The frozen display images reach the overlay pages as PNG bytes that nothing keeps beyond the
// overlay, so they are written for speed alone: rows unfiltered, deflated at the quickest level in
// strips on several threads. They are compressed at all because the web view reads a response in
// 8 KiB pieces, one turn of the main loop each: a 4K frame stored whole is 33 MB and thousands of
// turns, while a screen deflated at the quickest level is a small part of that.
namespace transfer_png {

[[nodiscard]] std::expected<std::vector<std::uint8_t>, imaging::ImageError> encode(const imaging::Image& image);

} // namespace transfer_png
