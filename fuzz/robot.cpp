// Robot Framework reader on arbitrary bytes as output.xml: the streaming load, then the job
// meta, scripts, sections and summaries and the base parse, as the reader's parse runs them.
// Any runtime error is an ordinary outcome; a crash, hang or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "runtime/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::NoArchive archive;
    const std::string path = fuzz::scratch().write("output.xml", fuzz::bytes(data, size));
    try {
        auto root = korvex::log::commands::parser::load_robot_output(path);
        auto reader = std::make_shared<korvex::log::commands::parser::RobotReader>(archive);
        reader->_parse_job_info(root, "robot");
        reader->_parse_job(root);
        reader->_parse_job_summary(root);
        reader->parse_base();
    } catch (const runtime::Error&) {
    }
    return 0;
}
