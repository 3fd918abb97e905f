/*
 * Feeds nested configuration maps to dict_config and checks what the call leaves behind in the
 * logger tree. Loggers are found by name and outlive a test, so the tests keep to separate "dc."
 * names, and what one call sets is still there for the next. The cases cover which existing
 * loggers stay enabled, a file handler built together with its formatter, and bad input that must
 * throw with the logger's level untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/error.hpp"
#include "runtime/logging/config.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"

namespace logging = runtime::logging;
using runtime::Map;
using runtime::Value;

namespace {

Value config_of(std::initializer_list<Map::Entry> entries) {
    Map m(entries);
    return Value(std::move(m));
}

// A null handlers value, the default, leaves the "handlers" key out of the map, so the spec is
// silent about handlers instead of giving an empty list.
Value logger_spec(const char* level, bool propagate, Value handlers = {}) {
    Map m{{"level", level}, {"propagate", propagate}};
    if (!handlers.is_null()) m.set("handlers", handlers);
    return Value(std::move(m));
}

}  // namespace

TEST(DictConfig, ConfiguresNamedLoggersAndKeepsOthersEnabled) {
    auto& before = logging::get_logger("dc.keep.other");
    // Exists before the configuration names its parent, and its own level is never set, which is
    // why the DEBUG given to "dc.keep.named" shows through effective_level.
    auto& child = logging::get_logger("dc.keep.named.child");
    auto spare = std::make_shared<support::CapturingHandler>();
    before.add_handler(spare);
    logging::dict_config(config_of({{"version", 1},
                                    {"disable_existing_loggers", false},
                                    {"loggers", config_of({{"dc.keep.named", logger_spec("DEBUG", false)}})}}));
    auto& named = logging::get_logger("dc.keep.named");
    EXPECT_EQ(named.level(), logging::DEBUG);
    EXPECT_FALSE(named.propagate());
    EXPECT_TRUE(named.handlers().empty());
    EXPECT_EQ(child.effective_level(), logging::DEBUG);
    EXPECT_FALSE(before.disabled());
    // A handler the configuration does not name keeps working.
    before.error("still here");
    EXPECT_EQ(spare->lines(), (std::vector<std::string>{"still here"}));

    logging::dict_config(config_of({{"version", 1},
                                    {"loggers", config_of({{"dc.keep.named", logger_spec("INFO", true)}})}}));
    EXPECT_TRUE(before.disabled());   // disable_existing_loggers defaults to true
    EXPECT_FALSE(child.disabled());   // descendants of a named logger stay
    // The logger outlives the test, so it is enabled again.
    before.set_disabled(false);
}

TEST(DictConfig, BuildsHandlersAndFormatters) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("dc_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = (dir / "out.log").string();
    Value handlers = config_of(
        {{"file", config_of({{"class", "logging.FileHandler"}, {"filename", file}, {"formatter", "short"}, {"level", "INFO"}})}});
    logging::dict_config(config_of({{"version", 1},
                                    {"disable_existing_loggers", false},
                                    {"formatters", config_of({{"short", config_of({{"format", "%(levelname)s %(message)s"}})}})},
                                    {"handlers", handlers},
                                    {"loggers", config_of({{"dc.files", logger_spec("DEBUG", false, runtime::List{"file"})}})}}));
    auto& logger = logging::get_logger("dc.files");
    // The logger itself lets DEBUG through; it is the handler's INFO level that keeps this line
    // out of the file.
    logger.debug("hidden");
    logger.warning("shown");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "WARNING shown\n");
    // The logger still holds its handlers here, so the file is closed before its directory is
    // removed.
    for (auto& h : logger.handlers()) h->close();
    std::filesystem::remove_all(dir);
}

TEST(DictConfig, RejectsBadConfigurationsBeforeChangingAnything) {
    auto& logger = logging::get_logger("dc.bad");
    // None of the bad configurations asks for ERROR, so a level applied before the throw would
    // show. The third one matters most: its DEBUG is valid and only its handler name is unknown.
    logger.set_level(logging::ERROR);
    const Value bad[] = {
        config_of({{"version", 2}}),
        config_of({{"version", 1}, {"loggers", config_of({{"dc.bad", logger_spec("LOUD", true)}})}}),
        config_of({{"version", 1},
                   {"loggers", config_of({{"dc.bad", logger_spec("DEBUG", true, runtime::List{"nohandler"})}})}}),
        config_of({{"version", 1}, {"handlers", config_of({{"h", config_of({{"class", "os.system"}})}})}}),
    };
    for (const auto& c : bad) {
        // The pointer difference is the index of the case, 0 to 3.
        SCOPED_TRACE(&c - bad);
        EXPECT_THROW(logging::dict_config(c), runtime::ValueError);
        EXPECT_EQ(logger.level(), logging::ERROR);
    }
}
