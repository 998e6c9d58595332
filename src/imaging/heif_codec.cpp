#include "imaging/decoders.h"

#include <libheif/heif.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace imaging::detail {

namespace {

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

// libheif decodes into planes of its own and the image is then copied out: about three canvases.
constexpr unsigned heif_canvases = 3;

// libheif sizes a grid or overlay from the item's own description and only checks each side against
// its limit, so a file of a few hundred bytes can make it allocate gigabytes for the canvas and
// decode one tile thousands of times. These checks read the item boxes themselves, before anything
// is decoded.
class Boxes {
public:
    Boxes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t size() const { return size_; }
    bool has(std::size_t at, std::size_t count) const { return at <= size_ && count <= size_ - at; }
    std::uint64_t read(std::size_t at, unsigned bytes) const {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            value = (value << 8) | data_[at + i];
        }
        return value;
    }
    const std::uint8_t* at(std::size_t offset) const { return data_ + offset; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

struct Box {
    char type[5] = {};
    std::size_t body = 0; // offset of the box's content
    std::size_t end = 0;
};

// The box starting at `at` within [at, limit), or nothing when its header does not fit.
std::optional<Box> box_at(const Boxes& file, std::size_t at, std::size_t limit) {
    if (limit > file.size() || !file.has(at, 8) || at + 8 > limit) {
        return std::nullopt;
    }
    std::uint64_t size = file.read(at, 4);
    Box box;
    std::memcpy(box.type, file.at(at + 4), 4);
    box.body = at + 8;
    if (size == 1) {
        if (at + 16 > limit) {
            return std::nullopt;
        }
        size = file.read(at + 8, 8);
        box.body = at + 16;
    } else if (size == 0) {
        size = limit - at;
    }
    if (size < box.body - at || size > limit - at) {
        return std::nullopt;
    }
    box.end = at + static_cast<std::size_t>(size);
    return box;
}

template <typename Visit>
bool for_each_box(const Boxes& file, std::size_t from, std::size_t to, Visit visit) {
    for (std::size_t at = from; at < to;) {
        const auto box = box_at(file, at, to);
        if (!box) {
            return false;
        }
        if (!visit(*box)) {
            return false;
        }
        at = box->end;
    }
    return true;
}

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Item {
    char type[5] = {};
    int construction = 0; // 0: offsets in the file, 1: in the idat box
    std::vector<Extent> extents;
    std::vector<std::uint32_t> tiles; // dimg references, in order
    std::uint64_t width = 0;          // from its ispe property, when it has one
    std::uint64_t height = 0;
};

struct Meta {
    std::map<std::uint32_t, Item> items;
    std::size_t idat_body = 0;
    std::size_t idat_end = 0;
};

// A cursor over one box's content that fails once it would read past the end.
struct Cursor {
    const Boxes& file;
    std::size_t at;
    std::size_t end;
    bool ok = true;
    std::uint64_t take(unsigned bytes) {
        if (!ok || at > end || bytes > end - at) {
            ok = false;
            return 0;
        }
        const std::uint64_t value = file.read(at, bytes);
        at += bytes;
        return value;
    }
};

bool read_infe(const Boxes& file, const Box& box, Meta& meta) {
    Cursor c{file, box.body, box.end};
    const auto version = c.take(1);
    c.take(3);
    if (version < 2) {
        return c.ok; // no item type: not an image item
    }
    const auto id = static_cast<std::uint32_t>(c.take(version == 2 ? 2 : 4));
    c.take(2);
    if (!c.ok || !file.has(c.at, 4) || c.at + 4 > c.end) {
        return false;
    }
    // An id described twice is refused: libheif keeps the first description and these checks would
    // otherwise judge the last, so a grid could pass as a plain image.
    Item& item = meta.items[id];
    if (item.type[0] != '\0' || std::memcmp(file.at(c.at), "\0\0\0\0", 4) == 0) {
        return false;
    }
    std::memcpy(item.type, file.at(c.at), 4);
    return true;
}

bool read_iinf(const Boxes& file, const Box& box, Meta& meta) {
    Cursor c{file, box.body, box.end};
    const auto version = c.take(1);
    c.take(3);
    c.take(version == 0 ? 2 : 4);
    return c.ok && for_each_box(file, c.at, box.end, [&](const Box& child) {
               return std::strcmp(child.type, "infe") != 0 || read_infe(file, child, meta);
           });
}

constexpr std::uint64_t max_kept_extents = 16;

bool read_iloc(const Boxes& file, const Box& box, Meta& meta) {
    Cursor c{file, box.body, box.end};
    const auto version = c.take(1);
    c.take(3);
    const auto sizes = c.take(2);
    const unsigned offset_size = (sizes >> 12) & 15;
    const unsigned length_size = (sizes >> 8) & 15;
    const unsigned base_size = (sizes >> 4) & 15;
    const unsigned index_size = version >= 1 ? sizes & 15 : 0;
    const auto count = c.take(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < count && c.ok; ++i) {
        const auto id = static_cast<std::uint32_t>(c.take(version < 2 ? 2 : 4));
        int construction = 0;
        if (version >= 1) {
            construction = static_cast<int>(c.take(2) & 15);
        }
        c.take(2);
        const auto base = c.take(base_size);
        const auto extents = c.take(2);
        Item& item = meta.items[id];
        item.construction = construction;
        item.extents.clear();
        // Only the start of an item's data is read here, so a few extents are enough to keep; the
        // others are stepped over at once (with field sizes of 0 they take no bytes at all).
        const std::uint64_t kept = std::min<std::uint64_t>(extents, max_kept_extents);
        for (std::uint64_t e = 0; e < kept && c.ok; ++e) {
            c.take(index_size);
            const auto offset = c.take(offset_size);
            const auto length = c.take(length_size);
            item.extents.push_back({base + offset, length});
        }
        const std::uint64_t skipped = (extents - kept) * (index_size + offset_size + length_size);
        if (skipped > c.end - std::min(c.at, c.end)) {
            return false;
        }
        c.at += static_cast<std::size_t>(skipped);
    }
    return c.ok;
}

bool read_iref(const Boxes& file, const Box& box, Meta& meta) {
    Cursor c{file, box.body, box.end};
    const auto version = c.take(1);
    c.take(3);
    const unsigned id_size = version == 0 ? 2 : 4;
    return c.ok && for_each_box(file, c.at, box.end, [&](const Box& reference) {
               Cursor r{file, reference.body, reference.end};
               const auto from = static_cast<std::uint32_t>(r.take(id_size));
               const auto count = r.take(2);
               const bool tiles = std::strcmp(reference.type, "dimg") == 0;
               for (std::uint64_t i = 0; i < count && r.ok; ++i) {
                   const auto to = static_cast<std::uint32_t>(r.take(id_size));
                   if (tiles) {
                       meta.items[from].tiles.push_back(to);
                   }
               }
               return r.ok;
           });
}

bool read_iprp(const Boxes& file, const Box& box, Meta& meta) {
    // Properties by their 1-based index in ipco; only the sizes matter here.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
    std::vector<Box> associations;
    const bool ok = for_each_box(file, box.body, box.end, [&](const Box& child) {
        if (std::strcmp(child.type, "ipco") == 0) {
            return for_each_box(file, child.body, child.end, [&](const Box& property) {
                Cursor p{file, property.body, property.end};
                if (std::strcmp(property.type, "ispe") == 0) {
                    p.take(4);
                    const auto width = p.take(4);
                    const auto height = p.take(4);
                    sizes.emplace_back(width, height);
                    return p.ok;
                }
                sizes.emplace_back(0, 0);
                return true;
            });
        }
        if (std::strcmp(child.type, "ipma") == 0) {
            associations.push_back(child);
        }
        return true;
    });
    if (!ok) {
        return false;
    }
    for (const Box& ipma : associations) {
        Cursor c{file, ipma.body, ipma.end};
        const auto version = c.take(1);
        const auto flags = c.take(3);
        const auto count = c.take(4);
        for (std::uint64_t i = 0; i < count && c.ok; ++i) {
            const auto id = static_cast<std::uint32_t>(c.take(version < 1 ? 2 : 4));
            const auto properties = c.take(1);
            for (std::uint64_t k = 0; k < properties && c.ok; ++k) {
                const auto index = (flags & 1) != 0 ? c.take(2) & 0x7fff : c.take(1) & 0x7f;
                if (index >= 1 && index <= sizes.size() &&
                    (sizes[index - 1].first | sizes[index - 1].second) != 0) {
                    Item& item = meta.items[id];
                    item.width = sizes[index - 1].first;
                    item.height = sizes[index - 1].second;
                }
            }
        }
        if (!c.ok) {
            return false;
        }
    }
    return true;
}

std::optional<Meta> read_meta(const Boxes& file) {
    // Only the meta box must be whole; what follows it (the coded data) is libheif's to judge.
    for (std::size_t at = 0; at < file.size();) {
        const auto top = box_at(file, at, file.size());
        if (!top) {
            return std::nullopt;
        }
        at = top->end;
        if (std::strcmp(top->type, "meta") != 0) {
            continue;
        }
        Meta meta;
        // meta is a full box: version and flags come first.
        const bool ok = for_each_box(file, top->body + 4, top->end, [&](const Box& child) {
            if (std::strcmp(child.type, "iinf") == 0) {
                return read_iinf(file, child, meta);
            }
            if (std::strcmp(child.type, "iloc") == 0) {
                return read_iloc(file, child, meta);
            }
            if (std::strcmp(child.type, "iref") == 0) {
                return read_iref(file, child, meta);
            }
            if (std::strcmp(child.type, "iprp") == 0) {
                return read_iprp(file, child, meta);
            }
            if (std::strcmp(child.type, "idat") == 0) {
                meta.idat_body = child.body;
                meta.idat_end = child.end;
            }
            return true;
        });
        if (!ok) {
            return std::nullopt;
        }
        return meta;
    }
    return std::nullopt;
}

// The first `count` bytes of an item's data, wherever its extents put them.
std::optional<std::vector<std::uint8_t>> item_head(const Boxes& file, const Meta& meta, const Item& item,
                                                   std::size_t count) {
    std::vector<std::uint8_t> head;
    const std::size_t base = item.construction == 1 ? meta.idat_body : 0;
    const std::size_t end = item.construction == 1 ? meta.idat_end : file.size();
    if (item.construction > 1) {
        return std::nullopt;
    }
    for (const Extent& extent : item.extents) {
        if (head.size() >= count) {
            break;
        }
        // A length of 0 means the data runs to the end of its container.
        const std::uint64_t length =
            extent.length == 0 ? end - std::min<std::uint64_t>(end, base + extent.offset) : extent.length;
        if (extent.offset > end - base || length > end - base - extent.offset) {
            return std::nullopt;
        }
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, count - head.size()));
        const std::uint8_t* from = file.at(base + static_cast<std::size_t>(extent.offset));
        head.insert(head.end(), from, from + take);
    }
    if (head.size() < count) {
        return std::nullopt;
    }
    return head;
}

