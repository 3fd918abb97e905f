// Legacy XML report reader on arbitrary bytes as ResultsDetails.xml: the tree load, then the job
// meta, summary, scripts, sections and steps and the base parse, as the reader's parse runs them.
// Any runtime error is an ordinary outcome; a crash, hang or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "korvex/log/commands/parser/legacy_xml/xml_reader.hpp"
#include "runtime/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::NoArchive archive;
    const std::string path = fuzz::scratch().write("ResultsDetails.xml", fuzz::bytes(data, size));
    try {
        const auto document = korvex::log::commands::parser::legacy_xml::load_report_tree(path);
        auto reader = std::make_shared<korvex::log::commands::parser::DorvikXMLResultParser>(archive);
        reader->_parse_job_info(document);
        reader->_parse_job_summary(document);
        reader->_parse_job(document);
        reader->parse_base();
    } catch (const runtime::Error&) {
    }
    return 0;
}
