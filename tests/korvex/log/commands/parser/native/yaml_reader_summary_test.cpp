/*
 * Checks how a block of counts becomes a summary record and which block a job's summary is taken
 * from. _parse_summary reads the counts, works out a total if the block has none and writes it
 * back into the block. _parse_job_summary builds on it: it counts `summary` first, turns to
 * `pluginsummary` if the total is zero, and stores the outcome under `summary` in the reader's
 * results. Expected records go through json and dump, so key order and the kind of each number
 * count, but spacing does not.
 */
#include "native_fixture.hpp"

namespace {

using namespace native_test;

TEST(NativeSummary, BlockToRecord) {
    struct Case {
        const char* block;
        const char* record;
        const char* block_after;  // the total is written back into a block that lacks one
    };
    // applicable_tasks is the total less the skipped ones. In the second case 3 + 1 + 1 gives a
    // total of 5, as success_rate is left out of the sum, and 5 - 1 leaves 4 applicable. In the
    // last one 1 + 1.5 gives 2.5, and 2.5 - 1.5 is the float 1.0, not the integer 1.
    const Case cases[] = {
        {R"({})",
         R"({"pass": 0, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 0, "applicable_tasks": 0})",
         R"({"total": 0})"},
        {R"({"passed": 3, "failed": 1, "skipped": 1, "success_rate": 60.0})",
         R"({"pass": 3, "passx": 0, "fail": 1, "skip": 1, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 60.0, "never_run": 0, "total_tasks": 5, "applicable_tasks": 4})",
         R"({"passed": 3, "failed": 1, "skipped": 1, "success_rate": 60.0, "total": 5})"},
        // Keys the record does not copy still count towards the total.
        {R"({"passed": 2, "never_run": 3, "retried": 4})",
         R"({"pass": 2, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 3, "total_tasks": 9, "applicable_tasks": 9})",
         R"({"passed": 2, "never_run": 3, "retried": 4, "total": 9})"},
        // A given total is used as it is, and the block is left alone.
        {R"({"total": 10, "passed": 1})",
         R"({"pass": 1, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 10, "applicable_tasks": 10})",
         R"({"total": 10, "passed": 1})"},
        // Present with no value is not absent: no default.
        {R"({"passed": null, "total": 2})",
         R"({"pass": null, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 2, "applicable_tasks": 2})",
         R"({"passed": null, "total": 2})"},
        {R"({"passed": 1, "skipped": 1.5})",
         R"({"pass": 1, "passx": 0, "fail": 0, "skip": 1.5, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 2.5, "applicable_tasks": 1.0})",
         R"({"passed": 1, "skipped": 1.5, "total": 2.5})"},
    };
    NativeReader r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        // Kept in a variable because the call may change it; the second check below reads what the
        // first one left.
        Value block = json(c.block);
        EXPECT_EQ(dump(r.reader->_parse_summary(block)), dump(json(c.record)));
        EXPECT_EQ(dump(block), dump(json(c.block_after)));
    }
}

TEST(NativeSummary, BlocksThatCannotBeCounted) {
    NativeReader r;
    // Null and a list are no mappings, and the text "3" cannot be added up. A total given as text
    // is not summed, but it still fails as a count, even when it reads "0".
    for (const char* block : {"null", R"({"passed": "3"})", R"({"total": "0"})", R"([1])"}) {
        SCOPED_TRACE(block);
        EXPECT_THROW(r.reader->_parse_summary(json(block)), runtime::TypeError);
    }
}

TEST(NativeSummary, JobSummaryFallsBackToPluginSummaryOnlyForANumericZero) {
    const char* plugin = R"("pluginsummary": {"passed": 2})";
    // The plugin block has no total, so its 2 passed tasks also make up total_tasks and
    // applicable_tasks.
    const char* from_plugin =
        R"({"pass": 2, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 2, "applicable_tasks": 2})";
    struct Case {
        std::string report;
        std::string summary;
    };
    // Zero is a matter of value, not of kind: 0, 0.0 and false all lead to the plugin summary. A
    // block without a total is judged by its sum, so {"passed": 1} stays with the job's own
    // summary, and an empty one counts as zero and looks for a plugin summary.
    const Case cases[] = {
        {std::string(R"({"summary": {"total": 0}, )") + plugin + "}", from_plugin},
        {std::string(R"({"summary": {"total": 0.0}, )") + plugin + "}", from_plugin},
        {std::string(R"({"summary": {"total": false}, )") + plugin + "}", from_plugin},
        {std::string(R"({"summary": {"passed": 1}, )") + plugin + "}",
         R"({"pass": 1, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 1, "applicable_tasks": 1})"},
        // An unusable plugin summary is ignored and the zero summary stays.
        {R"({"summary": {}})",
         R"({"pass": 0, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 0, "applicable_tasks": 0})"},
        {R"({"summary": {}, "pluginsummary": {"passed": "x"}})",
         R"({"pass": 0, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 0, "applicable_tasks": 0})"},
        {R"({"summary": {}, "pluginsummary": null})",
         R"({"pass": 0, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 0, "applicable_tasks": 0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        // A new reader for each case, so that a summary stored by an earlier one cannot stand in
        // for one that was not written.
        NativeReader r;
        r.reader->_parse_job_summary(json(c.report));
        EXPECT_EQ(dump(r.reader->results.at("summary")), dump(json(c.summary)));
    }
}

TEST(NativeSummary, JobSummaryErrorsLeaveNoSummary) {
    NativeReader r;
    // A plugin summary does not replace an absent `summary`: the key is required before any
    // fallback is considered.
    expect_error<runtime::KeyError>([&] { r.reader->_parse_job_summary(json(R"({"pluginsummary": {}})")); },
                                    "'summary'");
    // A text total cannot be counted at all: the summary fails before any fallback.
    EXPECT_THROW(r.reader->_parse_job_summary(json(R"({"summary": {"total": "0"}, "pluginsummary": {}})")),
                 runtime::TypeError);
    // Covers both failures above, as they share the reader: the results get a summary after the
    // counting has succeeded, not before.
    EXPECT_FALSE(r.reader->results.contains("summary"));
}

}  // namespace
