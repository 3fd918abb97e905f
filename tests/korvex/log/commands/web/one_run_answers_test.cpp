// A job's archive copied over by another run while a section route reads it, the extraction removed
// by a clean-up on the way: the read that brings its lost log back extracts the zip file at the
// path, which is now the other run. Every route that reads what it took from the model (a
// section's log page, its lines, its first error, its commands, a command's log, the save) then
// answers that run's section of that id whole, as a viewer of that run alone answers it (or the
// route's error for a section that run lacks): never one run's section with the other's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/fs/made_dir.hpp"
#include "runtime/json/json.hpp"
#include "support/changed_on_restore.hpp"
#include "support/native_report.hpp"
#include "support/scoped_env.hpp"
#include "support/served_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::Value;

struct OneRunAnswers : testing::Test {
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", (tmp / "viewer").c_str()};
    std::string zip = tmp / "job.zip";
    std::string run_b = tmp / "b.zip", run_a = tmp / "a.zip";

    OneRunAnswers() {
        fs::create_directory(tmp / "viewer");
        // Run A ran on a host of a longer name, with more sections and steps, as another job: its task log
        // holds other bytes at every place past the first line, and its commands other titles.
        write_run(run_b, {.sections = 2, .steps = 1, .with_logs = true, .with_commands = true});
        write_run(run_a, {.sections = 3, .steps = 3, .with_logs = true, .with_commands = true,
                          .host = "korvex-host-of-run-a", .job_name = "nightly-a"});
    }
    ~OneRunAnswers() override {
        for (const fs::path& saved : saved_in_tmp()) fs::remove(saved);
    }
    // The section logs this test's viewers saved in /tmp.
    std::vector<fs::path> saved_in_tmp() const {
        std::vector<fs::path> saved;
        for (const auto& entry : fs::directory_iterator("/tmp")) {
            if (entry.path().filename().string().find(tag()) != std::string::npos) saved.push_back(entry.path());
        }
        return saved;
    }
    void TearDown() override { runtime::fs::forget_recent_held_dirs(); }

    // The section ids of this test's runs end with it: their saves in /tmp are this test's own.
    std::string tag() const { return "." + tmp.path().filename().string(); }
    void write_run(const std::string& path, const support::NativeReportSpec& spec) {
        support::NativeReport report = support::make_native_report(spec);
        support::tag_ids(report.document, tag());
        support::ZipBuilder builder;
        builder.file("results.json", runtime::json::dumps(report.document));
        for (const auto& [name, bytes] : report.task_logs) builder.file(name, bytes);
        builder.write(path);
    }
    // The extraction directory (the one holding the results file).
    fs::path extraction() { return support::viewer_dir_holding(tmp / "viewer", "results.json"); }
};

// The second section of the first script (its log does not begin the task log).
std::string section_of(const support::ServedArchive& served) {
    const Value results = served.results();
    return "/sections/" + results.at("scripts").as_list().at(0).at("sections").as_list().at(1).at("id").as_text();
}

// The routes asked of a viewer, of that section; the last of its first command, which only the
// viewer that scanned it knows by its id (made from its log file's path).
constexpr const char* kSectionRoutes[] = {"/log", "/logline", "/first_error", "/commands", "/log_save"};
constexpr size_t kRoutes = std::size(kSectionRoutes) + 1;
std::string route_of(const support::ServedArchive& served, size_t i) {
    const std::string section = section_of(served);
    if (i < std::size(kSectionRoutes)) return section + kSectionRoutes[i];
    const Value commands = runtime::json::loads(served.ask(section + "/commands").body);
    return section + "/commands/" + commands.as_list().at(0).at("execute_id").as_text() + "/log";
}

TEST_F(OneRunAnswers, ARunTakenOnTheWayIsAnsweredWhole) {
    // What a viewer of run A alone answers (one viewer serves at a time). Its commands' ids are its
    // own: a viewer that took run A answers for the id of run B's command the command at its place
    // in run A, or that it has none.
    std::vector<std::string> expected;
    {
        fs::copy_file(run_a, tmp / "alone.zip");
        support::ServedArchive alone(tmp / "alone.zip", tmp.path());
        for (size_t i = 0; i < kRoutes; ++i) expected.push_back(support::answered(alone.ask(route_of(alone, i))));
    }
    const std::string no_command = R"(404 {"detail": "Command log reading got exception."})";
    for (size_t i = 0; i < kRoutes; ++i) {
        fs::copy_file(run_b, zip, fs::copy_options::overwrite_existing);
        std::shared_ptr<support::ChangedOnRestore> archive;
        support::ServedArchive served(zip, tmp.path(), [&](const fs::path& p) {
            archive = std::make_shared<support::ChangedOnRestore>(p);
            return archive;
        });
        const std::string route = route_of(served, i);
        SCOPED_TRACE(route);
        // Run B's section read first (its commands not scanned but for a command's log).
        ASSERT_EQ(served.ask(section_of(served) + "/log").status, 200);
        // A clean-up removes the task log; the read that misses it finds run A at the path and the
        // whole extraction removed, when it is about to bring the log back.
        for (const auto& entry : fs::directory_iterator(extraction())) {
            if (entry.path().filename().string().starts_with("TaskLog.")) fs::remove(entry.path());
        }
        archive->on_restore = [this] {
            fs::copy_file(run_a, zip, fs::copy_options::overwrite_existing);
            fs::remove_all(extraction());
        };
        for (const char* when : {"", "and so it stays"}) {
            const std::string answer = support::answered(served.ask(route));
            if (route.ends_with("/log") && route.find("/commands/") != std::string::npos && answer == no_command) continue;
            EXPECT_EQ(answer, expected[i]) << when;
        }
        if (route.ends_with("/log_save")) {
            EXPECT_EQ(saved_in_tmp().size(), 1u) << "what the read of another run's bytes wrote is gone";
        }
    }
}

}  // namespace
