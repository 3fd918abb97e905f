// Device-clean reader on arbitrary YAML: the document's job meta, tasks, devices, steps and
// summaries are built and indexed as the reader's parse does after loading the file. Any
// runtime error is an ordinary outcome; a crash, hang or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/device_clean/purgola_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/yaml/yaml.hpp"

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
    try {
        runtime::Value document = runtime::yaml::load(std::string_view(reinterpret_cast<const char*>(data), size));
        auto reader = std::make_shared<korvex::log::commands::parser::PurgolaReader>(archive);
        reader->_parse_job_info(document, "purgola");
        reader->_parse_job(document);
        reader->_parse_job_summary(document);
        reader->parse_base();
    } catch (const runtime::Error&) {
    }
    return 0;
}
