// Message pages read from the selected elements' bytes (the index the streaming pass notes) are
// the pages read from the whole file, and whatever the index is unsure of reads the whole file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "korvex/log/commands/parser/core/results_core.hpp"
#include "robot_fixture.hpp"
#include "runtime/error.hpp"

namespace {

using namespace robot_test;
using korvex::log::commands::parser::ByteRange;

struct RobotMessageRanges : RobotReaderTest {
    std::shared_ptr<BaseResultsParser> result;

    // Every section's page (or error) for a few windows, in section order.
    std::vector<std::string> pages() {
        std::vector<std::string> out;
        const std::pair<int64_t, int64_t> windows[] = {{0, -1}, {0, 1}, {1, 3}, {2, INT64_MAX}, {1000, 5}};
        for (const auto& view : result->sections_dict->views()) {
            for (const auto& [offset, limit] : windows) {
                try {
                    out.push_back(dump(support::run_loop(view->get_robot_log_content(offset, limit))));
                } catch (const runtime::Error& e) {
                    out.push_back(std::string("error: ") + e.what());
                }
            }
        }
        return out;
    }
    // The pages as the whole file gives them: the same reader without its index.
    std::vector<std::string> whole_file_pages() {
        const auto index = reader->message_index;
        reader->message_index = nullptr;
        auto out = pages();
        reader->message_index = index;
        return out;
    }
    // The ranges the index gives for a section's record; nullopt when it leaves it to the whole file.
    std::optional<std::vector<ByteRange>> ranges(const Value& record) {
        const auto& index = *reader->message_index;
        const std::string type = record.at("section_type").as_text();
        const std::string id = runtime::str(record.at("section_id"));
        if (type == "testscript") return index.all_suites();
        if (type == "testsuite") return index.suite(id);
        if (type == "testcase") return index.test(id);
        // A keyword: the test's n-th section, which follows the test in the numbering.
        const auto parent = result->get_section(record.at("parent_id").as_text());
        return index.keyword(runtime::str(parent->at("section_id")),
                             record.at("sequence_number").as_int() - parent->at("sequence_number").as_int() - 1);
    }
    // How many records of the first script the index answers for.
    size_t indexed() {
        size_t n = 0;
        for (const Value& r : result->scripts.as_list()[0].at("sections").as_list()) n += ranges(r).has_value();
        return n;
    }
};

// Every section of every fixture: the ranges are whole elements of the file, and the pages
// read from them are the whole file's.
TEST_F(RobotMessageRanges, RangesGiveTheWholeFilesPages) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"rf6-file.xml", "rf6-dir.xml", "rf6-rebot-merged.xml", "rf6-rebot-removed.xml"})
        files.emplace_back(name, fixture(name));
    // Offsets count a byte order mark, and line ends the parser folds.
    files.emplace_back("byte order mark", "\xEF\xBB\xBF" + files[0].second);
    std::string crlf;
    for (char c : files[1].second) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    files.emplace_back("CRLF line ends", crlf);
    for (const auto& [name, xml] : files) {
        SCOPED_TRACE(name);
        result = parse(xml);
        ASSERT_TRUE(reader->message_index);
        const auto& sections = result->scripts.as_list()[0].at("sections").as_list();
        EXPECT_EQ(indexed(), sections.size());
        for (const Value& r : sections) {
            const auto found = ranges(r);
            ASSERT_TRUE(found);
            for (const ByteRange& range : *found) {
                const std::string element = xml.substr(range.begin, range.end - range.begin);
                const std::string tag = element.substr(1, element.find_first_of(" >") - 1);
                EXPECT_TRUE(element.ends_with("</" + tag + ">") || element.ends_with("/>")) << element.substr(0, 80);
            }
        }
        const auto by_ranges = pages();
        EXPECT_EQ(by_ranges, whole_file_pages());
        EXPECT_GT(by_ranges.size(), 50u);
    }
}

// Where the selection is not one known element set, or the file is not the one indexed, the
// whole file is read: the same pages, errors included.
TEST_F(RobotMessageRanges, UnsureCasesReadTheWholeFile) {
    const std::string file = fixture("rf6-file.xml");
    const std::string dir_run = fixture("rf6-dir.xml");
    const size_t prolog = file.find("?>") + 2;
    struct Case {
        const char* what;
        std::string xml;
        bool all_indexed;  // the index answers for every record (a page may still fall back)
    };
    const Case cases[] = {
        // The second test takes the first's id: both tests' pages (and their keywords') are unsure.
        {"repeated test id", cut(file, R"(id="s1-t2")", R"(id="s1-t1")"), false},
        {"repeated suite id", cut(dir_run, R"(<errors>)", R"(<errors><suite id="s1-s1"/>)"), false},
        {"document type", file.substr(0, prolog) + "<!DOCTYPE robot>" + file.substr(prolog), false},
        {"namespace", cut(file, "<robot ", R"(<robot xmlns="urn:x" )"), false},
        {"another encoding", cut(file, R"(encoding="UTF-8")", R"(encoding="ISO-8859-1")"), false},
        {"message without level", cut(file, R"(level="INFO">connect to switch1</msg>)", ">connect</msg>"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        result = parse(c.xml);
        const auto& sections = result->scripts.as_list()[0].at("sections").as_list();
        if (reader->message_index) {
            const size_t n = indexed();
            if (c.all_indexed) {
                EXPECT_EQ(n, sections.size()) << "an index that knows every section";
            } else {
                EXPECT_LT(n, sections.size());
            }
        }
        EXPECT_EQ(pages(), whole_file_pages());
    }
    // A file changed after it was read: today's file is read whole, whatever its new ranges.
    result = parse(file);
    const auto before = pages();
    const std::string path = (dir.path() / "output.xml").string();
    dir.write("output.xml", cut(file, R"(INFO">connect to switch1<)", R"(INFO">connect to switch9<)"));
    const auto changed = pages();
    EXPECT_TRUE(changed != before);
    EXPECT_EQ(changed, whole_file_pages());
    // The same bytes with another modification time are not trusted either.
    dir.write("output.xml", file);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
    EXPECT_EQ(pages(), before);
    std::filesystem::remove(path);
    EXPECT_EQ(pages(), whole_file_pages());
}

}  // namespace