// The canvas a grid or overlay item declares: bytes 2-3 of a grid are its rows and columns less one,
// then (after an overlay's four 16-bit fill values) the output width and height, 32-bit when bit 0
// of the flags is set.
struct Canvas {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t tiles = 0; // for a grid
};

std::optional<Canvas> read_canvas(const Boxes& file, const Meta& meta, const Item& item, bool grid) {
    const auto head = item_head(file, meta, item, 2);
    if (!head) {
        return std::nullopt;
    }
    const unsigned field = ((*head)[1] & 1) != 0 ? 4 : 2;
    const std::size_t sizes_at = grid ? 4 : 10;
    const auto full = item_head(file, meta, item, sizes_at + 2 * field);
    if (!full) {
        return std::nullopt;
    }
    const Boxes data(full->data(), full->size());
    Canvas canvas;
    canvas.width = data.read(sizes_at, field);
    canvas.height = data.read(sizes_at + field, field);
    if (grid) {
        canvas.tiles = (std::uint64_t{(*full)[2]} + 1) * (std::uint64_t{(*full)[3]} + 1);
    }
    return canvas;
}

// Every image item of the file within the limits before libheif decodes any: the sizes its
// properties declare, each grid's and overlay's canvas, and for a grid its tiles, which together
// may hold no more pixels than one image may. Sizes and canvases answer to the file's size too.
bool items_within_limits(std::span<const std::uint8_t> bytes, const Limits& limits) {
    const Boxes file(bytes.data(), bytes.size());
    const auto meta = read_meta(file);
    if (!meta) {
        return false;
    }
    for (const auto& [id, item] : meta->items) {
        if ((item.width | item.height) != 0 &&
            (checked_rgba_size(item.width, item.height, limits) == 0 ||
             !fillable(item.width, item.height, bytes.size(), limits, heif_canvases))) {
            return false;
        }
        const bool grid = std::strcmp(item.type, "grid") == 0;
        if (!grid && std::strcmp(item.type, "iovl") != 0) {
            continue;
        }
        const auto canvas = read_canvas(file, *meta, item, grid);
        if (!canvas || checked_rgba_size(canvas->width, canvas->height, limits) == 0 ||
            !fillable(canvas->width, canvas->height, bytes.size(), limits, heif_canvases)) {
            return false;
        }
        if (!grid) {
            continue;
        }
        if (item.tiles.size() != canvas->tiles) {
            return false;
        }
        std::uint64_t tile_pixels = 0;
        for (const std::uint32_t tile_id : item.tiles) {
            const auto tile = meta->items.find(tile_id);
            if (tile == meta->items.end() ||
                checked_rgba_size(tile->second.width, tile->second.height, limits) == 0) {
                return false;
            }
            tile_pixels += tile->second.width * tile->second.height;
            if (tile_pixels > limits.max_pixels) {
                return false;
            }
        }
    }
    return true;
}

