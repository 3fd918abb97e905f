// The Robot Framework messages of a section, read from the archive's output.xml in one
// streaming pass: the file is never held whole, and only the requested page is kept.
//
// A page reads only the bytes of the selected elements where the reader's streaming pass noted
// them (robot_message_index.hpp) and the file is the one it read; anything unsure reads the
// whole file as before, so answers and errors do not depend on which way was taken.
//
// A section's messages are every `msg` inside its element, at any depth: a suite's include
// those of its child suites (a directory run), a test's and a keyword's those of the user
// keywords and FOR/IF bodies nested in them, where a failure is usually logged.
//
// A keyword section is its own element, never found by name (a test often calls one keyword
// twice): the n-th child of its test that has a `doc`, n counted from the records, since the
// test's sections follow it in the numbering, one per such child in document order.
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "korvex/log/commands/parser/core/robot_keyword_locator.hpp"
#include "korvex/log/commands/parser/robot/robot_document.hpp"
#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "runtime/fs/file_stamp.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"
#include "runtime/xml/events.hpp"
#include "runtime/xml/text_reader.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;
using runtime::aio::Task;

namespace {

struct Message {
    std::string timestamp;
    std::string level;
    std::string text;
};

// Which element's messages are taken.
struct Selection {
    enum class Kind { AllSuites, Suite, Test, Keyword, Nothing } kind = Kind::Nothing;
    std::string id;  // Suite, Test, Keyword: the suite's or test's id attribute
    // Keyword: the section among the first such test's children that have a doc child, counted
    // from 0; `position` is its place among all the test's child elements once a pass found it.
    int64_t ordinal = -1;
    int64_t position = -1;
};

struct Page {
    int64_t count = 0;
    std::vector<Message> messages;
};

// Where a reading of the file stands: the page so far, the selected element and the message being
// read. Both readings below step it the same way.
struct PageWalk {
    int64_t offset, limit;
    Page page;
    int selected_depth = -1;  // depth of the selected element being read, -1 outside
    int test_depth = -1;      // Keyword: depth of the section's test being read
    bool test_done = false;   // Keyword: that test has been read
    int64_t children = 0;     // Keyword: the test's child elements so far
    std::optional<Message> current;
    int current_depth = -1;

