// The hand matcher of the banner patterns against the patterns themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "korvex/log/brellum/brellum.hpp"
#include "korvex/log/commands/parser/core/banner_match.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/whitespace.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace brellum = korvex::log::brellum;
namespace logging = runtime::logging;
using korvex::log::commands::parser::BannerGroups;
using korvex::log::commands::parser::is_plain_banner;
using korvex::log::commands::parser::match_banner;
using korvex::log::commands::parser::match_banner_patterns;
using korvex::log::commands::parser::match_plain_banner;

// "-" for no match, else "device|type|title", with "-" for no title.
std::string shown(const std::optional<BannerGroups>& g) {
    if (!g) return "-";
    return std::string(g->device) + "|" + std::string(g->execute_type) + "|" + (g->title ? std::string(*g->title) : "-");
}

// Both ways on a plain banner, which must agree; the patterns alone on any other.
std::string matched(std::string_view banner) {
    const std::string by_patterns = shown(match_banner_patterns(banner));
    if (is_plain_banner(banner)) {
        EXPECT_EQ(shown(match_plain_banner(banner)), by_patterns) << banner;
    }
    // match_banner has to give the patterns' answer for either kind of banner, so it is checked
    // outside the condition; match_plain_banner is held to agreement just where is_plain_banner
    // accepts the text.
    EXPECT_EQ(shown(match_banner(banner)), by_patterns) << banner;
    return by_patterns;
}

TEST(BannerMatch, GroupsOfBannerShapes) {
    // Both are std::string so that a NUL byte can stand inside: the last case passes lengths of 16
    // and 9 bytes, because a plain literal would be cut at the NUL.
    struct Case { std::string banner; std::string groups; };
    // The device runs to the first white space, and other text may follow before the type part. In
    // '+++ d1: x: ping +++' the later colon starts the type, so the device keeps its own as 'd1:';
    // in '+++ d1: ping +++' that colon is the one the type needs. With ':' alone nothing would be
    // left for the device, hence no match. Tab and 0x1f count as white space, 0x7f does not.
    const Case cases[] = {
        {"+++ d1: executing command 'x' +++", "d1|executing|x"},
        {"+++ d1: x: executing command 'x' +++", "d1:|executing|x"},
        {"+++ d1 on console: configure command 'a: b' c' +++", "d1|configure|a: b' c"},
        {"+++ d1: execute command 'y' +++", "d1|execute|y"},
        {"+++ d1: config +++", "d1|config|-"},
        {"+++ d1: x: ping +++", "d1:|ping|-"},
        {"+++ d1: executing command '' +++", "-"},
        {"+++ d1:ping +++", "-"},
        {"+++ d1: ping +++ tail", "-"},
        // The device gives back its colon only when that colon starts the type part.
        {"+++ d1:: ping +++", "d1:|ping|-"},
        {"+++ a: ping +++", "a|ping|-"},
        {"+++ :: ping +++", ":|ping|-"},
        {"+++ : ping +++", "-"},
        {"+++ d1:x: executing command 'x' +++", "d1:x|executing|x"},
        {"+++ d1\tx: config +++", "d1|config|-"},
        {"+++ d1\x1fx: config +++", "d1|config|-"},
        {"+++ d1\x7fx: config +++", "d1\x7fx|config|-"},
        {"+++  d1: config +++", "-"},
        // The last type part from which a title of one character or more follows.
        {"+++ d1: executing command 'a: execute command 'b' +++", "d1:|execute|b"},
        {"+++ d1: executing command 'a: execute command '' +++", "d1|executing|a: execute command '"},
        {"+++ d1: executing command 'show x' +++' +++", "d1|executing|show x' +++"},
        {"+++ d1: executing command 'a\rb' +++", "d1|executing|a\rb"},
        {"+++ d1: executing  command 'x' +++", "-"},
        {"+++ d1: executingcommand 'x' +++", "-"},
        {"+++ d1: config +++' +++", "-"},
        {"+++ d1: executing command 'ping' : ping +++", "d1:|ping|-"},
        // Not plain: the patterns decide.
        {"+++ d1\xc2\xa0x: ping +++", "d1|ping|-"},
        {"+++ r\xc3\xa9seau: executing command 'x' +++", "r\xc3\xa9seau|executing|x"},
        {"+++ d1: executing command 'a\nb' +++", "d1|executing|a\nb"},
        {"+++ d1\n: ping +++", "-"},
        {std::string("+++ d\0: ping +++", 16), std::string("d\0|ping|-", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.banner);
        EXPECT_EQ(matched(c.banner), c.groups);
    }
}

// Banners put together from the pieces the patterns turn on, many of them near misses.
TEST(BannerMatch, HandMatchAgreesWithThePatterns) {
    // Each piece must keep the banner plain, as the loop asserts; text that is_plain_banner turns
    // down belongs in the table above.
    const std::vector<std::string> pieces = {
        "+++ ", "+++", "d1", "R1", "x", ":", ": ", " ", "  ", "\t", "\x0b", "\x1c", "'", "' +++", " +++", "+++",
        "executing", "execute", "configure", "config", "ping", " command '", "command", "on console", "\r", "a: b",
        ": config +++", ": ping +++", ": executing command '", "show ip route"};
    // The fixed seed makes each run of one build try the same banners. The standard fixes the
    // generator's output but not the distribution's, so another standard library may build
    // different ones.
    std::mt19937 random(38);
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), count(1, 9), coin(0, 3);
    size_t matches = 0;
    for (int k = 0; k < 200000; ++k) {
        // The coin has four sides: about three banners in four get a proper start and, further
        // down, one in four a proper end, since random pieces alone would seldom form a whole
        // banner.
        std::string banner = coin(random) != 0 ? "+++ " : "";
        for (size_t n = count(random); n > 0; --n) banner += pieces[piece(random)];
        if (coin(random) == 0) banner += "' +++";
        ASSERT_TRUE(is_plain_banner(banner));
        const auto by_patterns = match_banner_patterns(banner);
        ASSERT_EQ(shown(match_plain_banner(banner)), shown(by_patterns)) << banner;
        // Two failed matches agree as well, so without this count the test could pass on banners
        // that never match.
        matches += by_patterns ? 1 : 0;
    }
    EXPECT_GT(matches, 1000u);  // the pieces do make banners
}

