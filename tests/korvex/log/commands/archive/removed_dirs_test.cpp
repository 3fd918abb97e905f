// An archive's directories removed while the viewer serves, where the process test cannot reach:
// what may be taken again at a removed private directory's path, a named extraction directory,
// the stop, and a parse that the removal overtakes.
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/archive/remade_dir.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "runtime/logging/logging.hpp"
#include "support/gated_reader.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;

using korvex::log::commands::Archive;
using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserEntry;
using runtime::aio::Task;
using support::Gate;
using support::GatedReader;
using support::run_loop;
using support::ZipBuilder;

const char* kResult = R"({"meta": {"name": "job"}, "summary": {"pass": 1}, "scripts": []})";

struct RemovedDirsTest : testing::Test {
    support::TempDir tmp;
    // The viewer's private directories go below the test's own directory.
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    std::string zip_path = tmp / "job.zip";

    // The console lines of the archive's logger that say a directory was removed, while `work` ran.
    std::vector<std::string> told_removed(const std::function<void()>& work) {
        return support::logged_lines("korvex.log.commands.archive", work, " removed");
    }
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(RemovedDirsTest, APrivateDirectoryIsMadeAgainAtItsPathOnlyWhereThatIsSafe) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> left_there;  // what is at the path now
        bool same_path;
        bool needs_root = false;  // to give a directory away
    };
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, true},
        {"a private directory of this user", [](const fs::path& p) { ::mkdir(p.c_str(), 0700); }, true},
        {"a directory others may enter",
         [](const fs::path& p) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0755);
         },
         false},
        {"a link to a directory", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }, false},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, false},
        {"another user's private directory",
         [](const fs::path& p) {
             ::mkdir(p.c_str(), 0700);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0) continue;
        const fs::path path = korvex::log::commands::make_private_temp_dir();
        fs::remove(path);
        c.left_there(path);
        const fs::path made = korvex::log::commands::remake_private_dir(path)->path();
        EXPECT_EQ(made == path, c.same_path) << made;
        EXPECT_TRUE(S_ISDIR(mode_of(made)));
        EXPECT_EQ(mode_of(made) & 0777, 0700u);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// Some file systems keep no Unix owner or mode (vfat, CIFS, NFS mapping owners): what they show
// of the directories the viewer made is not what it asked for, and is no sign of a removal.
TEST_F(RemovedDirsTest, AnOwnerOrModeShownOtherwiseIsNoRemoval) {
    korvex::log::commands::parser::init();
    ZipBuilder().file("results.json", kResult).file("a.txt", "a").write(zip_path);
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> show;
        bool needs_root = false;
    };
    const Case cases[] = {
        {"others may read", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0755), 0); }},
        {"nobody's", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0) continue;
        Archive archive(zip_path);
        const fs::path dir = archive.dir;
        const fs::path own = archive.own_dir();
        c.show(dir);
        c.show(own);
        std::string listed;
        const auto told = told_removed([&] {
            run_loop(archive.parse_archive());
            const runtime::Value listing = run_loop(archive.listdir());
            for (const auto& entry : listing.as_list()) listed += entry.at("file_name").as_text() + " ";
        });
        EXPECT_EQ(told, std::vector<std::string>{});
        EXPECT_EQ(archive.dir, dir);
        EXPECT_EQ(archive.own_dir(), own);
        EXPECT_EQ(listed, "a.txt results.json ");
        run_loop(archive.aexit());
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_FALSE(fs::exists(own));
    }
}

TEST_F(RemovedDirsTest, ANamedDirectoryIsMadeAgainAndExtractedAgainUntilTheStop) {
    ZipBuilder().file("a.txt", "a").write(zip_path);
    fs::create_directory(tmp.path() / "cache");
    Archive archive(zip_path, tmp.path() / "cache");
    const fs::path dir = archive.dir;
    run_loop(archive.extract_archive());
    fs::remove_all(dir);
    const auto told = told_removed([&] { run_loop(archive.listdir()); });
    EXPECT_EQ(support::read_file(dir / "a.txt"), "a");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Extraction directory " + dir.string() + " of " + zip_path + " was removed; extracting again.");

    // A request that comes during the clean-up makes nothing again.
    run_loop(archive.aexit());
    fs::remove_all(dir);
    EXPECT_THROW(run_loop(archive.listdir()), runtime::OSError);
    EXPECT_THROW(run_loop(archive.parse_archive()), runtime::OSError);
    EXPECT_FALSE(fs::exists(dir));
}

