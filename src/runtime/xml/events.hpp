#pragma once
// Element events of an XML file without building a tree, for readers that keep only a compact
// form of what they query. Same settings as xml.hpp (no network, no DTD loading, no entity
// substitution, nesting capped at `kMaxDepth`), and a narrower input: a document that has a
// document type declaration is not read here at all, so no entity other than the predefined
// ones and character references can occur and nothing is ever expanded. The caller reads such
// a document as a `Document` instead (`load_file`), where entities are handled within bounds.
//
// Names (local names and namespace URIs of elements and attributes) are the parser's interned
// copies: within one `parse_events` call a name's view stays valid and always points to the same
// text, so a handler may recognise a name it has seen by its address.
//
// Failures throw `ParseError` (malformed input, limits) or the error of opening the file.
// One thread at a time; the handler is called on the calling thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "runtime/fs/held_dir.hpp"

namespace runtime::xml {

struct EventAttribute {
    std::string_view local_name;
    std::string_view namespace_uri;  // empty when none
    std::string value;               // references resolved
};

// The value of the attribute `name` in no namespace; null when there is none.
inline const std::string* find_attribute(const std::vector<EventAttribute>& attributes, std::string_view name) {
    for (const EventAttribute& a : attributes)
        if (a.local_name == name && a.namespace_uri.empty()) return &a.value;
    return nullptr;
}

// As find_attribute; KeyError "'name'" when there is none.
const std::string& required_attribute(const std::vector<EventAttribute>& attributes, std::string_view name);

// Sizes just below what a TextReader refuses (a text node or an attribute value over 10 MB, a
// name over 50,000 bytes), for readings on these events that leave to a TextReader whatever it
// might refuse. A text counts over a run of text and CDATA events; an attribute value is measured
// after its references are resolved, which shortens it by up to five times.
struct TextReaderMargins {
    static constexpr size_t kText = 9'000'000;
    static constexpr size_t kValue = 1'900'000;
    static constexpr size_t kName = 50'000;

    // Whether an element's name or one of its attributes comes that near.
    static bool near(std::string_view local_name, const std::vector<EventAttribute>& attributes) noexcept {
        if (local_name.size() >= kName) return true;
        for (const EventAttribute& a : attributes)
            if (a.value.size() >= kValue || a.local_name.size() >= kName) return true;
        return false;
    }
};

class ElementEvents {
public:
    virtual ~ElementEvents() = default;
    virtual void start_element(std::string_view local_name, std::string_view namespace_uri,
                               const std::vector<EventAttribute>& attributes) = 0;
    virtual void end_element() = 0;
    // Character data (text and CDATA) in document order, possibly in several pieces.
    virtual void text(std::string_view data) = 0;
};

// Reads `path` and delivers its elements and character data. Returns false, after delivering
// at most the events before it, when the document has a document type declaration.
bool parse_events(const fs::FileAt& file, ElementEvents& events);

// A handler that is also told where each element lies in the file, so that a later reading can
// take just its bytes (`parse_events_range`).
class LocatedElementEvents : public ElementEvents {
public:
    // Right before `start_element`: the file offset of the element's '<'. -1 when it is not
    // known as a file offset (input decoded from another encoding).
    virtual void element_begins(int64_t offset) = 0;
    // Right after `end_element`: the file offset just past the element's last '>' (of its end
    // tag, or of its empty-element tag); -1 when not known.
    virtual void element_ends(int64_t offset) = 0;
};

// `parse_events` that also reports where elements lie.
bool parse_located_events(const fs::FileAt& file, LocatedElementEvents& events);

// Reads bytes [begin, end) of `path` as a whole document (UTF-8, no declaration needed), with
// the settings, limits and errors of `parse_events`; ParseError when the range is not one.
bool parse_events_range(const fs::FileAt& file, uint64_t begin, uint64_t end, ElementEvents& events);

}  // namespace runtime::xml
