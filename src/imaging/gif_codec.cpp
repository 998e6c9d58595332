#include "imaging/decoders.h"

namespace imaging::detail {

bool decode_gif(std::span<const std::uint8_t>, const Limits&, Image&) { return false; }

} // namespace imaging::detail
