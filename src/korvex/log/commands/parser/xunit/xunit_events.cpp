// Reading xunit.xml from the parser's element events: no node is built, each test case's record
// is filled while its element streams by. Only documents without a document type declaration
// come here (they hold no entities to bound); the reading gives the records of the tree reading.
#include <functional>

#include "korvex/log/commands/parser/xunit/xunit_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/whitespace.hpp"
#include "runtime/xml/events.hpp"

namespace korvex::log::commands::parser {

namespace xml = runtime::xml;
using runtime::text::format;

namespace {

using Attributes = std::vector<xml::EventAttribute>;

// Keeps a missing attribute (nullopt) apart from an empty one (""); callers for which both mean
// the same reset the empty one themselves.
OptText attribute(const Attributes& attributes, std::string_view name) {
    if (const std::string* value = xml::find_attribute(attributes, name)) return *value;
    return std::nullopt;
}

// Moves the text out, so a non-empty argument must be cleared or assigned before it is read again;
// an empty one is left as it was.
OptText non_empty(std::string&& text) {
    if (text.empty()) return std::nullopt;
    return std::move(text);
}

// Builds the suites as the elements arrive. Every text the tree reading takes is an element's
// leading text (its character data before its first child element): `sink_` collects it while
// it runs and is cleared by any start tag.
class SuiteBuilder final : public xml::ElementEvents {
public:
    using Each = std::function<void(XunitReader::SuitePair&&)>;
    // Both references are kept, not copied: the root's attributes and the callback must outlive
    // the builder.
    SuiteBuilder(XunitReader::RootAttributes& root, const Each& each) : root_(root), each_(each) {}

    // Warnings of the reading, given out only once it has succeeded.
    std::vector<std::string> warnings;
    // Whether a handler met something the tree reading refuses; the events after it are ignored
    // (nothing is thrown through the parser).
    bool refused = false;

    // A start that throws has pushed no kind, so the stack no longer matches the open elements.
    // Setting `refused` makes the later events return before they touch it.
    void start_element(std::string_view name, std::string_view ns, const Attributes& attributes) override {
        if (refused) return;
        try {
            start(name, ns, attributes);
        } catch (const std::exception&) {
            refused = true;
            sink_ = nullptr;
        }
    }

    // The callback that takes a finished suite runs inside `end`, so an exception from it also
    // ends up as `refused` and makes the whole reading fail.
    void end_element() override {
        if (refused) return;
        try {
            end();
        } catch (const std::exception&) {
            refused = true;
            sink_ = nullptr;
        }
    }

    // A CDATA section's carriage returns come as they are: texts are normalised once whole.
    void text(std::string_view data) override {
        // Appends because the text of one element may arrive in several pieces, for instance
        // around a CDATA section.
        if (sink_) sink_->append(data);
    }

private:
    // What each open element means to the reading, one entry per level on `stack_`. None stands
    // for the missing parent of the root. Everything below an Other element is Other too, so a
    // `testcase` inside an unknown element is passed over.
    enum class Kind { None, Other, Suites, Suite, Nested, Case, Outcome, CaseOutput, SuiteOutput, Properties };

    // The parent's kind alone decides how an element is read: a `failure` inside a `testcase` is
    // an outcome, but directly inside a suite it is ignored. The kind is pushed for ignored
    // elements too, because `end` pops one for every end tag.
    void start(std::string_view name, std::string_view ns, const Attributes& attributes) {
        sink_ = nullptr;
        const Kind parent = stack_.empty() ? Kind::None : stack_.back();
        const bool plain = ns.empty();
        Kind kind = Kind::Other;
        switch (parent) {
            case Kind::None:
                // The root's attributes are taken whether it is `testsuites` or a lone
                // `testsuite`. The values are given by position, so their order must follow the
                // members of RootAttributes.
                root_ = {attribute(attributes, "tests"),    attribute(attributes, "errors"),
                         attribute(attributes, "failures"), attribute(attributes, "skip"),
                         attribute(attributes, "skipped"),  attribute(attributes, "time"),
                         attribute(attributes, "disabled")};
                kind = plain && name == "testsuites" ? Kind::Suites : start_suite(name, ns, attributes);
                break;
            case Kind::Suites:
                kind = start_suite(name, ns, attributes);
                break;
            case Kind::Suite:
            case Kind::Nested:
                // Nested suites share this path, but properties and output are taken only when the
                // parent is a top-level suite.
                kind = start_suite_child(name, plain, parent == Kind::Suite, attributes);
                break;
            case Kind::Case:
                kind = start_case_child(name, plain, attributes);
                break;
            case Kind::Properties:
                if (plain && name == "property") add_property(attributes);
                break;
            default:
                break;
        }
        stack_.push_back(kind);
    }

