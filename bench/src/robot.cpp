// Robot Framework output reading: generates an output.xml of many tests and keywords, and runs
// the Robot reader's whole parse over it (streaming load, records, base parse), printing CPU time
// and peak RSS. Driven by bench/robot, which runs `xmllint --stream` and Python's ElementTree
// over the same file beside it.
//
//   bench-robot generate DIR TESTS KEYWORDS   writes DIR/output.xml
//   bench-robot parse DIR                     prints "<CPU seconds> <peak RSS in KiB> <sections>"
//   bench-robot load DIR                      the tree load alone: "<CPU s> <RSS KiB> <kept elements>"
//   bench-robot messages DIR                  message pages after the parse, of a test and of a
//                                             keyword, read from their bytes (the index the parse
//                                             noted) and from the whole file, alternating:
//                                             "<ranges CPU s> <messages> <whole-file CPU s> <index KiB>"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "measure.hpp"
#include "runtime/text/format.hpp"

namespace {

using runtime::text::format;

std::string status(const char* word, int ms) {
    return format(R"(<status status="{}" starttime="20240301 10:{}:{}.{}" endtime="20240301 10:{}:{}.{}"/>)", word,
                  10 + ms / 60000 % 50, 10 + ms / 1000 % 50, 100 + ms % 900, 10 + ms / 60000 % 50,
                  10 + ms / 1000 % 50, 101 + ms % 898);
}

// Half the keywords are library keywords (documented, so sections), half user keywords without
// documentation that run a library keyword inside, as real suites mix them.
void write_keyword(std::ofstream& out, int test, int k) {
    const std::string text = format("switch{}# show interface Gi1/0/{} counters | include errors -- {} input errors, "
                                    "0 CRC, 0 frame, 0 overrun, 0 ignored",
                                    test % 8, k, test * 16 + k);
    const std::string msg = format(R"(<msg timestamp="20240301 10:{}:{}.{}" level="INFO">{}</msg>)",
                                   10 + test % 50, 10 + k, 100 + test % 900, text);
    if (k % 2 == 0) {
        out << R"(<kw name="Log" library="BuiltIn"><arg>)" << text
            << "</arg><doc>Logs the given message with the given level.</doc>" << msg << status("PASS", test * 16 + k)
            << "</kw>\n";
    } else {
        out << format(R"(<kw name="Check Port {}"><arg>Gi1/0/{}</arg><kw name="Log" library="BuiltIn"><arg>)", k, k)
            << text << "</arg><doc>Logs the given message with the given level.</doc>" << msg
            << status("PASS", test * 16 + k) << "</kw>" << status("PASS", test * 16 + k) << "</kw>\n";
    }
}

int generate(const std::string& dir, int tests, int keywords) {
    std::ofstream out(dir + "/output.xml", std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           R"x(<robot generator="Robot 6.1.1 (Python 3.11.7 on linux)" generated="20240301 10:00:00.000" rpa="false" schemaversion="4">)x"
           "\n<suite id=\"s1\" name=\"Bench\" source=\"/ws/bench\">\n";
    const int suites = (tests + 999) / 1000;
    int failed = 0;
    for (int s = 0; s < suites; ++s) {
        out << format(R"(<suite id="s1-s{}" name="Part {}" source="/ws/bench/part_{}.robot">)", s + 1, s + 1, s + 1)
            << "\n";
        for (int t = s * 1000; t < std::min(tests, (s + 1) * 1000); ++t) {
            out << format(R"(<test id="s1-s{}-t{}" name="Interface check {}" line="{}">)", s + 1, t % 1000 + 1, t,
                          t % 1000 * 4 + 10)
                << "\n";
            for (int k = 0; k < keywords; ++k) write_keyword(out, t, k);
            const bool fail = t % 97 == 0;
            failed += fail;
            out << "<tag>interfaces</tag>\n" << status(fail ? "FAIL" : "PASS", t) << "\n</test>\n";
        }
        out << status("PASS", s) << "\n</suite>\n";
    }
    out << status("FAIL", 0) << "\n</suite>\n<statistics>\n<total>\n"
        << format(R"(<stat pass="{}" fail="{}" skip="0">All Tests</stat>)", tests - failed, failed)
        << "\n</total>\n<suite>\n"
        << format(R"(<stat pass="{}" fail="{}" skip="0" id="s1" name="Bench">Bench</stat>)", tests - failed, failed)
        << "\n</suite>\n</statistics>\n<errors>\n</errors>\n</robot>\n";
    return out ? 0 : 1;
}

int parse(const std::string& dir) { return bench::parse_and_report<korvex::log::commands::parser::RobotReader>(dir); }

// The streaming load alone: "<CPU seconds> <peak RSS in KiB> <kept elements>".
int load(const std::string& dir) {
    const double start = bench::cpu_seconds();
    auto root = korvex::log::commands::parser::load_robot_output(dir + "/output.xml");
    const double seconds = bench::cpu_seconds() - start;
    size_t kept = 0;
    std::vector<const korvex::log::commands::parser::RobotElement*> todo{&root};
    while (!todo.empty()) {
        auto* e = todo.back();
        todo.pop_back();
        ++kept;
        for (const auto& c : e->children) todo.push_back(&c);
    }
    std::printf("%.3f %ld %zu\n", seconds, bench::peak_rss_kb(), kept);
    return 0;
}

// Pages (100) of a test's and of a keyword's messages late in the file, as the message log
// route asks for them, each read both ways; the median of 5 rounds of each way.
int messages(const std::string& dir) {
    korvex::test::DirArchive archive(dir);
    auto reader = std::make_shared<korvex::log::commands::parser::RobotReader>(archive);
    auto result = support::run_loop(reader->parse());
    archive.results = result;
    const auto index = reader->message_index;
    if (!index) return 1;
    // The last test and its first keyword section.
    std::string test, keyword;
    for (const auto& r : result->scripts.as_list()[0].at("sections").as_list()) {
        const std::string& type = r.at("section_type").as_text();
        if (type == "testcase") {
            test = r.at("id").as_text();
            keyword.clear();
        } else if (type == "testsection" && keyword.empty() && r.at("parent_id").as_text() == test) {
            keyword = r.at("id").as_text();
        }
    }
    int64_t count = 0;
    auto read = [&](bool ranges) {
        reader->message_index = ranges ? index : nullptr;
        const double start = bench::cpu_seconds();
        for (const std::string& id : {test, keyword}) {
            const auto page = support::run_loop(result->get_section(id)->get_robot_log_content(0, 100));
            count += page.at("count").as_int();
        }
        return bench::cpu_seconds() - start;
    };
    std::vector<double> by_ranges, whole;
    for (int round = 0; round < 5; ++round) {
        whole.push_back(read(false));
        by_ranges.push_back(read(true));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%.6f %ld %.3f %zu\n", median(by_ranges), static_cast<long>(count / 10), median(whole),
                index->bytes() / 1024);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 5) return generate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "parse" && argc == 3) return parse(argv[2]);
    if (mode == "load" && argc == 3) return load(argv[2]);
    if (mode == "messages" && argc == 3) return messages(argv[2]);
    std::fprintf(stderr, "usage: %s generate DIR TESTS KEYWORDS | parse DIR | load DIR | messages DIR\n", argv[0]);
    return 2;
}
