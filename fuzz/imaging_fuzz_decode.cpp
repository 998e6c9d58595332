#include "imaging/decoders.h"

#include <cstddef>
#include <cstdint>

// The program's own limits: a lower pixel budget would hide every input whose cost lies between it
// and the real one, such as a few bytes declaring an image of 2^28 pixels.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const imaging::detail::Limits limits;
    imaging::Image image;
    if (imaging::detail::decode_image({data, size}, limits, image)) {
        // Touch every byte so a short buffer shows up under the sanitizer.
        unsigned sum = 0;
        for (const std::uint8_t byte : image.pixels) {
            sum += byte;
        }
        static volatile unsigned sink;
        sink = sum;
        if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
            __builtin_trap();
        }
        // Premultiplied: no colour above its alpha.
        for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
            const std::uint8_t alpha = image.pixels[i + 3];
            if (image.pixels[i] > alpha || image.pixels[i + 1] > alpha || image.pixels[i + 2] > alpha) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
