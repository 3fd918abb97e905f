#pragma once
// Safe XML documents on libxml2, and access to their elements, attributes and texts.
//
// Every parse of this module (documents here, `TextReader`, and what `XPath` evaluates over)
// uses one set of settings: no network, no DTD loading, no entity substitution, nesting capped
// at `kMaxDepth`. Documents have no size limit on text nodes, CDATA sections or attribute values
// (real results hold outputs of many MB). Internal entity references stay reference nodes; the text
// helpers below expand them, and a document whose references would expand past
// `expansion_limit(input size)` bytes in total is refused when it is loaded, so no access path
// (these helpers, XPath, libxml2's own content functions) can blow up. A reference to an
// external entity is an error; it is never fetched.
//
// Failures throw `ParseError` (malformed input, limits) or the error of opening the file
// (`FileNotFoundError`, `OSError`; `NotRegularFileError` for a FIFO, a socket or a device, which
// are never waited on). A Document belongs to one thread at a time: it may be
// loaded on a worker and handed to the loop.
#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/fs/held_dir.hpp"

namespace runtime::xml {

class ParseError : public ValueError {
public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "ParseError"; }
};

// libxml2's own cap without its huge option, which the streaming reader keeps.
inline constexpr int kMaxDepth = 256;

// Bytes that entity references of one document may expand to in total.
std::uint64_t expansion_limit(std::uint64_t input_bytes) noexcept;

struct FreeDoc {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, FreeDoc>;

class Document {
public:
    Document(DocPtr doc, std::string name) : doc_(std::move(doc)), name_(std::move(name)) {}
    xmlDoc* get() const noexcept { return doc_.get(); }
    // The root element; never null for a loaded document.
    xmlNode* root() const noexcept { return xmlDocGetRootElement(doc_.get()); }
    // The file name or label given at load, as error messages name the document.
    const std::string& name() const noexcept { return name_; }

private:
    DocPtr doc_;
    std::string name_;
};

// Loads the whole file as a tree; the file is read in chunks, never held whole beside the tree.
Document load_file(const fs::FileAt& file);
// Parses bytes held in memory; `name` labels error messages.
Document parse_memory(std::string_view bytes, const std::string& name);

// Names of an element or attribute: its local name, and its namespace URI (empty when none).
std::string_view local_name(const xmlNode* node) noexcept;
std::string_view namespace_uri(const xmlNode* node) noexcept;
// True when `node` is an element with this local name, in namespace `ns` (empty: no namespace).
bool is_element(const xmlNode* node, std::string_view name, std::string_view ns = {}) noexcept;

// The value of the attribute `name` in namespace `ns` (empty: an attribute without namespace),
// entity references expanded; nullopt when the element has none.
std::optional<std::string> attribute(const xmlNode* element, std::string_view name,
                                     std::string_view ns = {});
// The character data between the element's start tag and its first child element (or its end
// tag): text and CDATA, entity references expanded; nullopt when there is none.
std::optional<std::string> leading_text(const xmlNode* element);
// All character data inside the node, in document order.
std::string text_content(const xmlNode* node);

// The child elements of an element, in document order (text, comments and processing
// instructions are skipped): `for (xmlNode* child : elements(parent))`.
class ElementRange {
public:
    class iterator {
    public:
        explicit iterator(xmlNode* node) noexcept : node_(node) {}
        xmlNode* operator*() const noexcept { return node_; }
        iterator& operator++() noexcept;
        bool operator==(const iterator& other) const noexcept { return node_ == other.node_; }

    private:
        xmlNode* node_;
    };
    explicit ElementRange(const xmlNode* parent) noexcept;
    iterator begin() const noexcept { return iterator(first_); }
    iterator end() const noexcept { return iterator(nullptr); }

private:
    xmlNode* first_;
};
inline ElementRange elements(const xmlNode* parent) noexcept { return ElementRange(parent); }

}  // namespace runtime::xml