    // Whether the message at `position` of the selection is on the page.
    bool wanted(int64_t position) const {
        return position >= offset && (limit == -1 || position - offset < limit);
    }
    // The element at `depth` ends: a message, the selected element or the keyword's test.
    void end_element(int depth) {
        if (current && depth == current_depth) {
            page.messages.push_back(std::move(*current));
            current.reset();
        } else if (depth == selected_depth) {
            selected_depth = -1;
        } else if (depth == test_depth) {
            test_depth = -1;
            test_done = true;
        }
    }
    // Keyword: whether an element that starts at `depth` is the selected child of the test (and
    // counts it).
    bool selected_child(int depth, const Selection& select) {
        if (test_depth < 0 || depth != test_depth + 1) return false;
        return children++ == select.position;
    }
    // Keyword: whether an element that starts is the first test with the selected id.
    bool starts_test(std::string_view tag, const std::optional<std::string>& id, const Selection& select) const {
        return select.kind == Selection::Kind::Keyword && !test_done && test_depth < 0 && tag == "test" &&
               id == select.id;
    }
};

std::string required_attribute(runtime::xml::TextReader& reader, const char* name) {
    auto value = reader.attribute(name);
    if (!value) throw runtime::KeyError(runtime::text::format("'{}'", name));
    return std::move(*value);
}

// `attribute(name)` gives the element's attribute `name` (no namespace), nullopt when absent.
template <class Attribute>
bool starts_selection(std::string_view tag, const Attribute& attribute, const Selection& select, int depth,
                      PageWalk& walk) {
    switch (select.kind) {
        case Selection::Kind::AllSuites:
            return depth == 1 && tag == "suite";
        case Selection::Kind::Suite:
            return tag == "suite" && attribute("id") == select.id;
        case Selection::Kind::Test:
            return tag == "test" && attribute("id") == select.id;
        case Selection::Kind::Keyword:
            return walk.selected_child(depth, select);
        case Selection::Kind::Nothing:
            return false;
    }
    return false;
}

// The whole file is read whatever the selection, so a missing or malformed file is always an error.
Page read_messages_by_reader(const runtime::fs::FileAt& file, const Selection& select, int64_t offset, int64_t limit) {
    runtime::xml::TextReader reader(file);
    auto attribute = [&reader](const char* name) { return reader.attribute(name); };
    PageWalk walk{offset, limit};

    while (reader.read()) {
        const int type = reader.node_type();
        const int depth = reader.depth();
        if (type == XML_READER_TYPE_ELEMENT) {
            const bool empty = reader.is_empty_element();
            if (walk.selected_depth >= 0) {
                if (reader.local_name() != "msg") continue;
                const int64_t position = walk.page.count++;
                Message m{required_attribute(reader, "timestamp"), required_attribute(reader, "level"), {}};
                if (!walk.wanted(position)) continue;
                if (empty) {
                    walk.page.messages.push_back(std::move(m));
                } else {
                    walk.current = std::move(m);
                    walk.current_depth = depth;
                }
                continue;
            }
            if (walk.starts_test(reader.local_name(), reader.attribute("id"), select)) {
                if (empty) {
                    walk.test_done = true;
                } else {
                    walk.test_depth = depth;
                }
                continue;
            }
            if (starts_selection(reader.local_name(), attribute, select, depth, walk) && !empty)
                walk.selected_depth = depth;
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            walk.end_element(depth);
        } else if (walk.current && depth == walk.current_depth + 1 &&
                   (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                    type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                    type == XML_READER_TYPE_ENTITY_REFERENCE)) {
            walk.current->text.append(reader.value());
        }
    }
    return walk.page;
}

// The same reading on libxml2's SAX events, about twice as fast as the reader's node by node
// walk: nullopt where the reader must decide (a document type declaration, malformed XML, a
// message without its attributes or inside another, a text near the reader's 10 MB cap).
//
// With `ranges`, it reads documents that are each one selected element cut from the file: the
// root must be what the selection takes (else nullopt), and the page runs on across them.
class MessageEvents final : public runtime::xml::ElementEvents {
public:
    MessageEvents(const Selection& select, int64_t offset, int64_t limit, bool ranges = false)
        : select_(select), ranges_(ranges), walk_{offset, limit} {}

    void start_element(std::string_view tag, std::string_view,
                       const std::vector<runtime::xml::EventAttribute>& attributes) override {
        const int depth = depth_++;
        text_run_ = 0;
        if (Margins::near(tag, attributes)) failed_ = true;
        if (failed_) return;
        auto attribute = [&attributes](const char* name) -> std::optional<std::string> {
            const std::string* value = runtime::xml::find_attribute(attributes, name);
            return value ? std::optional<std::string>(*value) : std::nullopt;
        };
        if (ranges_ && depth == 0) {
            // As a child of the root (all suites), or the keyword's own element that the index
            // noted, in the file.
            if (select_.kind == Selection::Kind::Keyword || starts_selection(tag, attribute, select_, 1, walk_)) {
                walk_.selected_depth = 0;
            } else {
                failed_ = true;
            }
            return;
        }
        if (walk_.selected_depth >= 0) {
            if (tag != "msg") return;
            const int64_t position = walk_.page.count++;
            auto timestamp = attribute("timestamp");
            auto level = attribute("level");
            if (!timestamp || !level) {
                failed_ = true;
                return;
            }
            if (!walk_.wanted(position)) return;
            // A message inside a message: the reader treats it by whether it is written as an
            // empty element, which these events do not tell.
            if (walk_.current) {
                failed_ = true;
                return;
            }
            walk_.current = Message{std::move(*timestamp), std::move(*level), {}};
            walk_.current_depth = depth;
            return;
        }
        if (walk_.starts_test(tag, attribute("id"), select_)) {
            walk_.test_depth = depth;
            return;
        }
        if (starts_selection(tag, attribute, select_, depth, walk_)) walk_.selected_depth = depth;
    }
    void end_element() override {
        const int depth = --depth_;
        text_run_ = 0;
        if (failed_) return;
        walk_.end_element(depth);
    }
    void text(std::string_view data) override {
        text_run_ += data.size();
        if (text_run_ >= Margins::kText) failed_ = true;
        if (failed_) return;
        if (walk_.current && depth_ == walk_.current_depth + 1) walk_.current->text.append(data);
    }

