// The xUnit reader's whole parse (load, read, convert, index) of a generated xunit.xml.
//
//   bench-xunit generate DIR TESTS OUTPUT_BYTES   writes DIR/xunit.xml: 100 suites, TESTS test
//                                                 cases, each with OUTPUT_BYTES of system-out and
//                                                 every 20th failing with a trace
//   bench-xunit parse DIR                         prints "<seconds> <peak RSS KiB> <sections>"
//   bench-xunit hostile DIR                       prints "<seconds> <peak RSS KiB>" for reading
//                                                 a billion-laughs and an external-entity file
//
// Each run is a process of its own so that its peak RSS is its own; bench/xunit drives the
// modes and the anchors.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "korvex/log/commands/parser/xunit/xunit_reader.hpp"
#include "measure.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/xunit_report.hpp"

namespace {

using korvex::log::commands::parser::XunitReader;

int usage() {
    std::fprintf(stderr,
                 "usage: bench-xunit generate DIR TESTS OUTPUT_BYTES\n"
                 "       bench-xunit parse DIR\n"
                 "       bench-xunit hostile DIR\n");
    return 2;
}

int generate(const std::string& dir, long tests, long output_bytes) {
    return support::write_xunit_report(dir + "/xunit.xml", tests, output_bytes) ? 0 : 1;
}

int parse(const std::string& dir) {
    korvex::test::DirArchive archive(dir);
    auto reader = std::make_shared<XunitReader>(archive);
    const auto start = std::chrono::steady_clock::now();
    support::run_loop(reader->parse());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!reader->sections_dict || reader->sections_dict->size() == 0) {
        std::fprintf(stderr, "parse produced no sections\n");
        return 1;
    }
    std::printf("%.4f %ld %zu\n", seconds, bench::peak_rss_kb(), reader->sections_dict->size());
    return 0;
}

int hostile(const std::string& dir) {
    std::string bomb = "<!DOCTYPE testsuite [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) bomb += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        bomb += "\">\n";
    }
    bomb += "]>\n<testsuite name='&lol9;'><testcase name='a'><failure>&lol9;</failure></testcase></testsuite>\n";
    const std::string xxe =
        "<!DOCTYPE testsuite [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<testsuite><testcase name='&x;'/></testsuite>";
    const auto start = std::chrono::steady_clock::now();
    for (const std::string* text : {static_cast<const std::string*>(&bomb), &xxe}) {
        std::ofstream(dir + "/xunit.xml", std::ios::binary | std::ios::trunc) << *text;
        korvex::test::DirArchive archive(dir);
        auto reader = std::make_shared<XunitReader>(archive);
        try {
            support::run_loop(reader->parse());
            std::fprintf(stderr, "a hostile file was accepted\n");
            return 1;
        } catch (const std::exception&) {
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %ld\n", seconds, bench::peak_rss_kb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::heap_as_the_viewer(argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 5) return generate(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (mode == "parse" && argc == 3) return parse(argv[2]);
    if (mode == "hostile" && argc == 3) return hostile(argv[2]);
    return usage();
}
