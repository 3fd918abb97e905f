// Reading xunit.xml into suites of test-case records, one tally per suite, and the parse entry.
#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/xunit/xunit_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/whitespace.hpp"

namespace korvex::log::commands::parser {

namespace xml = runtime::xml;
using runtime::text::format;

namespace {

runtime::logging::Logger& logger() {
    return runtime::logging::get_logger("korvex.log.commands.parser.xunit_reader");
}

OptText non_empty(OptText text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::string required(const xmlNode* el, const char* name) {
    auto value = xml::attribute(el, name);
    if (!value) throw runtime::KeyError(format("'{}'", name));
    return std::move(*value);
}

// The element's leading text, line ends normalised.
OptText text_of(const xmlNode* el) { return normalised(xml::leading_text(el)); }

// The stripped text of a system-out or system-err element; null when it has no text at all.
OptText output_text(const xmlNode* el) {
    OptText text = non_empty(text_of(el));
    if (text) *text = std::string(runtime::text::strip(*text));
    return text;
}

// GoogleTest reports tests it did not run (DISABLED_ ones), and CTest its disabled ones,
// without a skipped element.
bool reported_not_run(const xmlNode* el) {
    const OptText status = xml::attribute(el, "status");
    const OptText result = xml::attribute(el, "result");
    return status == "notrun" || status == "disabled" || result == "suppressed" || result == "skipped";
}

}  // namespace

XunitReader::RootAttributes XunitReader::RootAttributes::of(const xmlNode* root) {
    return {xml::attribute(root, "tests"), xml::attribute(root, "errors"),  xml::attribute(root, "failures"),
            xml::attribute(root, "skip"),  xml::attribute(root, "skipped"), xml::attribute(root, "time"),
            xml::attribute(root, "disabled")};
}

std::string XunitReader::not_a_suite(std::string_view name, std::string_view namespace_uri) {
    if (namespace_uri.empty()) return format("expected a testsuite element, found '{}'", name);
    return format("expected a testsuite element, found '{}' in namespace '{}'", name, namespace_uri);
}

std::optional<Duration> XunitReader::case_time(const OptText& time, const std::string& name, const OptText& suite,
                                               std::vector<std::string>& warnings) {
    std::string problem;
    auto duration = lenient_timedelta(time, problem);
    if (!problem.empty())
        warnings.push_back(format("Test case '{}' of test suite '{}' has an unreadable time '{}' ({}); its duration is left empty",
                                  name, suite.value_or(""), *time, problem));
    return duration;
}

std::optional<Duration> XunitReader::nested_time(const OptText& time, const OptText& suite,
                                                 std::vector<std::string>& warnings) {
    std::string problem;
    auto duration = lenient_timedelta(time, problem);
    if (!problem.empty())
        warnings.push_back(format("Test suite '{}' has an unreadable time '{}' ({}); its duration is left empty",
                                  suite.value_or(""), *time, problem));
    return duration;
}

void XunitReader::set_suite_time(TestResult& tally, const OptText& time, const OptText& suite,
                                 std::vector<std::string>& warnings) {
    tally.time = nested_time(time, suite, warnings);
    // Unrounded for the job's sum; read again only when it was read above, so it cannot throw.
    if (tally.time) tally.seconds = to_seconds(time);
}

runtime::aio::Task<std::shared_ptr<BaseResultsParser>> XunitReader::parse() {
    auto self = std::static_pointer_cast<XunitReader>(shared_from_this());  // alive across the worker
    // Reading and conversion run off the loop: a big report takes long enough to stall it. The
    // reader is this parse's alone until the worker is done. The file is streamed, so no tree
    // of it is held; only the fallback for a text over the streaming reader's cap loads whole.
    XunitReader* reader = self.get();
    reader->output_log_path();  // the archive's own directory is made here, on the loop
    auto work = [reader] {
        const runtime::fs::FileAt results_file = reader->archive_file(RESULTS_FILE);
        if (reader->read_and_convert_events(results_file)) return;
        std::optional<Reading> read = reader->read_streaming(results_file);
        if (!read) {
            // Files the streaming reader cannot take (a text over its cap) load whole.
            read.emplace();
            xml::Document document = reader->get_root();
            read->root = RootAttributes::of(document.root());
            read->suites = reader->parse_root(document.root());
        }  // the tree goes before the conversion builds the records
        reader->organize_result(read->root, read->suites, "xunit");
    };
    co_await runtime::aio::offload_cpu(std::move(work));
    co_return parse_base().shared_from_this();
}

xml::Document XunitReader::get_root() const { return xml::load_file(archive_file(RESULTS_FILE)); }

std::vector<XunitReader::SuitePair> XunitReader::parse_root(const xmlNode* root) {
    std::vector<SuitePair> pairs;
    if (xml::is_element(root, "testsuites")) {
        for (const xmlNode* child : xml::elements(root)) pairs.push_back(parse_testsuite(child));
    } else {
        pairs.push_back(parse_testsuite(root));
    }
    return pairs;
}

XunitReader::SuitePair XunitReader::parse_testsuite(const xmlNode* root) {
    if (!xml::is_element(root, "testsuite")) throw runtime::ValueError(not_a_suite(xml::local_name(root), xml::namespace_uri(root)));
    TS_CLASS suite;
    suite.name = xml::attribute(root, "name");
    suite.package = xml::attribute(root, "package");
    suite.timestamp = non_empty(xml::attribute(root, "timestamp"));
    read_suite_children(root, suite.name, suite, -1);
    TR_CLASS tally;
    suite.get_tr(tally);
    std::vector<std::string> warnings;
    set_suite_time(tally, xml::attribute(root, "time"), suite.name, warnings);
    warn(warnings);
    return {std::move(suite), std::move(tally)};
}

int XunitReader::add_nested(TestSuite& suite, OptText name, OptText timestamp, const OptText& time, int parent) {
    std::vector<std::string> warnings;
    NestedSuite inner;
    inner.time = nested_time(time, name, warnings);
    inner.name = std::move(name);
    inner.timestamp = non_empty(std::move(timestamp));
    inner.parent = parent;
    inner.first_record = suite.records().size();
    suite.nested.push_back(std::move(inner));
    warn(warnings);
    return static_cast<int>(suite.nested.size() - 1);
}

void XunitReader::read_suite_children(const xmlNode* suite_element, const OptText& suite_name, TestSuite& suite,
                                      int nested) {
    for (const xmlNode* child : xml::elements(suite_element)) {
        if (xml::is_element(child, "testcase")) {
            read_testcase(child, suite_name, suite, nested);
        } else if (xml::is_element(child, "testsuite")) {
            // Aggregating tools (PHPUnit, Surefire-style reports) nest suites: their test cases
            // count in the suite that holds them, each nested suite a section of its own.
            const OptText name = xml::attribute(child, "name");
            const int inner =
                add_nested(suite, name, xml::attribute(child, "timestamp"), xml::attribute(child, "time"), nested);
            read_suite_children(child, name, suite, inner);
        } else if (nested >= 0) {
            continue;  // a nested suite gives only its test cases
        } else if (xml::is_element(child, "properties")) {
            parse_properties(child, suite);
        } else if (xml::is_element(child, "system-out")) {
            if (OptText text = output_text(child)) suite.stdout_ = std::move(text);
        } else if (xml::is_element(child, "system-err")) {
            if (OptText text = output_text(child)) suite.stderr_ = std::move(text);
        }
    }
}

void XunitReader::parse_testcase(const xmlNode* el, TestSuite& ts) { read_testcase(el, ts.name, ts, -1); }

void XunitReader::read_testcase(const xmlNode* el, const OptText& default_classname, TestSuite& ts, int nested) {
    OptText classname = non_empty(xml::attribute(el, "classname"));
    if (!classname) classname = default_classname;
    const std::string name = required(el, "name");
    std::vector<std::string> warnings;
    const std::optional<Duration> time = case_time(xml::attribute(el, "time"), name, ts.name, warnings);

    TC_CLASS record(classname, name);
    record.seed("success", std::nullopt, std::nullopt, non_empty(text_of(el)));
    record.time = time;
    std::vector<Outcome> outcomes;
    OptText message, text;
    // Captured output belongs to the test case whatever the order of its children: vitest and
    // mocha-junit-reporter write it before the failure element, which starts a new record.
    OptText out, err;
    for (const xmlNode* child : xml::elements(el)) {
        const std::string_view tag = xml::local_name(child);
        if (child->ns == nullptr && (tag == "failure" || tag == "error" || tag == "skipped")) {
            record = TC_CLASS(classname, name);
            Outcome& outcome = outcomes.emplace_back(
                Outcome{xml::attribute(child, "type"), non_empty(xml::attribute(child, "message")), non_empty(text_of(child))});
            if (outcome.message) message = outcome.message;
            if (outcome.text) text = outcome.text;
            const char* word = tag == "failure" ? "fail" : tag == "error" ? "error" : "skip";
            record.seed(word, outcome.type, message, text);
            record.time = time;
        } else if (xml::is_element(child, "system-out")) {
            if (OptText captured = output_text(child)) out = std::move(captured);
        } else if (xml::is_element(child, "system-err")) {
            if (OptText captured = output_text(child)) err = std::move(captured);
        }
    }
    if (outcomes.empty() && reported_not_run(el)) record.seed("skip");
    record.stdout_ = std::move(out);
    record.stderr_ = std::move(err);
    record.outcomes = std::move(outcomes);
    record.nested = nested;
    ts.addTest(std::move(record));
    warn(warnings);
}

void XunitReader::parse_properties(const xmlNode* el, TestSuite& ts) {
    for (const xmlNode* child : xml::elements(el)) {
        if (!xml::is_element(child, "property")) continue;
        std::string name = required(child, "name");
        std::string value = required(child, "value");
        auto [it, added] = ts.properties.try_emplace(std::move(name), value);
        if (!added) {
            // pytest's record_testsuite_property appends; the last call is what the test meant.
            logger().warning(format("Property '{}' of test suite '{}' is given more than once; the last value is kept",
                                    it->first, ts.name.value_or("")));
            it->second = std::move(value);
        }
    }
}

}  // namespace korvex::log::commands::parser
