// Hostile or broken xunit.xml files in an archive: the reader fails with an ordinary error, the
// registry walk logs it and moves on to the next reader.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "support/zip_builder.hpp"
#include "xunit_fixture.hpp"

namespace {

using korvex::log::commands::Archive;
using korvex::log::commands::ArchiveBase;
using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserEntry;
using korvex::log::commands::parser::ParserOptions;
using xunit_test::XunitReader;

// Builds a document whose DTD nests entities ten-fold: lol1 is ten copies of the three-letter lol,
// lol2 ten of lol1, and so on, so &lol9; stands for 10^9 copies, about 3 GB of text from a file of
// a few hundred bytes. The caller's use string is the root element and decides where the expansion
// is asked for.
std::string laughs(const std::string& use) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE testsuite [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) doc += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    return doc + "]>\n" + use + "\n";
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssBoundKb = 768 * 1024;  // AddressSanitizer keeps freed memory in quarantine
#else
constexpr long kRssBoundKb = 256 * 1024;
#endif

// The peak of the whole process so far, in kilobytes on Linux. It never falls, so a difference of
// two readings shows only growth beyond the highest point already reached, not what one step
// allocated.
long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(XunitWalk, BrokenAndHostileFilesLetTheWalkMoveOn) {
    // Order matters: the xunit reader stands first and must fail before the raw entry gets its
    // turn. Only the raw entry sets meta.fallback, so finding that flag in the results proves that
    // the walk went past the xunit reader.
    const std::vector<ParserEntry> registry = {
        {XunitReader::RESULTS_FILE,
         [](ArchiveBase& a, const ParserOptions& o) -> std::shared_ptr<BaseResultsParser> {
             return std::make_shared<XunitReader>(a, o);
         }},
        {"raw",
         [](ArchiveBase& a, const ParserOptions&) {
             auto empty = std::make_shared<BaseResultsParser>(a);
             empty->results = runtime::json::loads(R"({"meta": {"fallback": true}, "summary": {}, "scripts": []})");
             return empty;
         },
         true},
    };
    struct Case {
        const char* name;
        std::string xml;
    };
    // The nesting bomb is 100,000 open tags of 11 bytes, about 1.1 MB, and none is closed, so it
    // strains the depth of the parser and is not well-formed either.
    const std::vector<Case> cases = {
        {"not well-formed", "<testsuite><testcase name='a'></testsuite>"},
        {"empty", ""},
        {"namespaced root", R"(<testsuites xmlns="urn:junit"><testsuite/></testsuites>)"},
        {"external entity",
         "<!DOCTYPE testsuite [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<testsuite name=\"&x;\"><testcase name=\"&x;\"/></testsuite>"},
        {"external entity in text",
         "<!DOCTYPE testsuite [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<testsuite><system-out>&x;</system-out></testsuite>"},
        {"billion laughs in text", laughs("<testsuite><testcase name='a'><failure>&lol9;</failure></testcase></testsuite>")},
        {"billion laughs in an attribute", laughs("<testsuite name='&lol9;'/>")},
        {"nesting bomb", repeated("<testsuite>", 100000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir tmp;
        const std::string zip = tmp / "job.zip";
        support::ZipBuilder().file("xunit.xml", c.xml).file("a.txt", "a").write(zip);
        Archive archive(zip);
        // The archive gets a pointer, so the registry is declared outside the loop and outlives
        // each archive.
        archive.registry = &registry;
        const long rss_before = peak_rss_kb();
        auto parsed = support::run_loop(archive.parse_archive());
        EXPECT_EQ(parsed->results.at("meta").at("fallback"), runtime::Value(true));
        EXPECT_EQ(archive._result_parser, "raw");
        // A generous bound: an unguarded expansion takes gigabytes (bench/xunit times these files).
        EXPECT_LT(peak_rss_kb() - rss_before, kRssBoundKb);
    }
}

}  // namespace