    void end() {
        // Text after a child's end tag must not join the parent's leading text, so collecting is
        // not resumed here.
        sink_ = nullptr;
        const Kind kind = stack_.back();
        stack_.pop_back();
        switch (kind) {
            case Kind::Suite: {
                // The tally and the suite's time need the records and the name, so both are made
                // before the suite is moved away. The reset then gives the next suite empty
                // records, properties and nested suites, which `start_suite` does not clear
                // itself.
                XunitReader::TR_CLASS tally;
                suite_.get_tr(tally);
                XunitReader::set_suite_time(tally, suite_time_, suite_.name, warnings);
                XunitReader::SuitePair pair(std::move(suite_), std::move(tally));
                suite_ = {};
                each_(std::move(pair));
                break;
            }
            case Kind::Nested:
                nested_.pop_back();
                break;
            case Kind::Case:
                end_case();
                break;
            case Kind::Outcome:
                end_outcome();
                break;
            case Kind::CaseOutput:
                // Kept aside (the buffers trade places): only the last non-empty one counts,
                // before or after the outcome elements.
                normalise_line_ends(text_);
                // Emptiness is tested before stripping, so an output of blanks alone still counts
                // as given and ends up as an empty text, not as a missing one.
                if (!text_.empty()) {
                    Output& output = output_is_err_ ? case_.err : case_.out;
                    output.text.swap(text_);
                    output.given = true;
                }
                break;
            case Kind::SuiteOutput:
                normalise_line_ends(text_);
                if (!text_.empty())
                    (output_is_err_ ? suite_.stderr_ : suite_.stdout_) = std::string(runtime::text::strip(text_));
                break;
            default:
                break;
        }
    }

    // The test case being read: its record as the tree reading holds it after each child.
    struct Output {
        std::string text;  // unstripped
        bool given = false;
    };
    // One object serves all test cases in turn, which lets the output buffers be reused. A field
    // added here must also be reset in `start_case`, or it carries over from the previous case.
    struct Case {
        XunitReader::TC_CLASS record{std::nullopt, {}};
        Output out, err;  // the record's stdout and stderr, once stripped
        OptText classname;
        std::string name;
        std::optional<Duration> time;
        OptText status, result;
        OptText message, text;  // the last non-empty ones of its outcome elements
        std::vector<Outcome> outcomes;
        bool outcome_given = false;
        bool leading = true;  // its leading text still runs
    };

    Kind start_suite(std::string_view name, std::string_view ns, const Attributes& attributes) {
        // Reached for the root and for children of `testsuites`: any other element there, or a
        // `testsuite` in a namespace, makes the whole reading fail.
        if (name != "testsuite" || !ns.empty()) throw runtime::ValueError(XunitReader::not_a_suite(name, ns));
        suite_.name = attribute(attributes, "name");
        suite_.package = attribute(attributes, "package");
        suite_.timestamp = attribute(attributes, "timestamp");
        if (suite_.timestamp && suite_.timestamp->empty()) suite_.timestamp.reset();
        suite_time_ = attribute(attributes, "time");
        nested_.clear();
        return Kind::Suite;
    }

