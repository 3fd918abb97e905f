// The Robot Framework messages of a section, read from the archive's output.xml with libxml2's
// streaming reader: the file is never held whole, and only the requested page is kept.
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;
using runtime::aio::Task;

namespace {

struct Message {
    std::string timestamp;
    std::string level;
    std::optional<std::string> text;
};

struct Selection {
    enum class Kind { All, Test, Keyword, Nothing } kind = Kind::Nothing;
    std::optional<std::string> test_id;       // Test, Keyword: the test's id attribute
    std::optional<std::string> keyword_name;  // Keyword: the kw's name attribute (record's section_name)
};

struct Page {
    int64_t count = 0;
    std::vector<Message> messages;
};

struct FreeReader {
    void operator()(xmlTextReaderPtr r) const noexcept { xmlFreeTextReader(r); }
};

void collect_error(void* sink, xmlErrorPtr error) {
    auto* text = static_cast<std::string*>(sink);
    if (error && error->message && text->empty()) text->assign(error->message);
}

std::optional<std::string> attribute(xmlTextReaderPtr r, const char* name) {
    xmlChar* v = xmlTextReaderGetAttribute(r, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

std::string required_attribute(xmlTextReaderPtr r, const char* name) {
    auto v = attribute(r, name);
    if (!v) throw runtime::KeyError(runtime::text::format("'{}'", name));
    return *v;
}

// Walks root/suite/test/kw/msg in document order; network, DTD loading and entity substitution
// stay off, so an external entity is never fetched and an entity bomb never expands.
Page read_messages(const std::string& path, const Selection& select, int64_t offset, int64_t limit) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) runtime::raise_os_error(path, errno);

    std::string error;
    std::unique_ptr<xmlTextReader, FreeReader> reader(xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NONET));
    if (!reader) throw runtime::OSError(runtime::text::format("Error reading file '{}'", path));
    xmlTextReaderSetStructuredErrorHandler(reader.get(), collect_error, &error);
    xmlTextReaderPtr r = reader.get();

    static constexpr const char* kPath[] = {nullptr, "suite", "test", "kw", "msg"};
    Page page;
    std::optional<std::string> test_id, kw_name;
    bool test_checked = false, test_matches = false;
    int matched_depth = 0;  // how many levels of root/suite/test/kw/msg the current element follows
    std::optional<Message> current;
    int current_depth = -1;

    auto wanted = [&](int64_t pos) {
        return pos >= offset && (limit == -1 || pos - offset < limit);  // no offset + limit: it may overflow
    };

    int status;
    while ((status = xmlTextReaderRead(r)) == 1) {
        const int type = xmlTextReaderNodeType(r);
        const int depth = xmlTextReaderDepth(r);
        if (type == XML_READER_TYPE_ELEMENT) {
            if (depth <= matched_depth) matched_depth = depth;  // left the matched branch
            const char* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(r));
            const bool on_path = depth == 0 || (depth == matched_depth && depth < 5 && std::string_view(name) == kPath[depth]);
            if (!on_path) continue;
            matched_depth = depth + 1;
            if (depth == 2) {
                test_id = attribute(r, "id");
                test_checked = false;
            } else if (depth == 3) {
                kw_name = attribute(r, "name");
            } else if (depth == 4) {
                bool take = select.kind == Selection::Kind::All;
                if (select.kind == Selection::Kind::Test || select.kind == Selection::Kind::Keyword) {
                    if (!test_checked) {
                        if (!select.test_id) throw runtime::KeyError("'section_id'");
                        if (!test_id) throw runtime::KeyError("'id'");
                        test_matches = *test_id == *select.test_id;
                        test_checked = true;
                    }
                    take = test_matches;
                    if (take && select.kind == Selection::Kind::Keyword) {
                        if (!select.keyword_name) throw runtime::KeyError("'section_name'");
                        if (!kw_name) throw runtime::KeyError("'name'");
                        take = *kw_name == *select.keyword_name;
                    }
                }
                if (!take) continue;
                const int64_t position = page.count++;
                Message m{required_attribute(r, "timestamp"), required_attribute(r, "level"), std::nullopt};
                if (!wanted(position)) continue;
                if (xmlTextReaderIsEmptyElement(r)) {
                    page.messages.push_back(std::move(m));
                } else {
                    current = std::move(m);
                    current_depth = depth;
                }
            }
        } else if (current && depth == current_depth + 1 &&
                   (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                    type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE)) {
            const xmlChar* v = xmlTextReaderConstValue(r);
            if (!current->text) current->text.emplace();
            if (v) current->text->append(reinterpret_cast<const char*>(v));
        } else if (current && type == XML_READER_TYPE_END_ELEMENT && depth == current_depth) {
            page.messages.push_back(std::move(*current));
            current.reset();
        }
    }
    if (status < 0) {
        throw runtime::ValueError(
            runtime::text::format("{}: {}", path, error.empty() ? std::string("not well-formed XML") : error));
    }
    return page;
}

}  // namespace

Task<Value> LogSection::get_robot_log_content(int64_t offset, int64_t limit) const {
    if (offset < 0 || limit < -1)
        throw runtime::ValueError(runtime::text::format("offset and limit out of range: {}, {}", offset, limit));
    Selection select;
    const Value& type = at("section_type");
    if (type == Value("testscript")) {
        select.kind = Selection::Kind::All;
    } else if (type == Value("testcase")) {
        select.kind = Selection::Kind::Test;
        if (const Value* id = data.find("section_id")) select.test_id = runtime::str(*id);
    } else if (type == Value("testsection")) {
        // The record names its test only through its parent test case record.
        select.kind = Selection::Kind::Keyword;
        if (const Value* name = data.find("section_name")) select.keyword_name = runtime::str(*name);
        std::shared_ptr<LogSection> parent;
        const Value parent_id = get("parent_id");
        if (archive->results && parent_id.is_text()) parent = archive->results->get_section(parent_id.as_text());
        if (parent && parent->contains("section_id")) {
            select.test_id = runtime::str(parent->at("section_id"));
        } else {
            select.kind = Selection::Kind::Nothing;
        }
    }
    Page page;
    if (select.kind != Selection::Kind::Nothing) {
        auto work = [path = (archive->dir / "output.xml").string(), select, offset, limit] {
            return read_messages(path, select, offset, limit);
        };
        page = co_await runtime::aio::offload(std::move(work));
    }
    Value out = Value::new_map();
    out["count"] = page.count;
    Value list = Value::new_list();
    for (auto& m : page.messages) {
        list.as_list().push_back(runtime::List{Value(std::move(m.timestamp)), Value(std::move(m.level)),
                                               m.text ? Value(std::move(*m.text)) : Value()});
    }
    out["file_content"] = list;
    co_return out;
}

}  // namespace korvex::log::commands::parser
