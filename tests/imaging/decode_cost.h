#pragma once

#include "fixtures.h"

// What decoding untrusted bytes costs in memory, measured in a forked child so that neither the
// test's own memory nor its earlier peaks count.
namespace fixtures {

struct DecodeCost {
    bool decoded = false;
    long peak_growth_kb = 0; // how far the peak resident size rose while decoding
    double ms = 0;
};

DecodeCost decode_in_child(const Bytes& bytes);

} // namespace fixtures
