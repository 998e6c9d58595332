/*
 * Runs the checks on window sizes, positions and scales, and the wildcard matching of labels,
 * against inputs with known results. A refused number comes back as an empty result, while a
 * finite one out of range is clamped.
 */
#include "framework/app.h"
#include "framework/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(Geometry, ExtentsAreClampedAndNonFiniteRefused) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        int out; // 0: refused
    } cases[] = {{800, 800}, {0.4, 1}, {0, 1}, {-5, 1}, {32767, 32767}, {1e9, 32767}, {99.5, 100},
                 {std::nan(""), 0}, {inf, 0}, {-inf, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(c.in);
        auto r = framework::window_extent(c.in);
        // Zero can mark a refusal because the smallest accepted extent is 1: 0.4, 0 and -5 all
        // come out as 1.
        if (c.out == 0)
            EXPECT_FALSE(r.has_value());
        else
            EXPECT_EQ(r.value_or(-1), c.out);
    }
    // The fallback 0 differs from the expected limit, so a refusal fails here too.
    EXPECT_EQ(framework::window_coordinate(-1e6).value_or(0), -32768);
    EXPECT_FALSE(framework::window_coordinate(std::nan("")).has_value());
}

TEST(Geometry, ScalesMustBePositiveAndFinite) {
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(framework::checked_scale(bad).has_value()) << bad;
    EXPECT_EQ(framework::checked_scale(2.0).value_or(0), 2.0);
}

TEST(Capability, LabelPatterns) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    } cases[] = {{"editor", "editor", true},      {"editor", "editor2", false}, {"overlay-*", "overlay-1", true},
                 {"overlay-*", "overlay-", true}, {"overlay-*", "overlay", false}, {"pin-*", "xpin-1", false},
                 {"*", "", true},                 {"a*b*c", "aXXbYYc", true},    {"a*b*c", "aXXbYY", false}};
    // A star may stand for nothing, but text after the last star must end the label: a*b*c refuses
    // aXXbYY.
    for (auto c : cases)
        EXPECT_EQ(framework::label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}
