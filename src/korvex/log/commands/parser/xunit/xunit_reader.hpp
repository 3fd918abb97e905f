#pragma once
// The reader of "xunit.xml", the JUnit-style XML report that most unit-test tools write (module
// korvex.log.commands.parser.xunit_reader). The whole document is the job, each test suite one
// script, whose first section stands for the suite and is followed by one section per test case.
//
// `parse` reads on a worker of the CPU pool (never a forked process: the server is threaded),
// converting each suite on a thread of its own as soon as it is read, then runs the base parse
// on the loop. A document with a DOCTYPE, or one that fails there, is read again by the
// streaming reader or as a whole tree and converted after, which gives its answer or error.
// The XML goes through runtime::xml (no network, no DTD, entity expansion bounded, big text
// nodes accepted). Beyond the plain format it reads:
// nested suites (PHPUnit's classes, aggregates), each a "testsuite" section holding its test
// cases within the script of its top-level suite; GoogleTest's not-run and CTest's disabled
// tests as skipped; the root's `skipped` (with `disabled`) counter; times with digit groups, and
// no time for a test case or suite whose time is unreadable, with a warning; the job's run time
// as the suites' sum when the root has none; a property given twice keeps its last value with a
// warning. Texts have their line ends normalised, CDATA sections too.
// A failed, erred or skipped test case carries the first message of its outcome elements as
// `result_reason` (cut to a few KB, and then followed by `result_reason_cut: true`); the texts of
// all its outcome elements and its captured output (written before or after them), and the
// output of each suite, go, once per parse, into the log file `OUTPUT_LOG` of the archive's own
// directory (ArchiveBase::own_dir: apart from the archive's members), each section addressing its
// byte range and naming the file by its path. A suite that names a task log of its own in the
// "log" property keeps it for its sections, except for the test cases that failed or erred with
// texts of their own.
//
// Errors leave `parse` as raised (nothing is caught or logged): the XML layer's errors,
// ValueError for a wrong root or child element (naming its namespace when it has one), a bad
// counter, KeyError "'name'" or "'value'" for a missing required attribute, IndexError for an
// empty "script" property.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvex/log/commands/parser/core/base_parser.hpp"
#include "korvex/log/commands/parser/xunit/xunit_model.hpp"
#include "runtime/value/value.hpp"
#include "runtime/xml/xml.hpp"

namespace runtime::xml {
class TextReader;
}

namespace korvex::log::commands::parser {

class OutputLog;

class XunitReader : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    using TS_CLASS = TestSuite;
    using TR_CLASS = TestResult;
    using TC_CLASS = TestCase;
    using SuitePair = std::pair<TestSuite, TestResult>;

    inline static const std::string RESULTS_FILE = "xunit.xml";
    // In the archive's own directory, never among its members.
    inline static const std::string OUTPUT_LOG = "xunit-output.log";

    // What the conversion reads of the root element.
    struct RootAttributes {
        OptText tests, errors, failures, skip, skipped, time, disabled;
        static RootAttributes of(const xmlNode* root);
    };

    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse() override;
    // The output log, once a parse has made its path.
    std::vector<std::string> own_files() const override {
        if (output_log_path_.empty()) return {};
        return {output_log_path_.string()};
    }

    struct Reading {
        RootAttributes root;
        std::vector<SuitePair> suites;
    };
    // The file read from the parser's element events, no node built; nullopt for a document
    // with a document type declaration and for any the tree reading would refuse or has to
    // decide (malformed input, a wrong element, a bad value), so that the readings below give
    // the answer and its error. Warnings go out only on success.
    std::optional<Reading> read_events(const runtime::fs::FileAt& file);
    // What `parse` does first: the event reading, each suite converted as soon as it ends and
    // its records dropped. On success `results` is filled as `organize_result` fills it and
    // true returned; otherwise (wherever `read_events` gives nullopt, or the conversion fails)
    // false, with `results`, `_sequence_number` and the output log untouched and no warning
    // given, so that the other readings and `organize_result` give the answer or its error.
    bool read_and_convert_events(const runtime::fs::FileAt& file);
    // The file read with the streaming reader, one test case subtree at a time (what `parse`
    // does next); nullopt when the XML layer refuses it there (a node over the streaming cap,
    // malformed input), so that the whole-tree load decides.
    std::optional<Reading> read_streaming(const runtime::fs::FileAt& file);

