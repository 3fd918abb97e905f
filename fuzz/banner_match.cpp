// Banner matching on arbitrary text: the hand matcher must give the groups of the banner
// patterns for every plain banner; a difference is a finding, as is a crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "korvex/log/commands/parser/core/banner_match.hpp"

namespace {

using korvex::log::commands::parser::BannerGroups;

bool same(const std::optional<BannerGroups>& a, const std::optional<BannerGroups>& b) {
    if (!a || !b) return !a && !b;
    return a->device == b->device && a->execute_type == b->execute_type && a->title == b->title;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace parser = korvex::log::commands::parser;
    const std::string_view banner = fuzz::bytes(data, size);
    const auto by_patterns = parser::match_banner_patterns(banner);
    if (parser::is_plain_banner(banner) && !same(parser::match_plain_banner(banner), by_patterns)) std::abort();
    if (!same(parser::match_banner(banner), by_patterns)) std::abort();
    return 0;
}
