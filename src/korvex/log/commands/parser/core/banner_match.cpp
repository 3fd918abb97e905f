#include "korvex/log/commands/parser/core/banner_match.hpp"

#include <re2/re2.h>

#include <array>

#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/text/whitespace.hpp"

namespace korvex::log::commands::parser {

namespace {

constexpr std::string_view kOpen = "+++ ";
constexpr std::string_view kCommandEnd = "' +++";
constexpr std::string_view kConfigEnd = ": config +++";
constexpr std::string_view kPingEnd = ": ping +++";
// In the order the command pattern tries them.
constexpr std::array<std::string_view, 3> kCommandWords = {"executing", "execute", "configure"};
constexpr std::string_view kCommandQuote = " command '";

// The device when the type part (its ": ") starts at `colon`, nothing when no device fits.
// The device is the longest run of non-blank characters after "+++ " that the rest of the
// pattern still allows: all of the run when the part before the colon can start after it,
// else the run without its last character when that one is the colon itself. (A ": " cannot
// start anywhere else inside the run, whose characters are all non-blank.)
std::optional<std::string_view> device_before(std::string_view banner, size_t colon) noexcept {
    size_t end = kOpen.size();
    while (end < banner.size() && !runtime::text::is_ascii_space(banner[end])) ++end;
    const size_t run = end - kOpen.size();
    if (run >= 1 && colon >= end) return banner.substr(kOpen.size(), run);
    if (run >= 2 && colon + 1 == end) return banner.substr(kOpen.size(), run - 1);
    return std::nullopt;
}

// pattern_config_ping: the text after the lazy part is the whole fixed end, so its colon has
// one place.
std::optional<BannerGroups> match_plain_config_ping(std::string_view banner) noexcept {
    std::string_view end;
    if (banner.ends_with(kConfigEnd)) {
        end = kConfigEnd;
    } else if (banner.ends_with(kPingEnd)) {
        end = kPingEnd;
    } else {
        return std::nullopt;
    }
    const size_t colon = banner.size() - end.size();
    if (colon <= kOpen.size()) return std::nullopt;
    auto device = device_before(banner, colon);
    if (!device) return std::nullopt;
    return BannerGroups{*device, end.substr(2, end.size() - 6), std::nullopt};
}

// pattern_command: the greedy part before the type takes the last ": " from which a type word,
// " command '", a title of one character or more and the closing "' +++" follow.
std::optional<BannerGroups> match_plain_command(std::string_view banner) noexcept {
    if (!banner.ends_with(kCommandEnd)) return std::nullopt;
    const size_t title_end = banner.size() - kCommandEnd.size();
    for (size_t colon = banner.rfind(": ", title_end); colon != std::string_view::npos && colon > kOpen.size();
         colon = banner.rfind(": ", colon - 1)) {
        const std::string_view rest = banner.substr(colon + 2);
        for (std::string_view word : kCommandWords) {
            if (!rest.starts_with(word) || rest.substr(word.size()).compare(0, kCommandQuote.size(), kCommandQuote) != 0)
                continue;
            const size_t title_start = colon + 2 + word.size() + kCommandQuote.size();
            if (title_start >= title_end) break;
            auto device = device_before(banner, colon);
            if (!device) return std::nullopt;  // an earlier colon is inside the device's run
            return BannerGroups{*device, rest.substr(0, word.size()),
                                banner.substr(title_start, title_end - title_start)};
        }
    }
    return std::nullopt;
}

std::string_view view(re2::StringPiece s) { return {s.data(), s.size()}; }

}  // namespace

bool is_plain_banner(std::string_view banner) noexcept {
    for (char c : banner)
        if ((static_cast<unsigned char>(c) & 0x80) != 0 || c == '\n') return false;
    return true;
}

std::optional<BannerGroups> match_plain_banner(std::string_view banner) noexcept {
    if (!banner.starts_with(kOpen)) return std::nullopt;
    if (auto found = match_plain_config_ping(banner)) return found;
    return match_plain_command(banner);
}

std::optional<BannerGroups> match_banner_patterns(std::string_view banner) {
    // Each pattern is tried only on a banner with its fixed start and end: most lines of a big
    // section are commands, which the config and ping pattern would only refuse.
    if (!banner.starts_with(kOpen)) return std::nullopt;
    re2::StringPiece device, type, unused, title;
    if ((banner.ends_with(kConfigEnd) || banner.ends_with(kPingEnd)) &&
        re2::RE2::FullMatch(banner, Pattern::pattern_config_ping(), &device, &type, &unused)) {
        return BannerGroups{view(device), view(type), std::nullopt};
    }
    if (banner.ends_with(kCommandEnd) &&
        re2::RE2::FullMatch(banner, Pattern::pattern_command(), &device, &type, &unused, &title)) {
        return BannerGroups{view(device), view(type), view(title)};
    }
    return std::nullopt;
}

std::optional<BannerGroups> match_banner(std::string_view banner) {
    return is_plain_banner(banner) ? match_plain_banner(banner) : match_banner_patterns(banner);
}

}  // namespace korvex::log::commands::parser
