/*
 * Checks the settings of the log commands: fixed names, the virtual environment path, the user's
 * archive directory and the logging configuration. The directory test changes HOME for the whole
 * process, so a guard puts it back. The logging test first reads the configuration as data, then
 * applies it to the real loggers and watches what reaches stderr and the root logger.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "korvex/log/commands/settings.hpp"
#include "runtime/logging/config.hpp"
#include "runtime/logging/logging.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"

namespace settings = korvex::log::commands::settings;
namespace logging = runtime::logging;

namespace {

class HomeGuard {
public:
    HomeGuard() {
        // The value is copied because the pointer from getenv may go stale at the next setenv. An
        // unset HOME leaves saved_ empty, which differs from a HOME set to an empty string, and
        // the destructor restores either state.
        if (const char* h = std::getenv("HOME")) saved_ = h;
    }
    ~HomeGuard() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace

TEST(Settings, Constants) {
    EXPECT_EQ(settings::CACHED_RESULT_FILE, "parsed_script.json");
    EXPECT_EQ(settings::KORVEX_HEALTH_FILE, "health_results.json");
    EXPECT_EQ(settings::api_version, "20.8");
    EXPECT_EQ(settings::venv_path_of("/opt/venv/bin/korvex"), "/opt/venv");
    // This test binary runs from <build>/bin.
    EXPECT_EQ(settings::VENV_PATH(), std::filesystem::path(KORVEX_TEST_BIN_DIR).parent_path());
}

TEST(Settings, UserArchivesDirectoryFollowsHome) {
    HomeGuard guard;
    // Read from the password database, which HOME does not affect, so it gives the expected
    // directory for the case where HOME is unset. A HOME that is set but empty does not fall back
    // to it and yields /.korvex.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    struct Case {
        std::optional<std::string> home;
        std::string want;
    };
    const Case cases[] = {
        {"/home/tester", "/home/tester/.korvex"},
        {"/home/tester/", "/home/tester/.korvex"},
        {"", "/.korvex"},
        {std::nullopt, std::string(pw->pw_dir) + "/.korvex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home ? "HOME=" + *c.home : "HOME unset");
        if (c.home) ::setenv("HOME", c.home->c_str(), 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(settings::user_archives_directory().string(), c.want);
    }
}

TEST(Settings, LoggingShapesTheViewerLoggers) {
    const auto& config = settings::LOGGING();
    ASSERT_TRUE(config.is_map());
    const auto& m = config.as_map();
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    // The vector comparison checks the order of the keys too, and this order is not alphabetical,
    // so the map has to keep the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "disable_existing_loggers", "loggers"}));
    EXPECT_EQ(m.at("version").as_int(), 1);
    EXPECT_FALSE(m.at("disable_existing_loggers").as_bool());
    const auto& loggers = m.at("loggers").as_map();
    ASSERT_EQ(loggers.size(), 1u);
    const auto& commands = loggers.at("korvex.log.commands").as_map();
    EXPECT_EQ(commands.begin()->first, "level");
    EXPECT_EQ(commands.at("level").as_text(), "DEBUG");
    EXPECT_FALSE(commands.at("propagate").as_bool());
    auto root_handler = std::make_shared<support::CapturingHandler>();
    // Sits on the root logger to catch anything that propagates there. With propagate off it must
    // stay empty, even for the warning that does show on stderr.
    logging::get_logger().add_handler(root_handler);
    logging::dict_config(config);
    auto& archive = logging::get_logger("korvex.log.commands.archive");
    support::StderrCapture stderr_capture;
    archive.info("info dropped");
    archive.warning("warning shown");
    EXPECT_EQ(stderr_capture.text(), "warning shown\n");
    EXPECT_TRUE(root_handler->lines().empty());
    // Loggers are shared by the whole process, so a handler left on the root would go on
    // collecting the lines of later tests.
    logging::get_logger().remove_handler(root_handler.get());
}
