#pragma once
// The banner patterns of the execution scan (Pattern::pattern_config_ping, then
// Pattern::pattern_command) applied to a banner text, giving their groups. A banner of plain
// ASCII is matched by hand, which gives the same groups as the patterns at a fraction of the
// cost; any other banner goes to the patterns themselves. Plain functions: any thread.
#include <optional>
#include <string_view>

namespace korvex::log::commands::parser {

// Views into the banner text.
struct BannerGroups {
    std::string_view device;
    std::string_view execute_type;  // the banner's word, not yet normalised
    std::optional<std::string_view> title;  // commands only
};

// The groups of the first pattern that matches `banner`, nothing when neither does.
std::optional<BannerGroups> match_banner(std::string_view banner);

// The two ways `match_banner` takes, for the tests that hold them to each other:
// by hand needs a banner of ASCII characters other than line feed (true from is_plain_banner).
bool is_plain_banner(std::string_view banner) noexcept;
std::optional<BannerGroups> match_plain_banner(std::string_view banner) noexcept;
std::optional<BannerGroups> match_banner_patterns(std::string_view banner);

}  // namespace korvex::log::commands::parser
