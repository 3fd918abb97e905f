/*
 * Maps a whole string to lower or upper case, byte by byte when it is pure ASCII and through ICU's
 * UTF-16 strings otherwise. Both entry points share one template and pass it their two mappings.
 * The root locale keeps the result independent of the process's own.
 */
#include "runtime/text/case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace runtime::text {

namespace {
// ASCII texts, the common case, are mapped in place without a trip through UTF-16.
template <class MapAscii, class MapUnicode>
std::string map_case(std::string_view s, MapAscii ascii, MapUnicode unicode) {
    bool all_ascii = true;
    // One byte of 0x80 or above sends the whole text through ICU; an empty text counts as ASCII.
    for (char c : s) all_ascii = all_ascii && static_cast<unsigned char>(c) < 0x80;
    std::string out;
    if (all_ascii) {
        out.assign(s);
        for (auto& c : out) c = ascii(c);
        return out;
    }
    auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    unicode(wide).toUTF8String(out);
    return out;
}
}  // namespace

std::string lower(std::string_view s) {
    return map_case(
        s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; },
        [](icu::UnicodeString& w) -> icu::UnicodeString& { return w.toLower(icu::Locale::getRoot()); });
}

std::string upper(std::string_view s) {
    return map_case(
        s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; },
        [](icu::UnicodeString& w) -> icu::UnicodeString& { return w.toUpper(icu::Locale::getRoot()); });
}

}  // namespace runtime::text
