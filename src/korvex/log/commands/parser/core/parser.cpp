#include "korvex/log/commands/parser/core/parser.hpp"

#include "korvex/log/commands/parser/device_clean/purgola_reader.hpp"
#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "korvex/log/commands/parser/raw/raw_reader.hpp"
#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "korvex/log/commands/parser/xunit/xunit_reader.hpp"

namespace korvex::log::commands::parser {

namespace {
std::vector<ParserEntry>& registry() {
    static std::vector<ParserEntry> entries;
    return entries;
}
bool initialised = false;

template <class Reader>
std::shared_ptr<BaseResultsParser> make(ArchiveBase& archive, const ParserOptions& options) {
    return std::make_shared<Reader>(archive, options);
}
}  // namespace

const std::vector<ParserEntry>& FILE2PARSER() { return registry(); }

void register_parser(ParserEntry entry) { registry().push_back(std::move(entry)); }

void init() {
    if (initialised) return;
    initialised = true;
    // Each reader adds its line here, in the order archives try them: "results.json",
    // "results.yaml", "xunit.xml", "ResultsDetails.xml", "output.xml",
    // "CleanResultsDetails.yaml", then the fallback entry with `any_archive` set.
    auto native = [](ArchiveBase& archive, const ParserOptions& options) -> std::shared_ptr<BaseResultsParser> {
        return std::make_shared<YamlResultParser>(archive, options);
    };
    register_parser({"results.json", native});
    register_parser({"results.yaml", native});
    register_parser({XunitReader::RESULTS_FILE, make<XunitReader>});
    register_parser({"output.xml", make<RobotReader>});
    register_parser({"CleanResultsDetails.yaml", make<PurgolaReader>});
    // Last: it reads no file, so it opens every archive that no reader above could read.
    register_parser({"raw", make<RawReader>, true});
}

}  // namespace korvex::log::commands::parser
