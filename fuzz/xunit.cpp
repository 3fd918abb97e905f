// libFuzzer target for the xUnit reader: any bytes as xunit.xml, read and converted from the
// parser's events as a parse does first, read by the streaming reader (the file) and by the
// whole-tree reading, and converted. Errors of the runtime's kinds are the expected answer to
// bad input; anything else (a crash, a hang, another exception) is a finding, and so is an event
// parse whose result or log differs from those of the parse before it (the streaming reading,
// else the whole tree) of the same file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/xunit/xunit_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/xml/xml.hpp"

namespace {

using korvex::log::commands::ArchiveBase;
using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserOptions;
using korvex::log::commands::parser::XunitReader;

// An archive that is only a directory (the conversion writes its output log in its own one).
class FuzzArchive : public ArchiveBase {
public:
    explicit FuzzArchive(std::filesystem::path directory) {
        dir = std::move(directory);
        file = dir / "fuzz.zip";
    }
    runtime::aio::Task<void> extract_archive() override { co_return; }
    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse_archive(bool, ParserOptions) override {
        co_return nullptr;
    }
};

FuzzArchive& archive() {
    static FuzzArchive* instance = [] {
        // In memory where the machine offers it: every input is written out once.
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "korvex-fuzz-xunit.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return new FuzzArchive(pattern);
    }();
    return *instance;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path log_path = archive().own_dir() / XunitReader::OUTPUT_LOG;
    std::filesystem::remove(log_path);
    const std::string path = (archive().dir / XunitReader::RESULTS_FILE).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
    auto events = std::make_shared<XunitReader>(archive());
    const bool converted = events->read_and_convert_events(path);
    const std::string events_log = converted ? slurp(log_path) : std::string();
    std::filesystem::remove(log_path);
    // The parse as it was before the event reading (the streaming reading, else the whole
    // tree), whose result and log the event parse must give.
    try {
        auto reader = std::make_shared<XunitReader>(archive());
        std::optional<XunitReader::Reading> read = reader->read_streaming(path);
        if (!read) {
            read.emplace();
            runtime::xml::Document document = reader->get_root();
            read->root = XunitReader::RootAttributes::of(document.root());
            read->suites = reader->parse_root(document.root());
        }
        reader->organize_result(read->root, read->suites, "xunit");
        if (converted && (runtime::json::dumps(reader->results) != runtime::json::dumps(events->results) ||
                          slurp(log_path) != events_log))
            std::abort();  // the event parse and the earlier parse disagree
    } catch (const runtime::Error&) {
        if (converted) std::abort();  // the event parse took a file the earlier parse refuses
    } catch (const std::out_of_range&) {  // an empty "script" property
        if (converted) std::abort();
    }
    try {
        auto document = runtime::xml::parse_memory(bytes, "xunit.xml");
        auto reader = std::make_shared<XunitReader>(archive());
        const auto root = XunitReader::RootAttributes::of(document.root());
        auto suites = reader->parse_root(document.root());
        reader->organize_result(root, suites, "xunit");
        reader->parse_base();
    } catch (const runtime::Error&) {
    } catch (const std::out_of_range&) {
    }
    if (converted) events->parse_base();
    return 0;
}
