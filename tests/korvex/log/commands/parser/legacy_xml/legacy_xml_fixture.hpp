#pragma once
// A legacy XML reader over a fresh directory holding one ResultsDetails.xml: the hand-made
// fixture of tests/fixtures/legacy_xml (no producer of this format exists here), or a small
// report built from pieces.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvex/log/commands/parser/legacy_xml/xml_reader.hpp"
#include "runtime/json/json.hpp"
#include "support/build_paths.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace legacy_xml_test {

using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::DorvikXMLResultParser;
using runtime::Value;

inline std::string fixture(const std::string& name) {
    return support::read_file(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/legacy_xml/" + name);
}

inline std::string dump(const Value& v) { return runtime::json::dumps(v); }

// The fields every section element needs.
inline const std::string kSectionTail = "<logfile/><xref/>";
inline const std::string kSummary = "<summary><pass>1</pass><skip>0</skip></summary>";

// One test script holding `body` (its sections), with a summary.
inline std::string script(const std::string& body, const std::string& info = "<script><name>s.py</name></script>") {
    return "<testscript><initinfo>" + info + "</initinfo>" + kSummary + body + "</testscript>";
}

// A report in the default namespace: one test suite with `suite` (initinfo, times) and the
// scripts.
inline std::string report(const std::string& scripts, const std::string& suite = "") {
    return R"(<results xmlns="urn:korvex:dorvik:results"><testsuite>)" + suite + kSummary + "<jobexecution>" +
           scripts + "</jobexecution></testsuite></results>";
}

struct LegacyXmlTest : testing::Test {
    support::TempDir dir;
    korvex::test::DirArchive archive{dir.path(), "/data/legacy.zip"};
    std::shared_ptr<DorvikXMLResultParser> reader;

    std::shared_ptr<BaseResultsParser> parse(const std::string& xml,
                                             korvex::log::commands::parser::ParserOptions options = {}) {
        dir.write("ResultsDetails.xml", xml);
        reader = std::make_shared<DorvikXMLResultParser>(archive, std::move(options));
        auto result = support::run_loop(reader->parse());
        archive.results = result;
        return result;
    }
    // The section records of one script.
    const runtime::List& sections(const std::shared_ptr<BaseResultsParser>& result, size_t script = 0) {
        return result->scripts.as_list()[script].at("sections").as_list();
    }
    // "id type name <parent_id> [parents]" of every record of one script.
    std::vector<std::string> outline(const std::shared_ptr<BaseResultsParser>& result, size_t script = 0) {
        std::vector<std::string> out;
        for (const Value& r : sections(result, script))
            out.push_back(r.at("id").as_text() + " " + r.at("section_type").as_text() + " " +
                          runtime::str(r.at("section_name")) + " <" + runtime::str(r.at("parent_id")) + "> " +
                          dump(r.at("parents")));
        return out;
    }
};

}  // namespace legacy_xml_test
