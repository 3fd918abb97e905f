#pragma once
// A results reader for archive tests whose parse waits until the test lets it end: it notes the
// archive's directory when the parse begins, counts the parse, waits for `Gate::open`, then reads
// results.json from the directory it noted, as a reader that began before a removal would.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/json/json.hpp"

namespace support {

struct Gate {
    bool open = false;
    int parses = 0;
};

class GatedReader : public korvex::log::commands::parser::BaseResultsParser {
public:
    GatedReader(korvex::log::commands::ArchiveBase& archive, std::shared_ptr<Gate> gate)
        : BaseResultsParser(archive), gate_(std::move(gate)) {}

    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse() override {
        noted_dir = archive->dir;
        ++gate_->parses;
        while (!gate_->open) co_await runtime::aio::sleep(std::chrono::milliseconds(1));
        results = runtime::json::load_file((noted_dir / "results.json").string());
        parse_base();
        co_return shared_from_this();
    }

    std::filesystem::path noted_dir;

private:
    std::shared_ptr<Gate> gate_;
};

// A registry of that one reader, for "results.json"; every parse waits at `gate`.
inline std::vector<korvex::log::commands::parser::ParserEntry> gated_registry(std::shared_ptr<Gate> gate) {
    return {{"results.json", [gate](korvex::log::commands::ArchiveBase& archive,
                                    const korvex::log::commands::parser::ParserOptions&) {
                 return std::make_shared<GatedReader>(archive, gate);
             }}};
}

}  // namespace support