    // Reading (any thread; one parse at a time per reader).
    runtime::xml::Document get_root() const;
    std::vector<SuitePair> parse_root(const xmlNode* root);
    SuitePair parse_testsuite(const xmlNode* root);
    void parse_testcase(const xmlNode* el, TestSuite& ts);
    void parse_properties(const xmlNode* el, TestSuite& ts);

    // Conversion: fills `results` (summary, meta, scripts) and advances `_sequence_number`.
    // Each suite's long texts are dropped once its sections are made (they are in the log then).
    void organize_result(const RootAttributes& root, std::vector<SuitePair>& test_suites_obj,
                         const std::string& _format);
    runtime::Value _organize_summary(const RootAttributes& root, const std::vector<SuitePair>& test_suites_obj);
    runtime::Value _organize_meta(const RootAttributes& root, const std::vector<SuitePair>& test_suites_obj,
                                  const std::string& _format);
    void _organize_scripts(std::vector<SuitePair>& test_suites_obj);
    runtime::Value _parse_script_meta(const SuitePair& script);
    runtime::Value _parse_script_sections(const SuitePair& script);
    runtime::Value _parse_script_summary(const SuitePair& script);
    static runtime::Value _init_summary();

    // What a reading does with the time of a test case or a suite: its duration, or null and a
    // warning in `warnings` when it is unreadable.
    static std::optional<Duration> case_time(const OptText& time, const std::string& name, const OptText& suite,
                                             std::vector<std::string>& warnings);
    static void set_suite_time(TestResult& tally, const OptText& time, const OptText& suite,
                               std::vector<std::string>& warnings);
    static std::optional<Duration> nested_time(const OptText& time, const OptText& suite,
                                               std::vector<std::string>& warnings);
    // The error for an element found where a testsuite belongs.
    static std::string not_a_suite(std::string_view name, std::string_view namespace_uri);
    static void warn(const std::vector<std::string>& warnings);

private:
    // Tallied outcomes of suites, for the job's summary.
    struct Counts {
        int64_t runs = 0, errors = 0, failures = 0, skips = 0;
        double seconds = 0;  // the suites' times as written, summed
        bool timed = false;  // some suite has a time
        void add(const TestResult& tally);
    };
    runtime::Value summary_of(const RootAttributes& root, const Counts& counts);
    // Warnings of the root's time go to `warnings`.
    runtime::Value meta_of(const RootAttributes& root, const std::vector<const TestSuite*>& suites,
                           const Counts& counts, const std::string& _format, std::vector<std::string>& warnings);
    // One suite's script entry (meta, sections, summary); its long texts are dropped once they
    // are in the output log, which must be open.
    runtime::Value convert_script(SuitePair& pair);
    // The event reading, handing each suite to `each` as it ends; the root's attributes, or
    // nullopt as `read_events` says. The warnings are left to the caller.
    std::optional<RootAttributes> read_events(const runtime::fs::FileAt& file, const std::function<void(SuitePair&&)>& each,
                                              std::vector<std::string>& warnings);
    SuitePair read_suite_stream(runtime::xml::TextReader& reader);
    // `nested`: the index of the nested suite being read in `suite.nested`, -1 for the suite.
    void read_suite_body(runtime::xml::TextReader& reader, const OptText& suite_name, TestSuite& suite, int nested);
    void read_suite_children(const xmlNode* suite_element, const OptText& suite_name, TestSuite& suite, int nested);
    // Opens a nested suite section for `el` inside `parent`; returns its index.
    int add_nested(TestSuite& suite, OptText name, OptText timestamp, const OptText& time, int parent);
    void read_testcase(const xmlNode* el, const OptText& default_classname, TestSuite& ts, int nested);
    struct LogPlace;
    // The log of a section: the suite's "log" property (unless `own` and `text` is not empty:
    // a failed test case's own texts), else the byte range of `text` in the output log (no log
    // when `text` is empty).
    LogPlace place_log(const TestSuite& suite, const std::string& text, bool own);

    // Where the conversion writes the output log: made on the loop by `parse` (the archive's own
    // directory is the loop's), on first use by a reading called directly.
    std::filesystem::path output_log_path();

    OutputLog* output_log_ = nullptr;  // set while a conversion runs (ScopedOutputLog)
    std::filesystem::path output_log_path_;
};

}  // namespace korvex::log::commands::parser