    std::optional<Page> finish() {
        if (failed_) return std::nullopt;
        return std::move(walk_.page);
    }

private:
    // Anything near the reader's caps is left to it.
    using Margins = runtime::xml::TextReaderMargins;

    const Selection& select_;
    bool ranges_;
    int depth_ = 0;  // open elements
    PageWalk walk_;
    size_t text_run_ = 0;
    bool failed_ = false;
};

std::optional<std::vector<ByteRange>> ranges_of(const RobotMessageIndex& index, const Selection& select) {
    switch (select.kind) {
        case Selection::Kind::AllSuites:
            return index.all_suites();
        case Selection::Kind::Suite:
            return index.suite(select.id);
        case Selection::Kind::Test:
            return index.test(select.id);
        case Selection::Kind::Keyword:
            return index.keyword(select.id, select.ordinal);
        case Selection::Kind::Nothing:
            break;
    }
    return std::nullopt;
}

// The page from the selected elements' bytes alone; nullopt when that is not sure to be the
// whole file's page (unknown selection, a changed file, a range that does not read as expected).
std::optional<Page> read_messages_in_ranges(const runtime::fs::FileAt& file, const RobotMessageIndex& index,
                                            const Selection& select, int64_t offset, int64_t limit) {
    const auto ranges = ranges_of(index, select);
    if (!ranges || runtime::fs::stamp_of(file) != index.stamp) return std::nullopt;
    MessageEvents events(select, offset, limit, true);
    try {
        for (const ByteRange& range : *ranges)
            if (!runtime::xml::parse_events_range(file, range.begin, range.end, events)) return std::nullopt;
    } catch (const runtime::Error&) {
        return std::nullopt;
    }
    // Changed while read: its bytes may be of neither version.
    if (runtime::fs::stamp_of(file) != index.stamp) return std::nullopt;
    return events.finish();
}

Page read_messages(const runtime::fs::FileAt& file, Selection select, int64_t offset, int64_t limit,
                   const RobotMessageIndex* index) {
    if (index)
        if (auto page = read_messages_in_ranges(file, *index, select, offset, limit)) return std::move(*page);
    if (select.kind == Selection::Kind::Keyword) {
        select.position = locate_keyword(file, select.id, select.ordinal);
        if (select.position < 0) select.kind = Selection::Kind::Nothing;
    }
    MessageEvents events(select, offset, limit);
    try {
        if (runtime::xml::parse_events(file, events))
            if (auto page = events.finish()) return std::move(*page);
    } catch (const runtime::Error&) {
    }
    return read_messages_by_reader(file, select, offset, limit);
}

// The record's number: its id, the decimal text of its place in the job's numbering.
std::optional<int64_t> number_of(const Value& record) {
    const Value* id = record.find("id");
    if (!id || !id->is_text()) return std::nullopt;
    const std::string& text = id->as_text();
    int64_t n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// Which of its test's sections the record is, counted from 0: the records between the test's
// and its own must all be sections of that test. Null when they are not (records not written
// by the reader), so that no other keyword's messages are shown.
std::optional<int64_t> keyword_ordinal(BaseResultsParser& results, const Value& record, const Value& test) {
    const auto own = number_of(record);
    const auto first = number_of(test);
    if (!own || !first || *own <= *first) return std::nullopt;
    const Value parent_id = record.get("parent_id");
    // Stops at the first number without a section, so a made-up id costs no more than the index holds.
    for (int64_t n = *first + 1; n < *own; ++n) {
        auto sibling = results.get_section(std::to_string(n));
        if (!sibling || sibling->get("parent_id") != parent_id || sibling->get("section_type") != Value("testsection"))
            return std::nullopt;
    }
    return *own - *first - 1;
}

}  // namespace

namespace {

// A page of messages of output.xml, read on a worker.
Task<Page> read_message_page(ArchiveBase* archive, Selection select, int64_t offset, int64_t limit,
                             std::shared_ptr<const RobotMessageIndex> index) {
    std::optional<runtime::fs::FileAt> output = co_await archive->file_inside(archive->dir, "output.xml");
    if (!output) throw runtime::FileNotFoundError("No such file or directory: 'output.xml'");
    auto work = [file = std::move(*output), select, offset, limit, index = std::move(index)] {
        return read_messages(file, select, offset, limit, index.get());
    };
    co_return co_await runtime::aio::offload(std::move(work));
}

}  // namespace

Task<Value> LogSection::get_robot_log_content(int64_t offset, int64_t limit) const {
    if (offset < 0 || limit < -1)
        throw runtime::ValueError(runtime::text::format("offset and limit out of range: {}, {}", offset, limit));
    // The record is examined after the file has been read, so a missing or broken output.xml
    // is reported as such whatever the section.
    Selection select;
    std::exception_ptr record_error;
    try {
        const Value& type = at("section_type");
        if (type == Value("testscript")) {
            select.kind = Selection::Kind::AllSuites;
        } else if (type == Value("testsuite")) {
            select.kind = Selection::Kind::Suite;
            select.id = runtime::str(at("section_id"));
        } else if (type == Value("testcase")) {
            select.kind = Selection::Kind::Test;
            select.id = runtime::str(at("section_id"));
        } else if (type == Value("testsection")) {
            // The record names its test only through its parent test case record.
            std::shared_ptr<LogSection> parent;
            const Value parent_id = get("parent_id");
            if (archive->results && parent_id.is_text()) parent = archive->results->get_section(parent_id.as_text());
            if (parent && parent->contains("section_id")) {
                if (auto ordinal = keyword_ordinal(*archive->results, data, parent->data)) {
                    select.kind = Selection::Kind::Keyword;
                    select.id = runtime::str(parent->at("section_id"));
                    select.ordinal = *ordinal;
                }
            }
        }
    } catch (const runtime::Error&) {
        record_error = std::current_exception();
        select = Selection{};
    }
    // Ranges noted while reading the result now held; the file's stamp tells whether they are
    // still this file's.
    std::shared_ptr<const RobotMessageIndex> index;
    if (const auto* reader = dynamic_cast<const RobotReader*>(archive->results.get())) index = reader->message_index;
    // As every read of the archive's files: through the directory it holds, and brought back
    // when a clean-up removed it.
    ArchiveBase* owner = archive;
    std::function<Task<Page>()> read = [owner, select, offset, limit, index = std::move(index)] {
        return read_message_page(owner, select, offset, limit, index);
    };
    Page page = co_await archive->restoring<Page>(archive->dir, "output.xml", std::move(read));
    if (record_error) std::rethrow_exception(record_error);

    Value out = Value::new_map();
    out["count"] = page.count;
    Value list = Value::new_list();
    for (auto& m : page.messages) {
        list.as_list().push_back(runtime::List{Value(std::move(m.timestamp)), Value(std::move(m.level)),
                                               Value(std::move(m.text))});
    }
    out["file_content"] = list;
    co_return out;
}

}  // namespace korvex::log::commands::parser