// What one turn's look at an archive's directory found serves the whole turn: its files are found
// below the directory that look found, with no look of their own, and never in what was put at
// its path meanwhile; the next turn's look finds the replacement.
TEST_F(RemovedDirsTest, ALookServesItsTurn) {
    ZipBuilder().file("a.txt", "a").write(zip_path);
    Archive archive(zip_path);
    run_loop(archive.extract_archive());
    struct Found {
        std::optional<std::string> this_turn, next_turn;
    };
    const Found found = run_loop([](Archive& a, fs::path moved) -> Task<Found> {
        auto read = [&a]() -> std::optional<std::string> {
            auto file = a.file_at((a.dir / "a.txt").string());
            if (!file) return std::nullopt;
            runtime::fs::UniqueFd fd = file->open(O_RDONLY);
            char text[16] = {};
            return fd ? std::string(text, std::max<ssize_t>(0, ::read(fd.get(), text, sizeof text))) : "missing";
        };
        co_await a.extract_archive();  // the turn's look (extracted already: no wait)
        // A clean-up moves the directory away and another is made at its path.
        fs::rename(a.dir, moved);
        fs::create_directory(a.dir);
        std::ofstream(a.dir / "a.txt") << "planted";
        Found out;
        out.this_turn = read();
        co_await runtime::aio::sleep(std::chrono::milliseconds(1));  // a later turn
        out.next_turn = read();
        co_return out;
    }(archive, tmp.path() / "moved"));
    EXPECT_EQ(found.this_turn, std::optional<std::string>("a"));
    EXPECT_EQ(found.next_turn, std::nullopt);
}

TEST_F(RemovedDirsTest, AParseThatARemovalOvertakesIsDoneAgainInTheDirectoryMadeAgain) {
    ZipBuilder().file("results.json", kResult).write(zip_path);
    auto gate = std::make_shared<Gate>();
    const std::vector<ParserEntry> registry = support::gated_registry(gate);
    Archive archive(zip_path);
    archive.registry = &registry;
    const fs::path first_dir = archive.dir;
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);

    using Parsed = std::vector<std::shared_ptr<BaseResultsParser>>;
    Parsed parsed;
    const auto told = told_removed([&] {
        parsed = run_loop([](Archive& a, Gate& gate, fs::path elsewhere) -> Task<Parsed> {
            Parsed out;
            auto ask = [](Archive& a, Parsed& out) -> Task<void> {
                std::shared_ptr<BaseResultsParser> got;
                try {
                    got = co_await a.parse_archive();
                } catch (...) {
                }
                out.push_back(got);  // null when the parse failed
            };
            auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(ex, ask(a, out), boost::asio::detached);
            while (gate.parses == 0) co_await runtime::aio::sleep(std::chrono::milliseconds(1));
            // Removed under the parse, and a link planted in its place.
            const fs::path removed = a.dir;
            fs::remove_all(removed);
            fs::create_directory_symlink(elsewhere, removed);
            co_await runtime::aio::sleep(std::chrono::milliseconds(1));  // a later turn of the loop
            boost::asio::co_spawn(ex, ask(a, out), boost::asio::detached);
            co_await runtime::aio::sleep(std::chrono::milliseconds(1));
            gate.open = true;
            while (out.size() < 2) co_await runtime::aio::sleep(std::chrono::milliseconds(1));
            co_return out;
        }(archive, *gate, elsewhere));
    });
    fs::remove(first_dir);  // the planted link
    ASSERT_EQ(parsed.size(), 2u);
    ASSERT_NE(parsed[0], nullptr);
    EXPECT_EQ(parsed[1], parsed[0]);
    EXPECT_NE(archive.dir, first_dir);
    EXPECT_EQ(std::dynamic_pointer_cast<GatedReader>(parsed[0])->noted_dir, archive.dir);
    EXPECT_EQ(gate->parses, 2);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace
