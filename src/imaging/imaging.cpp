/*
 * Allocates zeroed pixel memory, turns error codes into fixed texts, and judges whether an image
 * looks like a photograph. The judgement walks the buffer at an even stride, puts each sampled
 * pixel into a hash set as one 32-bit value, and compares the number of distinct values with the
 * number of samples. Width and height only set the stride; the byte size alone bounds the reads.
 */
#include "imaging/imaging.h"

#include "imaging/pixel_ops.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <sys/mman.h>

namespace imaging {

std::vector<std::uint8_t> pixel_buffer(std::size_t bytes) {
    std::vector<std::uint8_t> buffer;
    // Reserving fixes the address without writing, so the advice below precedes the first fault
    // and the later resize zeroes this same block.
    buffer.reserve(bytes);
    // Huge pages for the aligned middle of a large buffer, asked for before the first write: the
    // kernel then maps 2 MiB at a fault. Where it has none to give, pages come as before.
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    if (bytes >= 2 * huge) {
        // Rounds begin up and end down to whole huge pages: a 4 MiB buffer starting at 1 MiB is
        // advised from 2 to 4 MiB.
        auto begin = (reinterpret_cast<std::uintptr_t>(buffer.data()) + huge - 1) & ~(huge - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(buffer.data()) + bytes) & ~(huge - 1);
        if (end > begin)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    buffer.resize(bytes);
    return buffer;
}

std::string_view display_text(ImageError error) {
    switch (error) {
    case ImageError::Graphics:
        return "Bild konnte nicht verarbeitet werden";
    case ImageError::Encoding:
        return "Bild konnte nicht kodiert werden";
    case ImageError::Decoding:
        return "Datei ist kein lesbares Bild";
    }
    return "Bild konnte nicht verarbeitet werden";
}

std::string_view debug_name(ImageError error) {
    switch (error) {
    case ImageError::Graphics:
        return "Graphics";
    case ImageError::Encoding:
        return "Encoding";
    case ImageError::Decoding:
        return "Decoding";
    }
    return "Graphics";
}

namespace {

constexpr std::size_t sample_budget = 160000;

// Open addressing with linear probing; kept at most half full.
class ValueSet {
  public:
    explicit ValueSet(std::size_t expected) { reset(std::bit_ceil(std::max<std::size_t>(expected * 2, 16))); }

    void insert(std::uint32_t value) {
        // Only a new value can trigger growth: with 16 slots, the ninth distinct one doubles the
        // table.
        if (place(value) && m_size * 2 > m_slots.size()) {
            grow();
        }
    }

    [[nodiscard]] std::size_t size() const { return m_size; }

  private:
    void reset(std::size_t capacity) {
        m_slots.assign(capacity, 0);
        // Occupancy is kept apart because 0 is a valid pixel value.
        m_used.assign(capacity, 0);
        m_size = 0;
    }

    bool place(std::uint32_t value) {
        // The capacity must stay a power of two for this mask; the free half of the table ends
        // every probe.
        const std::size_t mask = m_slots.size() - 1;
        std::size_t slot = (value * 0x9E3779B1u) & mask;
        while (m_used[slot] != 0) {
            if (m_slots[slot] == value) {
                return false;
            }
            slot = (slot + 1) & mask;
        }
        m_used[slot] = 1;
        m_slots[slot] = value;
        ++m_size;
        return true;
    }

    void grow() {
        std::vector<std::uint32_t> slots = std::move(m_slots);
        std::vector<std::uint8_t> used = std::move(m_used);
        // A slot depends on the capacity, so every value is placed afresh, which also recounts
        // m_size.
        reset(slots.size() * 2);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (used[i] != 0) {
                place(slots[i]);
            }
        }
    }

    std::vector<std::uint32_t> m_slots;
    std::vector<std::uint8_t> m_used;
    std::size_t m_size = 0;
};

} // namespace

bool looks_photographic(const PixelBuffer& buffer) {
    return detail::looks_photographic(buffer.data.data(), buffer.data.size(), buffer.width, buffer.height);
}

namespace detail {

bool looks_photographic(const std::uint8_t* data, std::size_t size, std::size_t width, std::size_t height) {
    if (width == 0 || height == 0) {
        return false;
    }
    if (size < 4) {
        return false;
    }
    // Pixel counts past the word size saturate; the buffer could never hold them anyway.
    std::size_t pixel_count = 0;
    if (__builtin_mul_overflow(width, height, &pixel_count)) {
        pixel_count = SIZE_MAX;
    }
    // Rounds up without an addition that could overflow: 1920x1080 gives 2,073,600 / 160,000, so
    // step 13.
    const std::size_t step = pixel_count / sample_budget + (pixel_count % sample_budget != 0 ? 1 : 0);
    const std::size_t words = size / 4;
    const std::size_t expected_samples = (words - 1) / step + 1;

    ValueSet distinct(std::min(expected_samples, sample_budget));
    std::uint64_t samples = 0;
    for (std::size_t index = 0;; index += step) {
        std::uint32_t value = 0;
        std::memcpy(&value, data + index * 4, 4);
        distinct.insert(value);
        ++samples;
        // Subtracting avoids overflow in index + step. Ten words at step 4 read 0, 4 and 8, then
        // stop.
        if (step >= words - index) {
            break;
        }
    }
    return static_cast<double>(distinct.size()) / static_cast<double>(samples) > 0.2;
}

} // namespace detail

} // namespace imaging
