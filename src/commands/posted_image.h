#pragma once

// The raw-body commands that take a posted image read their request and decode its body here,
// in one order: parameters, their own check, then the image.

#include "commands.h"
#include "imaging/codec.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace commands {

template <class P>
struct PostedImage {
    std::vector<std::uint8_t> body; // as posted
    P params;
    imaging::ImagePtr image;
};

// The request's parameters and its decoded body; `check` may refuse the parameters before any
// decoding is done.
template <class P>
Reply<PostedImage<P>> posted_image(const RequestView& request, Reply<void> (*check)(const P&) = nullptr) {
    auto posted = raw_request<P>(request);
    if (!posted)
        return std::unexpected(posted.error());
    if (check) {
        if (auto accepted = check(posted->params); !accepted)
            return std::unexpected(accepted.error());
    }
    auto image = imaging::codec::decode(posted->body);
    if (!image)
        return std::unexpected(text(image.error()));
    return PostedImage<P>{std::move(posted->body), std::move(posted->params), std::move(*image)};
}

} // namespace commands
