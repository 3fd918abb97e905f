#pragma once
// Running the xUnit reader over an xunit.xml in a directory archive, and compact views of what
// it made.
#include <filesystem>
#include <memory>
#include <string>

#include "korvex/log/commands/parser/xunit/xunit_reader.hpp"
#include "runtime/json/json.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace xunit_test {

using korvex::log::commands::parser::XunitReader;

// The output log the reader writes for `archive`: in the archive's own directory, apart from its
// members.
inline std::filesystem::path output_log(korvex::log::commands::ArchiveBase& archive) {
    return archive.own_dir() / XunitReader::OUTPUT_LOG;
}

struct Parsed {
    std::unique_ptr<korvex::test::DirArchive> archive;
    std::filesystem::path output_log() const { return xunit_test::output_log(*archive); }
    std::shared_ptr<XunitReader> reader;
    const runtime::Value& results() const { return reader->results; }
    const runtime::Value& script(size_t i) const { return results().at("scripts")[i]; }
    const runtime::Value& section(size_t script_index, size_t i) const {
        return script(script_index).at("sections")[i];
    }
};

// Parses `dir`/xunit.xml (already there); throws what the parse throws.
inline Parsed parse_dir(const std::filesystem::path& dir) {
    Parsed p;
    p.archive = std::make_unique<korvex::test::DirArchive>(dir, dir / "job.zip");
    p.reader = std::make_shared<XunitReader>(*p.archive);
    support::run_loop(p.reader->parse());
    p.archive->results = p.reader;  // as the registry walk leaves it
    return p;
}

inline Parsed parse_text(const support::TempDir& tmp, const std::string& xml) {
    tmp.write("xunit.xml", xml);
    return parse_dir(tmp.path());
}

// "k=v" pairs of the listed keys, JSON-written, for one-line comparisons.
inline std::string pick(const runtime::Value& map, std::initializer_list<const char*> keys) {
    std::string out;
    for (const char* key : keys) {
        if (!out.empty()) out += " ";
        out += key;
        out += "=";
        const runtime::Value* v = map.find(key);
        out += v ? runtime::json::dumps(*v) : "<absent>";
    }
    return out;
}

// error/fail/skip/pass/total of a summary record.
inline std::string tally(const runtime::Value& summary) {
    return std::to_string(summary.at("error").as_int()) + "/" + std::to_string(summary.at("fail").as_int()) + "/" +
           std::to_string(summary.at("skip").as_int()) + "/" + std::to_string(summary.at("pass").as_int()) + "/" +
           std::to_string(summary.at("total_tasks").as_int());
}

}  // namespace xunit_test