    Kind start_suite_child(std::string_view name, bool plain, bool top, const Attributes& attributes) {
        if (!plain) return Kind::Other;
        if (name == "testsuite") {
            NestedSuite inner;
            inner.name = attribute(attributes, "name");
            inner.timestamp = attribute(attributes, "timestamp");
            if (inner.timestamp && inner.timestamp->empty()) inner.timestamp.reset();
            inner.time = XunitReader::nested_time(attribute(attributes, "time"), inner.name, warnings);
            // Indexes point into `suite_.nested`, which only grows while the suite is read, so a
            // parent's index is always lower than its child's. If A holds B and C follows A, they
            // get 0, 1 and 2 with the parents -1, 0 and -1.
            inner.parent = nested_.empty() ? -1 : nested_.back();
            // The number of test cases read before this suite began. With two cases ahead of it
            // the value is 2, the position its own first case will take, and the conversion uses
            // it to place the suite's section before that case.
            inner.first_record = suite_.records().size();
            suite_.nested.push_back(std::move(inner));
            nested_.push_back(static_cast<int>(suite_.nested.size() - 1));
            return Kind::Nested;
        }
        if (name == "testcase") {
            start_case(attributes);
            return Kind::Case;
        }
        // Properties and output of a nested suite are ignored, along with everything inside them.
        if (!top) return Kind::Other;
        if (name == "properties") return Kind::Properties;
        if (name == "system-out" || name == "system-err") {
            start_text(name == "system-err");
            return Kind::SuiteOutput;
        }
        return Kind::Other;
    }

    void start_case(const Attributes& attributes) {
        case_.classname = attribute(attributes, "classname");
        if (case_.classname && case_.classname->empty()) case_.classname.reset();
        // Without a class name the test case takes the name of the innermost open suite, which may
        // itself be missing.
        if (!case_.classname) case_.classname = nested_.empty() ? suite_.name : suite_.nested[static_cast<size_t>(nested_.back())].name;
        case_.name = xml::required_attribute(attributes, "name");
        case_.time = XunitReader::case_time(attribute(attributes, "time"), case_.name, suite_.name, warnings);
        case_.status = attribute(attributes, "status");
        case_.result = attribute(attributes, "result");
        case_.message.reset();
        case_.text.reset();
        case_.outcomes.clear();
        case_.outcome_given = false;
        // Only the flags are reset. The buffers may still hold an earlier case's text, so `text`
        // must not be read unless `given` is set.
        case_.out.given = case_.err.given = false;
        case_.leading = true;
        case_.record = XunitReader::TC_CLASS(case_.classname, case_.name);
        // A test case passes until an outcome element or, at its end, a not-run status says
        // otherwise.
        case_.record.seed("success");
        case_.record.time = case_.time;
        text_.clear();
        sink_ = &text_;
    }

    // Runs at the first child or, for a case without children, at its end. The flag makes it work
    // once: later `text_` holds what was collected for a child, and taking that would put a
    // child's text into the trace.
    void end_leading_text() {
        if (!case_.leading) return;
        case_.leading = false;
        normalise_line_ends(text_);
        case_.record.trace = non_empty(std::move(text_));
    }

    Kind start_case_child(std::string_view name, bool plain, const Attributes& attributes) {
        // Must come before `start_text`, which clears the buffer that still holds the case's
        // leading text.
        end_leading_text();
        if (!plain) return Kind::Other;
        if (name == "failure" || name == "error" || name == "skipped") {
            // The word and the type wait in members until the end tag, when the element's text is
            // known. Elements inside an outcome are Other and do not touch them.
            outcome_word_ = name == "failure" ? "fail" : name == "error" ? "error" : "skip";
            outcome_type_ = attribute(attributes, "type");
            outcome_message_.reset();
            if (const std::string* m = xml::find_attribute(attributes, "message"); m && !m->empty()) {
                case_.message = *m;
                outcome_message_ = *m;
            }
            start_text(false);
            return Kind::Outcome;
        }
        if (name == "system-out" || name == "system-err") {
            start_text(name == "system-err");
            return Kind::CaseOutput;
        }
        return Kind::Other;
    }

    // Each outcome keeps only its own message and text, while the record is built anew from the
    // latest type and the last non-empty message and text. After a `failure` with message "a" and
    // an `error` without one, the record is an error with message "a", and the second outcome has
    // no message.
    void end_outcome() {
        normalise_line_ends(text_);
        OptText own_text;
        if (!text_.empty()) {
            own_text = std::move(text_);
            case_.text = own_text;
        }
        // The type is copied here because the record takes it by move below. The message and text
        // can be moved, as `case_` holds its own copies.
        case_.outcomes.push_back(Outcome{outcome_type_, std::move(outcome_message_), std::move(own_text)});
        case_.record = XunitReader::TC_CLASS(case_.classname, case_.name);
        case_.record.seed(outcome_word_, std::move(outcome_type_), case_.message, case_.text);
        // The new record has lost the time set in `start_case`, so it is set again.
        case_.record.time = case_.time;
        case_.outcome_given = true;
    }

