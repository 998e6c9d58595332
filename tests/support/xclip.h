#pragma once

// Another client, xclip, takes the clipboard. xclip claims the selection only after it has gone to
// the background, so a test that goes on at once may still meet the previous owner.

#include "command_output.h"
#include "eventually.h"

#include <chrono>
#include <string>

// Until xclip is the owner offering exactly this target (it lists TARGETS and its one target).
inline bool xclip_owns_clipboard(const std::string& target) {
    return eventually(
        [&] { return output_of("xclip -selection clipboard -t TARGETS -o 2>/dev/null") == "TARGETS\n" + target + "\n"; },
        std::chrono::seconds(30));
}

// xclip takes the clipboard with the text; true once it owns it and answers with that text. A
// marker goes first, so that a previous owner with the same text is never taken for the new one
// (which would then claim the clipboard later, over what the test put there meanwhile).
inline bool xclip_holds_text(const std::string& text) {
    auto take = [](const std::string& value) {
        std::string quoted = "'";
        for (char c : value)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        (void)output_of("printf %s " + quoted + " | xclip -selection clipboard -i >/dev/null 2>&1");
        return xclip_owns_clipboard("UTF8_STRING") &&
               eventually([&] { return output_of("xclip -selection clipboard -o 2>/dev/null") == value; },
                          std::chrono::seconds(30));
    };
    return take(text + " (marker)") && take(text);
}
