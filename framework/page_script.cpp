/*
 * Builds the script text that gives a page its frozen label object; both global names come from
 * the scheme through the same upper-casing.
 */
#include "framework/page_script.h"

#include "framework/quoted.h"

#include <cctype>

namespace framework {
namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::string page_global(std::string_view scheme) { return "__" + upper(scheme) + "__"; }
std::string page_dispatcher(std::string_view scheme) { return "__" + upper(scheme) + "_DISPATCH__"; }

std::string page_init_script(std::string_view scheme, std::string_view label) {
    return "window." + page_global(scheme) + " = Object.freeze({ label: " + quoted(label, QuoteStyle::Script) +
           " });";
}

} // namespace framework