    // The output is set last because every outcome element replaces the record; set any earlier,
    // it would be lost with the old one.
    void end_case() {
        end_leading_text();
        // GoogleTest reports tests it did not run (DISABLED_ ones) without a skipped element.
        // CTest its disabled ones likewise.
        if (!case_.outcome_given && (case_.status == "notrun" || case_.status == "disabled" ||
                                     case_.result == "suppressed" || case_.result == "skipped"))
            case_.record.seed("skip");
        case_.record.outcomes = std::move(case_.outcomes);
        case_.outcomes = {};
        // -1 means the case belongs directly to the top-level suite; otherwise this is the index
        // of the innermost nested suite open.
        case_.record.nested = nested_.empty() ? -1 : nested_.back();
        set_output(case_.out, case_.record.stdout_);
        set_output(case_.err, case_.record.stderr_);
        suite_.addTest(std::move(case_.record));
    }

    void add_property(const Attributes& attributes) {
        std::string name = xml::required_attribute(attributes, "name");
        std::string value = xml::required_attribute(attributes, "value");
        // The value is passed as a copy so that it is still whole for the assignment below when
        // the name is already present. Giving "log" as "a" and then "b" leaves "b" and one
        // warning.
        auto [it, added] = suite_.properties.try_emplace(std::move(name), value);
        if (added) return;
        warnings.push_back(format("Property '{}' of test suite '{}' is given more than once; the last value is kept",
                                  it->first, suite_.name.value_or("")));
        it->second = std::move(value);
    }

    // One buffer and one flag are enough, since an element whose text is collected never has
    // another such element open inside it.
    void start_text(bool err) {
        output_is_err_ = err;
        text_.clear();
        sink_ = &text_;
    }

    // The record's output, whatever its outcome: a passing test shows what it wrote too.
    void set_output(const Output& output, OptText& field) const {
        if (output.given) field = std::string(runtime::text::strip(output.text));
    }

    XunitReader::RootAttributes& root_;
    const Each& each_;
    std::vector<Kind> stack_;
    XunitReader::TS_CLASS suite_;
    OptText suite_time_;
    std::vector<int> nested_;  // the nested suites open, as indexes into the suite's
    OptText outcome_message_;
    Case case_;
    const char* outcome_word_ = "";
    OptText outcome_type_;
    bool output_is_err_ = false;
    std::string text_;
    std::string* sink_ = nullptr;
};

}  // namespace

// Suites go to `each` as soon as they end, so some may have been handed over before a later fault
// gives nullopt. The caller must then discard them. `warnings` is replaced on success and left
// untouched on failure.
std::optional<XunitReader::RootAttributes> XunitReader::read_events(const runtime::fs::FileAt& file,
                                                                    const std::function<void(SuitePair&&)>& each,
                                                                    std::vector<std::string>& warnings) {
    RootAttributes root;
    SuiteBuilder builder(root, each);
    try {
        if (!xml::parse_events(file, builder) || builder.refused) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // what the tree reading says of it, its error included, is the answer
    }
    warnings = std::move(builder.warnings);
    return root;
}

// Collects all suites before returning. On failure the partly filled reading is dropped with its
// warnings unlogged, so a second reading of the file does not log them twice.
std::optional<XunitReader::Reading> XunitReader::read_events(const runtime::fs::FileAt& file) {
    Reading read;
    std::vector<std::string> warnings;
    auto keep = [&read](SuitePair&& pair) { read.suites.push_back(std::move(pair)); };
    std::optional<RootAttributes> root = read_events(file, keep, warnings);
    if (!root) return std::nullopt;
    read.root = std::move(*root);
    warn(warnings);
    return read;
}

// Logs one entry for each warning, in the order they were met.
void XunitReader::warn(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings)
        runtime::logging::get_logger("korvex.log.commands.parser.xunit_reader").warning(warning);
}

}  // namespace korvex::log::commands::parser
