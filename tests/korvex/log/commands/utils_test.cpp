/*
 * Checks how request parameters become values: paging numbers taken from a query string, and words
 * read as true or false. The paging cases go through a reader that echoes what it was given, so
 * they compare the numbers paginate passes on and need no real log.
 */
#include <gtest/gtest.h>

#include "korvex/log/commands/utils.hpp"
#include "runtime/error.hpp"
#include "support/run_loop.hpp"

namespace utils = korvex::log::commands::utils;
using runtime::aio::Task;

namespace {

// "offset,limit" as the reader saw them.
std::string paged(const std::string& target, std::optional<int64_t> default_limit) {
    utils::PageReader reader = [](int64_t offset, int64_t limit) -> Task<runtime::Value> {
        runtime::Value page = runtime::Value::new_map();
        page["seen"] = std::to_string(offset) + "," + std::to_string(limit);
        co_return page;
    };
    // paginate gives a task, and run_loop drives it to its end, so a ValueError raised for bad
    // input reaches the caller of paged.
    auto page = support::run_loop(utils::paginate(runtime::web::Request("GET", target), reader, default_limit));
    return page.at("seen").as_text();
}

}  // namespace

TEST(Paginate, ReadsOffsetAndLimitWithDefaults) {
    struct Case {
        std::string target;
        std::optional<int64_t> default_limit;
        std::string want;
    };
    // Without a limit in the query the caller's default counts, and without that, 10. Values are
    // percent-decoded and trimmed: %2B5 is +5 and %207%20 is a 7 between blanks.
    const Case cases[] = {
        {"/x", std::nullopt, "0,10"},
        {"/x", 100, "0,100"},
        {"/x?offset=5", 20480, "5,20480"},
        {"/x?offset=%2B5&limit=%207%20", 100, "5,7"},
        {"/x?limit=-1&offset=-3", 100, "-3,-1"},  // the reader decides about negative values
        // Past the 64-bit range: saturated, never an overflow or a failure.
        {"/x?offset=99999999999999999999&limit=1", 100, "9223372036854775807,1"},
        {"/x?limit=%2B100000000000000000000000", 100, "0,9223372036854775807"},
        {"/x?offset=-99999999999999999999", 100, "-9223372036854775808,100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(paged(c.target, c.default_limit), c.want);
    }
    // A limit that is present but empty is an error and does not fall back to the default of 100.
    for (const char* bad : {"/x?offset=abc", "/x?limit=", "/x?limit=1.5"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(paged(bad, 100), runtime::ValueError);
    }
}

// Case does not matter, but the whole word must match: truth is false although it starts with t,
// and so is the number 2.
TEST(IsTrue, OnlyKnownTrueWords) {
    for (const char* yes : {"1", "true", "True", "YES", "on", "y", "t"}) EXPECT_TRUE(utils::is_true(std::string(yes))) << yes;
    for (const char* no : {"0", "false", "", "no", "off", "2", "truth"}) EXPECT_FALSE(utils::is_true(std::string(no))) << no;
    EXPECT_FALSE(utils::is_true(std::nullopt));
}
