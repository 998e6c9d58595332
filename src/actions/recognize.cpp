// Text recognition of a selected area: the text (or the QR codes) into the clipboard, with a short
// excerpt in the notification.

#include "actions/internal.h"

#include "clipboard/gtk.h"

namespace actions {
namespace {

using namespace detail;

// Counts code points of valid UTF-8; a stray byte counts as one.
std::size_t code_point_end(std::string_view text, std::size_t count, bool& more) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size() && seen < count) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(text.size(), i + len);
        ++seen;
    }
    more = i < text.size();
    return i;
}

} // namespace

std::string notification_excerpt(std::string_view text) {
    bool more = false;
    std::size_t end = code_point_end(text, 120, more);
    std::string out(text.substr(0, end));
    if (more)
        out += "\u2026";
    return out;
}

Result<void> recognize_into_clipboard(framework::App& app, const imaging::Image& image) {
    auto recognition = ocr::engine::recognize(image);
    if (!recognition)
        return failure(recognition.error());
    const settings::Settings settings = settings_copy(app);
    std::string text;
    std::string title;
    if (!recognition->codes.empty()) {
        for (std::size_t i = 0; i < recognition->codes.size(); ++i) {
            if (i)
                text += '\n';
            text += recognition->codes[i];
        }
        title = "QR-Code kopiert";
    } else {
        text = ocr::join_lines(recognition->lines, settings.ocr_remove_line_breaks);
        title = "Text kopiert";
    }
    if (text.empty()) {
        output::notify("Kein Text erkannt", "Im gewählten Bereich wurde kein Text gefunden.");
        return {};
    }
    if (auto written = clipboard::gtk::write_text(text); !written)
        return std::unexpected(written.error());
    output::notify(title, notification_excerpt(text));
    return {};
}

} // namespace actions
