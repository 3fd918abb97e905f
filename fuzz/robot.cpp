// Robot Framework reader on arbitrary bytes as output.xml: the kept tree and what the reader
// builds from it (job meta, scripts, sections, summaries, base parse), and the section records
// streamed from the same file, which must be the tree's records wherever the stream settles
// them; and each section's message pages read from the byte ranges the stream noted, which must
// be those read from the whole file. Any runtime error is an ordinary outcome; a difference,
// crash, hang or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "fuzz_support.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "korvex/log/commands/parser/robot/robot_stream.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

// The streamed records against those `_parse_script` builds from the kept tree; false on any
// difference, and where the tree way raises for a file the stream read.
bool same_records(const std::string& path, const korvex::log::commands::parser::RobotRecords& streamed) {
    using namespace korvex::log::commands::parser;
    static fuzz::NoArchive archive;
    try {
        const auto root = load_robot_output(path);
        const auto suites = root.query("suite");
        if (suites.size() != streamed.sections.size()) return false;
        auto reader = std::make_shared<RobotReader>(archive);
        for (size_t i = 0; i < suites.size(); ++i) {
            const auto records = reader->_parse_script(*suites[i]);
            if (runtime::json::dumps(records) != runtime::json::dumps(streamed.sections[i])) return false;
        }
        return true;
    } catch (const runtime::Error&) {
        return false;
    }
}

// A section's message page as JSON, or its error.
std::string page_of(const korvex::log::commands::parser::LogSection& view, int64_t offset, int64_t limit) {
    try {
        return runtime::json::dumps(fuzz::run_loop(view.get_robot_log_content(offset, limit)));
    } catch (const runtime::Error& e) {
        return std::string("error: ") + e.what();
    }
}

// Every section's pages (the first 64 sections) with the reader's message index and without.
bool same_pages() {
    using namespace korvex::log::commands::parser;
    fuzz::DirectoryArchive archive(fuzz::scratch().path());
    auto reader = std::make_shared<RobotReader>(archive);
    try {
        archive.results = fuzz::run_loop(reader->parse());
    } catch (const runtime::Error&) {
        return true;
    }
    const auto index = reader->message_index;
    if (!index) return true;
    const std::pair<int64_t, int64_t> windows[] = {{0, -1}, {1, 2}};
    size_t n = 0;
    for (const auto& view : archive.results->sections_dict->views()) {
        if (++n > 64) break;
        for (const auto& [offset, limit] : windows) {
            reader->message_index = index;
            const std::string by_ranges = page_of(*view, offset, limit);
            reader->message_index = nullptr;
            if (by_ranges != page_of(*view, offset, limit)) return false;
        }
    }
    archive.results = nullptr;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex::log::commands::parser;
    static fuzz::NoArchive archive;
    const std::string path = fuzz::scratch().write("output.xml", fuzz::bytes(data, size));
    if (const auto streamed = stream_robot_records(path, 0); streamed && !same_records(path, *streamed)) std::abort();
    if (!same_pages()) std::abort();
    try {
        auto root = load_robot_output(path);
        auto reader = std::make_shared<RobotReader>(archive);
        reader->_parse_job_info(root, "robot");
        reader->_parse_job(root);
        reader->_parse_job_summary(root);
        reader->parse_base();
    } catch (const runtime::Error&) {
    }
    return 0;
}