// The size libheif itself reads for an image, which a file can make differ from what its properties
// say (an image without a size property takes the size of its coded data).
bool handle_within_limits(const heif_image_handle* handle, std::size_t input_bytes, const Limits& limits) {
    const int width = heif_image_handle_get_width(handle);
    const int height = heif_image_handle_get_height(handle);
    return width > 0 && height > 0 &&
           checked_rgba_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), limits) !=
               0 &&
           fillable(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), input_bytes,
                    limits, heif_canvases);
}

// The primary image and the auxiliary images decoded with it (alpha, depth).
bool auxiliaries_within_limits(const heif_image_handle* primary, std::size_t input_bytes,
                               const Limits& limits) {
    const int count = heif_image_handle_get_number_of_auxiliary_images(primary, 0);
    if (count < 0) {
        return false;
    }
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    heif_image_handle_get_list_of_auxiliary_image_IDs(primary, 0, ids.data(), count);
    const int depth_count = heif_image_handle_get_number_of_depth_images(primary);
    std::vector<heif_item_id> depth_ids(static_cast<std::size_t>(std::max(depth_count, 0)));
    heif_image_handle_get_list_of_depth_image_IDs(primary, depth_ids.data(), depth_count);
    for (const heif_item_id id : ids) {
        heif_image_handle* raw = nullptr;
        if (heif_image_handle_get_auxiliary_image_handle(primary, id, &raw).code != heif_error_Ok) {
            return false;
        }
        std::unique_ptr<heif_image_handle, HandleRelease> auxiliary{raw};
        if (!handle_within_limits(auxiliary.get(), input_bytes, limits)) {
            return false;
        }
    }
    for (const heif_item_id id : depth_ids) {
        heif_image_handle* raw = nullptr;
        if (heif_image_handle_get_depth_image_handle(primary, id, &raw).code != heif_error_Ok) {
            return false;
        }
        std::unique_ptr<heif_image_handle, HandleRelease> depth{raw};
        if (!handle_within_limits(depth.get(), input_bytes, limits)) {
            return false;
        }
    }
    return true;
}

