#pragma once

#include "imaging/imaging.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The in-memory store of every image a page may still ask for, by id. One instance is shared by
// the whole program; every operation holds the lock only for one map operation.
namespace shots {

struct ShotInfo {
    std::uint32_t id = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double scale = 1;
    bool operator==(const ShotInfo&) const = default;
};

// {"id":…,"width":…,"height":…,"scale":…}, compact, in that order.
[[nodiscard]] std::string to_json(const ShotInfo& info);

// A shot's encoded bytes, shared and never changed once stored: a reader holds its share for as
// long as it needs them, the shot's removal notwithstanding, and nothing is copied for it.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct ShotBytes {
    SharedBytes bytes;
    std::string mime;
};

struct ShotImage {
    imaging::ImagePtr image;
    double scale = 1;
};

class Shots {
public:
    // Stores a new shot under the next id; it is not made current. The mime text is copied.
    ShotInfo insert(std::vector<std::uint8_t> bytes, imaging::ImagePtr image, std::string_view mime, double scale);
    // Drops the previously current shot when it had another id.
    void make_current(std::uint32_t id);
    // Never removes the current shot; an unknown id changes nothing.
    void remove(std::uint32_t id);

    [[nodiscard]] std::optional<ShotInfo> info(std::uint32_t id) const;
    [[nodiscard]] std::optional<ShotBytes> bytes(std::uint32_t id) const;
    [[nodiscard]] std::optional<ShotImage> image(std::uint32_t id) const;
    [[nodiscard]] std::optional<ShotInfo> current() const;

private:
    struct Entry {
        SharedBytes bytes;
        imaging::ImagePtr image;
        std::string mime;
        ShotInfo info;
    };
    struct Inner {
        std::uint32_t next_id = 0;
        std::optional<std::uint32_t> current;
        std::unordered_map<std::uint32_t, Entry> entries;
    };
    mutable std::mutex mutex_;
    Inner inner_;
};

} // namespace shots
