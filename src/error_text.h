#pragma once

// One name for the display text of every module's error, for the code that reports any of them:
// a command's error reply and a background job's notification read the same text.

#include "capture/capture.h"
#include "files.h"
#include "imaging/imaging.h"
#include "ocr/ocr.h"
#include "output.h"

#include <string>

namespace errors {

[[nodiscard]] inline std::string text(const std::string& error) { return error; }
[[nodiscard]] inline std::string text(imaging::ImageError error) { return std::string(imaging::display_text(error)); }
[[nodiscard]] inline std::string text(const output::OutputError& error) { return output::display_text(error); }
[[nodiscard]] inline std::string text(const files::IoError& error) { return error.text; }
[[nodiscard]] inline std::string text(const capture::CaptureError& error) { return capture::display_text(error); }
[[nodiscard]] inline std::string text(const ocr::OcrError& error) { return ocr::display_text(error); }

} // namespace errors
