#pragma once
// A streaming reader over an XML file (libxml2's xmlTextReader) with the settings of xml.hpp:
// it visits nodes in document order and keeps only the current one, so files of any size read
// in bounded memory.
//
// Entity references appear as nodes of their own (XML_READER_TYPE_ENTITY_REFERENCE); `value()`
// gives their expansion and `attribute()` expands those inside values, all charged to one
// budget per file (`expansion_limit` of its size). A reference to an external entity and a
// nesting deeper than `kMaxDepth` end `read()` with ParseError, as malformed XML does.
// Unlike documents, one text node, CDATA section or attribute value over 10 MB is an error here:
// libxml2 2.9's streaming parser turns quadratic past that size when its cap is lifted, and its
// own entity amplification check stays on.
// One thread at a time; the file stays open until the reader is destroyed.
#include <libxml/xmlreader.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/fs/unique_fd.hpp"
#include "runtime/xml/xml.hpp"
#include "runtime/xml/xml_detail.hpp"
#include "runtime/fs/held_dir.hpp"

namespace runtime::xml {

class TextReader {
public:
    // Opens the file; throws FileNotFoundError or OSError when it cannot be opened, and
    // NotRegularFileError when it is no regular file.
    explicit TextReader(const fs::FileAt& file);
    TextReader(TextReader&&) noexcept;
    TextReader& operator=(TextReader&&) noexcept;
    ~TextReader();

    // Moves to the next node; false at the end of the document. Throws ParseError.
    bool read();
    // Moves past the current node and its subtree to the node that follows it.
    bool next();
    // The current node with its whole subtree built, valid until the reader moves on: for the
    // tree helpers of xml.hpp, whose expansions are charged here first. ParseError on bad input.
    xmlNode* expand();

    int node_type() const noexcept;  // an xmlReaderTypes value
    int depth() const noexcept;      // the root element is at 0
    bool is_empty_element() const noexcept;
    std::string_view local_name() const noexcept;
    std::string_view namespace_uri() const noexcept;  // empty when none

    // On an element: the attribute `name` in namespace `ns` (empty: none), references expanded.
    std::optional<std::string> attribute(std::string_view name, std::string_view ns = {});
    // On text, CDATA and white space: its text; on an entity reference: its expansion; else "".
    std::string value();

    // The underlying reader, for what this class does not wrap; keep the rules above.
    xmlTextReaderPtr get() const noexcept { return reader_.get(); }
    const std::string& path() const noexcept { return path_; }

private:
    bool moved(int status);

    struct FreeReader {
        void operator()(xmlTextReaderPtr r) const noexcept { xmlFreeTextReader(r); }
    };
    std::string path_;
    fs::UniqueFd fd_;
    std::unique_ptr<detail::ErrorSink> errors_;  // its address is registered with libxml2
    std::unique_ptr<xmlTextReader, FreeReader> reader_;
    std::unique_ptr<detail::ExpansionBudget> budget_;
};

}  // namespace runtime::xml
