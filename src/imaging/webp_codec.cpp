#include "imaging/decoders.h"

namespace imaging::detail {

bool decode_webp(std::span<const std::uint8_t>, const Limits&, Image&) { return false; }

} // namespace imaging::detail