std::string test_host() { return "bm-host"; }

// Banners as the task-log writer puts them in a log, cut from their lines as the scan cuts them.
TEST(BannerMatch, BannersOfTheTaskLogWriter) {
    support::TempDir tmp;
    const std::string path = tmp / "TaskLog.banners";
    brellum::set_hostname_source(&test_host);
    auto handler = std::make_shared<brellum::TaskLogHandler>(path);
    auto& device = logging::get_logger("korvex.banner_match.dev");
    device.set_propagate(false);
    device.set_level(logging::DEBUG);
    device.add_handler(handler);
    const std::vector<std::string> banners = {
        "+++ R1: executing command 'show interface Gi0/1' +++",
        "+++ R2 with alias 'cli': executing command 'show run | include hostname' +++",
        "+++ R3: configure command 'interface Gi0/2\n description uplink' +++",
        "+++ R4: execute command 'copy run start' +++",
        "+++ R1: config +++",
        "+++ R1 via console: ping +++",
        "+++ R\xc3\xa9: executing command 'x' +++",
        "+++ R1: ping: 10.0.0.1 +++",
    };
    for (const auto& b : banners) device.info(b);
    // Closed before the file is read, so that what the handler wrote is there to be found. The
    // host name source and the logger aren't local to this test, so the source is reset and the
    // handler taken off.
    handler->close();
    brellum::set_hostname_source(nullptr);
    device.remove_handler(handler.get());

    std::ifstream in(path, std::ios::binary);
    std::string line;
    size_t seen = 0, matched_lines = 0;
    while (std::getline(in, line)) {
        const std::string_view stripped = runtime::text::strip(line);
        // The banner follows the first ']: ', and the 3 added below skips those three characters.
        // Lines lacking that or a '+++' are passed over.
        const size_t tags = stripped.find("]: ");
        if (tags == std::string_view::npos || stripped.find("+++") == std::string_view::npos) continue;
        ++seen;
        SCOPED_TRACE(line);
        matched_lines += matched(stripped.substr(tags + 3)) != "-" ? 1 : 0;
    }
    EXPECT_GE(seen, banners.size());
    // Six of the eight: the newline in R3's command splits that banner over two lines, and in the
    // last one 'ping' is followed by a colon and an address, not by ' +++'.
    EXPECT_EQ(matched_lines, 6u);
}

}  // namespace
