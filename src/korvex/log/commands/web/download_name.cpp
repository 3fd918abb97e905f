// File name stems safe on every desktop system.
#include "korvex/log/commands/web/download_name.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "runtime/text/utf8.hpp"

namespace korvex::log::commands {

namespace {

constexpr size_t kMaxStemBytes = 200;

bool refused(unsigned char c) {
    return c < 0x20 || c == 0x7f || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

// Windows opens the device, not a file, for these names, whatever extension follows them.
bool device_name(std::string_view stem) {
    std::string_view base = stem.substr(0, stem.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper;
    for (char c : base) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
    for (auto name : kPlain)
        if (upper == name) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

std::string desktop_safe_stem(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxStemBytes));
    for (unsigned char c : text) out.push_back(refused(c) ? '_' : static_cast<char>(c));
    // Back to the start of a character: a cut inside one leaves a name no system shows.
    if (out.size() > kMaxStemBytes) out.resize(runtime::text::char_boundary(out, kMaxStemBytes));
    if (out.empty()) return "section";
    if (device_name(out)) out.insert(0, "_");
    return out;
}

}  // namespace korvex::log::commands
