// Robot Framework reader on arbitrary bytes as output.xml: the streaming load, then the job
// meta, scripts, sections and summaries and the base parse, as the reader's parse runs them.
// Any runtime error is an ordinary outcome; a crash, hang or sanitizer report is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "runtime/error.hpp"

namespace {

using korvex::log::commands::ArchiveBase;
using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserOptions;

class NoArchive : public ArchiveBase {
public:
    NoArchive() { dir = "/nonexistent"; }
    runtime::aio::Task<void> extract_archive() override { co_return; }
    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse_archive(bool, ParserOptions) override {
        co_return nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NoArchive archive;
    static const std::string path = "/tmp/korvex-fuzz-robot-" + std::to_string(::getpid()) + ".xml";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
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
