// The listing of an archive's files while the archive is at work: its busy flags (".archives",
// ".parsing") are the viewer's own files, never files of the archive, and a listing asked while
// they stand is the listing asked when all is quiet.
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "runtime/json/json.hpp"
#include "support/gated_reader.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;

using korvex::log::commands::Archive;
using korvex::log::commands::parser::ParserEntry;
using runtime::aio::Task;
using support::Gate;
using support::run_loop;

struct ListingFlagsTest : testing::Test {
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    std::string zip_path = tmp / "job.zip";

    void SetUp() override {
        // A dot-file of the archive's own stays in the listing.
        support::ZipBuilder()
            .file("results.json", R"({"meta": {"name": "job"}, "summary": {"pass": 1}, "scripts": []})")
            .file(".settings", "s")
            .file("env.txt", "env")
            .dir("logs/")
            .file("logs/a.log", "a")
            .write(zip_path);
    }
};

std::string listing(Archive& archive) { return runtime::json::dumps(run_loop(archive.listdir())); }

TEST_F(ListingFlagsTest, FlagsStandingInTheDirectoryAreNeverListed) {
    Archive archive(zip_path);
    const std::string quiet = listing(archive);
    ASSERT_NE(quiet.find(".settings"), std::string::npos);
    const std::vector<std::vector<std::string>> standing = {{".archives"}, {".parsing"}, {".archives", ".parsing"}};
    for (const auto& flags : standing) {
        SCOPED_TRACE(flags.back());
        for (const auto& flag : flags) std::ofstream(archive.dir / flag).flush();
        EXPECT_EQ(listing(archive), quiet);
        for (const auto& flag : flags) fs::remove(archive.dir / flag);
    }
    // Only at the top: a file of that name deeper down is the archive's.
    std::ofstream(archive.dir / "logs" / ".parsing").flush();
    EXPECT_NE(listing(archive).find("logs/.parsing"), std::string::npos);
}

// Starts a parse (its reader waits at `gate`), lists the archive's files meanwhile, and lets the
// parse end. The listing asked while the parse ran.
Task<std::string> list_while_parsed(Archive& archive, std::shared_ptr<Gate> gate) {
    auto parse = [](Archive& a) -> Task<void> { co_await a.parse_archive(); };
    boost::asio::co_spawn(runtime::aio::loop(), parse(archive), boost::asio::detached);
    while (gate->parses == 0) co_await runtime::aio::sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(fs::exists(archive.dir / ".parsing"));
    const runtime::Value during = co_await archive.listdir();
    gate->open = true;
    while (fs::exists(archive.dir / ".parsing")) co_await runtime::aio::sleep(std::chrono::milliseconds(1));
    co_return runtime::json::dumps(during);
}

TEST_F(ListingFlagsTest, AListingAskedWhileTheArchiveIsParsedHoldsNoFlag) {
    auto gate = std::make_shared<Gate>();
    const std::vector<ParserEntry> registry = support::gated_registry(gate);
    for (const bool removed_first : {false, true}) {
        SCOPED_TRACE(removed_first ? "after a removal" : "first opening");
        Archive archive(zip_path);
        archive.registry = &registry;
        if (removed_first) {
            gate->open = true;
            run_loop(archive.parse_archive());
            fs::remove_all(archive.dir);
        }
        *gate = Gate{};
        const std::string during = run_loop(list_while_parsed(archive, gate));
        EXPECT_EQ(during.find(".parsing"), std::string::npos) << during;
        EXPECT_EQ(during.find(".archives"), std::string::npos) << during;
        EXPECT_EQ(during, listing(archive));
    }
}

}  // namespace
