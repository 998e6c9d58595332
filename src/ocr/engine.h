#pragma once

#include "imaging/imaging.h"
#include "ocr/ocr.h"

#include <expected>

// Text recognition with Tesseract (German and English) and code reading with ZXing.
namespace ocr::engine {

// Finds the text lines and the code payloads in the image. Blocks while it works: call it on a
// worker, never on the main thread. Each thread keeps its own recogniser warm between calls.
// Lines standing side by side on one baseline (a row of buttons) are ordered with the upper edge
// of their row, so that they come left to right.
// Fails when the language data is missing or the recogniser gives up.
[[nodiscard]] std::expected<Recognition, OcrError> recognize(const imaging::Image& image);

} // namespace ocr::engine
