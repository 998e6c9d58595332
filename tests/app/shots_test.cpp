/*
 * Checks the store that holds captured shots: it numbers them on insertion, hands out their bytes
 * and images by id, and marks at most one as current. Making another shot current drops the
 * previous one, while remove leaves the current shot alone, so several tests depend on the exact
 * order of these calls. The last test runs the same calls from several threads at once and then
 * checks the ids they received.
 */
#include "shots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

imaging::ImagePtr image(std::uint32_t w, std::uint32_t h) {
    auto img = std::make_shared<imaging::Image>();
    img->width = w;
    img->height = h;
    // Four zero bytes per pixel; widening w first keeps the product from wrapping in 32 bits.
    img->pixels.assign(std::size_t(w) * h * 4, 0);
    return img;
}

shots::ShotInfo add(shots::Shots& store, std::uint32_t w = 2, std::uint32_t h = 1, double scale = 1) {
    return store.insert({1, 2, 3}, image(w, h), "image/png", scale);
}

} // namespace

TEST(Shots, IdsCountUpFromOneAndAreNotReused) {
    shots::Shots store;
    EXPECT_EQ(add(store).id, 1u);
    EXPECT_EQ(add(store).id, 2u);
    // The newest id is removed on purpose: numbering from the highest remaining entry would hand
    // out 2 again.
    store.remove(2);
    EXPECT_EQ(add(store).id, 3u);
    EXPECT_FALSE(store.info(2));
    EXPECT_EQ(store.info(3)->id, 3u);
}

TEST(Shots, OneCurrentShotThatRemovalNeverTouches) {
    shots::Shots store;
    EXPECT_FALSE(store.current());
    // The declarators run from left to right, so the ids are 1, 2 and 3.
    auto a = add(store), b = add(store), pin = add(store);
    store.make_current(a.id);
    EXPECT_EQ(store.current(), a);
    store.remove(a.id); // the current shot stays
    EXPECT_EQ(store.current(), a);
    store.make_current(a.id); // again: nothing removed
    EXPECT_TRUE(store.info(a.id));
    store.make_current(b.id); // the previous current shot goes
    EXPECT_FALSE(store.info(a.id));
    EXPECT_EQ(store.current(), b);
    EXPECT_TRUE(store.info(pin.id)); // a pinned shot beside it is kept
    store.remove(pin.id);
    EXPECT_FALSE(store.info(pin.id));
    store.remove(999); // unknown: nothing changes
    EXPECT_EQ(store.current(), b);
    // No shot ever had id 42, yet the call still displaces b, so both the current shot and b's
    // entry are gone afterwards.
    store.make_current(42); // a current id without an entry
    EXPECT_FALSE(store.current());
    EXPECT_FALSE(store.info(b.id));
}

TEST(Shots, ReadersCopyOut) {
    shots::Shots store;
    auto info = store.insert({9, 8, 7}, image(2880, 1800), "image/png", 2);
    EXPECT_EQ(info.width, 2880u);
    EXPECT_EQ(info.height, 1800u);
    auto bytes = store.bytes(info.id);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes->bytes, (std::vector<std::uint8_t>{9, 8, 7}));
    EXPECT_EQ(bytes->mime, "image/png");
    auto img = store.image(info.id);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->image->width, 2880u);
    EXPECT_EQ(img->scale, 2.0);
    EXPECT_FALSE(store.bytes(99));
    EXPECT_FALSE(store.image(99));
}

// The store keeps its own copy of the mime text: the caller's string may change or go.
TEST(Shots, MimeOutlivesTheCallersText) {
    shots::Shots store;
    std::string mime = "image/jpeg";
    auto info = store.insert({1}, image(1, 1), mime, 1);
    // The new text has the same length and overwrites the old characters, so a mere reference to
    // the caller's string would now read as x's.
    mime.assign(mime.size(), 'x');
    auto bytes = store.bytes(info.id);
    ASSERT_TRUE(bytes);
    store.make_current(info.id);
    store.make_current(add(store).id); // the entry itself is gone now
    EXPECT_EQ(bytes->mime, "image/jpeg");
    EXPECT_EQ(store.bytes(add(store).id)->mime, "image/png");
}

TEST(Shots, JsonForm) {
    EXPECT_EQ(shots::to_json({7, 2880, 1800, 2}), R"({"id":7,"width":2880,"height":1800,"scale":2.0})");
    EXPECT_EQ(shots::to_json({1, 3, 4, 1.5}), R"({"id":1,"width":3,"height":4,"scale":1.5})");
}

TEST(Shots, SafeUnderConcurrentUse) {
    shots::Shots store;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // One list per thread, sized before the threads start, so the writers share only the store and
    // need no lock here.
    std::vector<std::vector<std::uint32_t>> ids(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto info = add(store, 1 + t, 1);
                ids[t].push_back(info.id);
                // Rounds 0, 3, 6 and so on make their shot current; the others remove the shot
                // just added. No thread removes an id it made current, which is why a current shot
                // must remain at the end.
                if (i % 3 == 0)
                    store.make_current(info.id);
                else
                    store.remove(info.id);
            }
        });
    std::thread reader([&] {
        while (!stop) {
            // A writer may displace this shot before the next two calls, so an empty result is
            // legitimate and is ignored.
            if (auto c = store.current()) {
                (void)store.bytes(c->id);
                (void)store.image(c->id);
            }
        }
    });
    for (auto& t : threads)
        t.join();
    // Set only after the writers have ended, so that the reader runs alongside them until then.
    stop = true;
    reader.join();
    std::vector<std::uint32_t> all;
    for (auto& v : ids)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()); // every id handed out once
    // Four threads with 2000 insertions each, counted from 1, end at 8000 if no number is skipped.
    EXPECT_EQ(all.back(), 8000u);
    EXPECT_TRUE(store.current());
}
