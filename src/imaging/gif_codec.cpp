#include "imaging/decoders.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace imaging::detail {

namespace {

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};

int read_from_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    if (length <= 0) {
        return 0;
    }
    const std::size_t count = std::min(static_cast<std::size_t>(length), reader->size - reader->position);
    std::memcpy(out, reader->data + reader->position, count);
    reader->position += count;
    return static_cast<int>(count);
}

struct GifClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// The row of the frame that the n-th line read belongs to: interlaced frames come in four passes.
std::size_t frame_row(std::size_t line, std::size_t height, bool interlaced) {
    if (!interlaced) {
        return line;
    }
    const std::size_t starts[] = {0, 4, 2, 1};
    const std::size_t steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        const std::size_t rows = height > starts[pass] ? (height - starts[pass] + steps[pass] - 1) / steps[pass] : 0;
        if (line < rows) {
            return starts[pass] + line * steps[pass];
        }
        line -= rows;
    }
    return height; // past the frame: ignored
}

} // namespace

// Reads records up to the first frame only, so the later frames of an animation cost nothing, and
// draws that frame onto the logical screen, transparent where it does not cover.
bool decode_gif(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out) {
    MemoryReader reader{bytes.data(), bytes.size(), 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifClose> gif{DGifOpen(&reader, read_from_memory, &error)};
    if (!gif) {
        return false;
    }
    int transparent_index = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) != GIF_OK) {
            return false;
        }
        if (record == TERMINATE_RECORD_TYPE) {
            return false; // no frame at all
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) {
                return false;
            }
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                transparent_index = (block[1] & 0x01) != 0 ? block[4] : -1;
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) {
                    return false;
                }
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) {
            return false;
        }
        if (DGifGetImageDesc(gif.get()) != GIF_OK) {
            return false;
        }
        break;
    }

    const GifImageDesc& frame = gif->Image;
    if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0) {
        return false;
    }
    const auto frame_width = static_cast<std::size_t>(frame.Width);
    const auto frame_height = static_cast<std::size_t>(frame.Height);
    // Frames are bounded like images: the lines of a huge frame would be decoded even where clipped.
    if (checked_rgba_size(frame_width, frame_height, limits) == 0 ||
        !fillable(frame_width, frame_height, bytes.size(), limits, 1)) {
        return false;
    }
    std::size_t canvas_width = gif->SWidth > 0 ? static_cast<std::size_t>(gif->SWidth) : 0;
    std::size_t canvas_height = gif->SHeight > 0 ? static_cast<std::size_t>(gif->SHeight) : 0;
    if (canvas_width == 0 || canvas_height == 0) {
        canvas_width = static_cast<std::size_t>(frame.Left) + frame_width;
        canvas_height = static_cast<std::size_t>(frame.Top) + frame_height;
    }
    // The screen is allocated before any line is read, so it answers to the file's size as a frame
    // does, even though the part the frame leaves uncovered needs no data.
    const std::size_t size = checked_rgba_size(canvas_width, canvas_height, limits);
    if (size == 0 || !fillable(canvas_width, canvas_height, bytes.size(), limits, 1)) {
        return false;
    }
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr || colours->Colors == nullptr || colours->ColorCount <= 0) {
        return false;
    }

    std::vector<std::uint8_t> pixels = pixel_buffer(size);
    std::vector<GifPixelType> line(frame_width);
    for (std::size_t n = 0; n < frame_height; ++n) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK) {
            return false;
        }
        const std::size_t y = static_cast<std::size_t>(frame.Top) + frame_row(n, frame_height, frame.Interlace);
        if (y >= canvas_height) {
            continue;
        }
        std::uint8_t* row = pixels.data() + y * canvas_width * 4;
        for (std::size_t x = 0; x < frame_width; ++x) {
            const std::size_t cx = static_cast<std::size_t>(frame.Left) + x;
            if (cx >= canvas_width) {
                break;
            }
            const int index = line[x];
            if (index == transparent_index) {
                continue;
            }
            std::uint8_t* p = row + cx * 4;
            if (index < colours->ColorCount) {
                p[0] = colours->Colors[index].Red;
                p[1] = colours->Colors[index].Green;
                p[2] = colours->Colors[index].Blue;
            }
            p[3] = 255; // an index past the colour table shows black
        }
    }
    out.width = static_cast<std::uint32_t>(canvas_width);
    out.height = static_cast<std::uint32_t>(canvas_height);
    out.pixels = std::move(pixels);
    return true;
}

} // namespace imaging::detail
