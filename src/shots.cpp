/*
 * Keeps shots in a map under running 32-bit ids and remembers which one is current. insert hands
 * out the id that the other calls take, and make_current moves the mark to it and drops the shot
 * that held it before. A lookup copies fields out under the lock and answers an unknown id with
 * nullopt.
 */
#include "shots.h"

#include <nlohmann/json.hpp>

namespace shots {

std::string to_json(const ShotInfo& info) {
    nlohmann::ordered_json json;
    json["id"] = info.id;
    json["width"] = info.width;
    json["height"] = info.height;
    json["scale"] = info.scale;
    return json.dump();
}

ShotInfo Shots::insert(std::vector<std::uint8_t> bytes, imaging::ImagePtr image, std::string_view mime, double scale) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // Declared outside the locked block, so an entry pushed out after the ids have wrapped is
    // freed once the lock is released.
    std::optional<Entry> replaced;
    ShotInfo info;
    {
        std::lock_guard lock(mutex_);
        // Wraps from 4294967295 to 0 by design of the id space.
        info.id = ++inner_.next_id;
        info.width = image ? image->width : 0;
        info.height = image ? image->height : 0;
        info.scale = scale;
        Entry entry{std::move(shared), std::move(image), std::string(mime), info};
        auto [it, fresh] = inner_.entries.try_emplace(info.id);
        if (!fresh)
            replaced = std::move(it->second);
        it->second = std::move(entry);
    }
    return info;
}

void Shots::make_current(std::uint32_t id) {
    // Declared before the lock and so destroyed after it: the old shot is released without holding
    // up other threads.
    std::optional<Entry> dropped;
    std::lock_guard lock(mutex_);
    std::optional<std::uint32_t> previous = inner_.current;
    inner_.current = id;
    // With 3 current, make_current(5) erases 3; a second make_current(5) must erase nothing, or
    // the current shot would lose its own entry.
    if (previous && *previous != id) {
        if (auto it = inner_.entries.find(*previous); it != inner_.entries.end()) {
            dropped = std::move(it->second);
            inner_.entries.erase(it);
        }
    }
}

void Shots::remove(std::uint32_t id) {
    std::optional<Entry> dropped;
    std::lock_guard lock(mutex_);
    // With no current shot the comparison is false and the removal goes ahead.
    if (inner_.current == id)
        return;
    if (auto it = inner_.entries.find(id); it != inner_.entries.end()) {
        dropped = std::move(it->second);
        inner_.entries.erase(it);
    }
}

std::optional<ShotInfo> Shots::info(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = inner_.entries.find(id);
    if (it == inner_.entries.end())
        return std::nullopt;
    return it->second.info;
}

std::optional<ShotBytes> Shots::bytes(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = inner_.entries.find(id);
    if (it == inner_.entries.end())
        return std::nullopt;
    return ShotBytes{it->second.bytes, it->second.mime};
}

std::optional<ShotImage> Shots::image(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = inner_.entries.find(id);
    if (it == inner_.entries.end())
        return std::nullopt;
    return ShotImage{it->second.image, it->second.info.scale};
}

std::optional<ShotInfo> Shots::current() const {
    std::lock_guard lock(mutex_);
    if (!inner_.current)
        return std::nullopt;
    auto it = inner_.entries.find(*inner_.current);
    // make_current takes an id without looking it up, so the current id may have no entry.
    if (it == inner_.entries.end())
        return std::nullopt;
    return it->second.info;
}

} // namespace shots
