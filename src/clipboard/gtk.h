#pragma once

#include "framework/app.h"
#include "imaging/imaging.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The desktop clipboard (the CLIPBOARD selection) through GTK. Every call may come from any thread:
// the work runs on the GTK main thread, and a caller elsewhere waits for it with a time limit.
namespace clipboard::gtk {

using ImageRead = std::expected<std::optional<std::vector<std::uint8_t>>, imaging::ImageError>;

// The clipboard's "image/png" bytes if it offers any, else its "image/tiff" bytes, else nothing;
// returned as offered, not converted. A type counts only when the owner names it among its targets
// (or names none) and its bytes open as that type's files do: some owners answer text for any type.
// More than 256 MiB is ImageError::Decoding.
// An owner that does not answer in time counts as offering nothing.
// Waits for the answer, so never on the main thread: there, use read_image_async.
[[nodiscard]] ImageRead read_image();

// The same read without waiting: done runs on the main thread with the answer, exactly once.
void read_image_async(std::function<void(ImageRead)> done);

// Offers the bytes as "image/png" and, when they decode, a TIFF copy as "image/tiff"; nothing else.
// A German message when the clipboard could not be taken. The TIFF copy is made on a thread of its
// own once the clipboard is taken, and "image/tiff" is offered beside the same PNG once it is made:
// no reader ever waits for it.
[[nodiscard]] std::expected<void, std::string> write_image(std::span<const std::uint8_t> png);

// The same for bytes known to be `image` encoded as PNG, which is then not decoded again.
[[nodiscard]] std::expected<void, std::string> write_image(std::span<const std::uint8_t> png,
                                                           imaging::ImagePtr image);

// Offers the UTF-8 text under the usual text targets, and nothing else.
[[nodiscard]] std::expected<void, std::string> write_text(std::string_view text);

// Hands what the program offers on the clipboard to the desktop's clipboard manager when the
// program ends (its loop has ended: a quit or a restart), so that a copy outlives the program.
// Without a manager, or when another program holds the clipboard, it does nothing; a manager that
// does not answer is given up after `limit`: by default enough for a 4K capture to cross in chunks,
// short enough that a manager that hangs never holds the exit.
[[nodiscard]] std::unique_ptr<framework::Plugin> store_plugin(std::chrono::milliseconds limit = std::chrono::seconds(3));

} // namespace clipboard::gtk