void initialise_once() {
    // The plugins stay loaded for the life of the process.
    static const bool initialised = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)initialised;
}

} // namespace

bool decode_heif(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
        heif_check_filetype(bytes.data(), static_cast<int>(bytes.size())) != heif_filetype_yes_supported) {
        return false;
    }
    if (!items_within_limits(bytes, limits)) {
        return false;
    }
    initialise_once();
    std::unique_ptr<heif_context, ContextFree> context{heif_context_alloc()};
    if (!context) {
        return false;
    }
    heif_context_set_maximum_image_size_limit(
        context.get(), static_cast<int>(std::min<std::uint64_t>(limits.max_side, INT_MAX)));
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok) {
        return false;
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) {
        return false;
    }
    std::unique_ptr<heif_image_handle, HandleRelease> handle{raw_handle};
    if (!handle_within_limits(handle.get(), bytes.size(), limits) ||
        !auxiliaries_within_limits(handle.get(), bytes.size(), limits)) {
        return false;
    }
    std::unique_ptr<heif_decoding_options, OptionsFree> options{heif_decoding_options_alloc()};
    if (!options) {
        return false;
    }
    // Rotation and mirroring stored with the image are left to whoever reads its properties: the
    // pixels come as the file stores them.
    options->ignore_transformations = 1;
    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get())
            .code != heif_error_Ok) {
        return false;
    }
    std::unique_ptr<heif_image, ImageRelease> image{raw_image};
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (width <= 0 || height <= 0) {
        return false;
    }
    const std::size_t size =
        checked_rgba_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), limits);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    if (size == 0 || plane == nullptr || stride < 0 || static_cast<std::size_t>(stride) < row_bytes) {
        return false;
    }
    std::vector<std::uint8_t> pixels = pixel_buffer(size);
    for (int y = 0; y < height; ++y) {
        std::memcpy(pixels.data() + static_cast<std::size_t>(y) * row_bytes,
                    plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), row_bytes);
    }
    if (heif_image_is_premultiplied_alpha(image.get()) == 0) {
        premultiply_pixels(pixels.data(), size / 4);
    } else {
        clamp_to_alpha(pixels.data(), size / 4);
    }
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels = std::move(pixels);
    return true;
}

} // namespace imaging::detail
