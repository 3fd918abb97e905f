#pragma once
// A Robot reader over a fresh directory holding one output.xml: a fixture file written by Robot
// Framework itself (tests/fixtures/robot) or a variant cut from one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "runtime/json/json.hpp"
#include "support/build_paths.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace robot_test {

using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::RobotReader;
using runtime::Value;

inline std::string fixture(const std::string& name) {
    return support::read_file(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/robot/" + name);
}

// `text` with its first `from` replaced by `to` (the test fails when `from` is absent).
inline std::string cut(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

inline std::string dump(const Value& v) { return runtime::json::dumps(v); }

struct RobotReaderTest : testing::Test {
    support::TempDir dir;
    korvex::test::DirArchive archive{dir.path(), "/data/robot.zip"};
    std::shared_ptr<RobotReader> reader;

    std::shared_ptr<BaseResultsParser> parse(const std::string& xml) {
        dir.write("output.xml", xml);
        reader = std::make_shared<RobotReader>(archive);
        auto result = support::run_loop(reader->parse());
        archive.results = result;
        return result;
    }
    // (section_type, section_name, parent_id) of every record of the first script.
    std::vector<std::string> outline(const std::shared_ptr<BaseResultsParser>& result, size_t script = 0) {
        std::vector<std::string> out;
        for (const Value& r : result->scripts.as_list()[script].at("sections").as_list())
            out.push_back(r.at("id").as_text() + " " + r.at("section_type").as_text() + " " +
                          runtime::str(r.at("section_name")) + " <" + runtime::str(r.at("parent_id")) + ">");
        return out;
    }
};

}  // namespace robot_test
