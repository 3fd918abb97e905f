// An archive whose files cannot be opened for want of a resource (no descriptor left, as under a
// load that uses them all): the request fails, and nothing is taken as removed or as unreadable.
// Once descriptors are free again, the archive answers as before, from the same directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/made_dir.hpp"
#include "support/descriptors_used_up.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;

using korvex::log::commands::Archive;
using korvex::log::commands::ArchiveBase;
using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserEntry;
using korvex::log::commands::parser::ParserOptions;
using korvex::log::commands::parser::YamlResultParser;
using runtime::aio::Task;
using support::run_loop;

const char* kResult = R"({"meta": {"name": "job"}, "summary": {"pass": 1}, "scripts": []})";

// The errno of the OSError that `task` ends with; 0 when it ends otherwise.
template <class T>
int os_error_of(Task<T> task) {
    try {
        run_loop(std::move(task));
    } catch (const runtime::OSError& e) {
        return e.error_number();
    } catch (...) {
    }
    return 0;
}

struct DescriptorsOutTest : testing::Test {
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    std::string zip_path = tmp / "job.zip";
    void SetUp() override { korvex::log::commands::parser::init(); }
    void TearDown() override { runtime::fs::forget_recent_held_dirs(); }
};

TEST_F(DescriptorsOutTest, ADirectoryThatCannotBeOpenedIsNoRemovalAndKeepsWhatWasThere) {
    support::ZipBuilder().file("results.json", kResult).file("a.txt", "a\n").write(zip_path);
    Archive archive(zip_path);
    const auto model = run_loop(archive.parse_archive());
    run_loop(archive.extract_archive());
    const fs::path dir = archive.dir;
    // Let go, as an archive not in use among many is.
    runtime::fs::forget_recent_held_dirs();

    std::shared_ptr<BaseResultsParser> after;
    std::string content;
    const auto told = support::logged_lines(
        "korvex.log.commands.archive",
        [&] {
            int parse_error = 0, read_error = 0;
            {
                support::DescriptorsUsedUp used_up;
                parse_error = os_error_of(archive.parse_archive());
                read_error = os_error_of(archive.read_file("a.txt"));
            }
            EXPECT_EQ(parse_error, EMFILE);
            EXPECT_EQ(read_error, EMFILE);
            after = run_loop(archive.parse_archive());
            content = run_loop(archive.read_file("a.txt")).at("file_content").as_text();
        },
        " removed");
    EXPECT_EQ(told, std::vector<std::string>{});
    EXPECT_EQ(after, model) << "the kept model stays";
    EXPECT_EQ(content, "a\n");
    EXPECT_EQ(archive.dir, dir);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tmp.path()), {}).size(), 2u)
        << "the zip file and the one extraction directory";
}

// The native reader, run while no descriptor is left.
class ReaderWithoutDescriptors : public YamlResultParser {
public:
    using YamlResultParser::YamlResultParser;
    Task<std::shared_ptr<BaseResultsParser>> parse() override {
        support::DescriptorsUsedUp used_up;
        co_return co_await YamlResultParser::parse();
    }
};

TEST_F(DescriptorsOutTest, AResultsFileThatCannotBeOpenedIsAnErrorNotAnEmptyJob) {
    std::vector<ParserEntry> registry = {
        {"results.json", [](ArchiveBase& archive, const ParserOptions&) {
             return std::make_shared<ReaderWithoutDescriptors>(archive);
         }}};
    for (const auto& entry : korvex::log::commands::parser::FILE2PARSER()) {
        if (entry.any_archive) registry.push_back(entry);  // the empty job of any archive
    }
    support::ZipBuilder().file("results.json", kResult).write(zip_path);
    Archive archive(zip_path);
    archive.registry = &registry;

    EXPECT_EQ(os_error_of(archive.parse_archive()), EMFILE);
    EXPECT_EQ(archive.results, nullptr) << "no empty job stands for the archive";
}

}  // namespace
