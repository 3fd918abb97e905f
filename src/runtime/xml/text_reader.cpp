/*
 * Pulls nodes from libxml2's xmlTextReader and turns its status codes and collected errors into
 * ParseError. `read` and `next` both finish in `moved`, which also enforces the depth and
 * external-entity rules on the node reached. `value` and `attribute` charge `budget_` while they
 * build text; `expand` charges a whole subtree up front, because the tree helpers used on it
 * afterwards do not charge. While `errors_` holds a message, each further move or `expand` throws.
 */
#include "runtime/xml/text_reader.hpp"

#include <sys/stat.h>

namespace runtime::xml {

namespace {
std::string_view view(const xmlChar* text) noexcept {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}
}  // namespace

TextReader::TextReader(const fs::FileAt& file)
    : path_(file.shown()), errors_(std::make_unique<detail::ErrorSink>()) {
    const std::string& path = path_;
    struct stat st {};
    fd_ = file.open_read(&st);
    detail::ensure_init();
    // libxml2 does not close a descriptor handed to it this way; `fd_` keeps ownership and has to
    // stay open as long as the reader is used.
    reader_.reset(xmlReaderForFd(fd_.get(), path.c_str(), nullptr, detail::parse_options()));
    if (!reader_) throw ParseError(path + ": cannot start reading");
    xmlTextReaderSetStructuredErrorHandler(reader_.get(), detail::collect_error, errors_.get());
    budget_ = std::make_unique<detail::ExpansionBudget>(expansion_limit(static_cast<std::uint64_t>(st.st_size)));
}

// The error sink lives on the heap, so the address given to libxml2 stays right when the
// TextReader itself moves.
TextReader::TextReader(TextReader&&) noexcept = default;
TextReader& TextReader::operator=(TextReader&&) noexcept = default;
// Members go in reverse order of declaration, so the reader is freed before the sink and the
// descriptor it uses.
TextReader::~TextReader() = default;

bool TextReader::read() { return moved(xmlTextReaderRead(reader_.get())); }

bool TextReader::next() { return moved(xmlTextReaderNext(reader_.get())); }

// Each call charges the subtree again, even for the same node. Nodes other than elements are not
// charged.
xmlNode* TextReader::expand() {
    xmlNode* node = xmlTextReaderExpand(reader_.get());
    if (!node || !errors_->message.empty()) throw ParseError(errors_->describe(path_, "not well-formed XML"));
    if (node->type == XML_ELEMENT_NODE) {
        try {
            detail::charge_subtree(node, *budget_);
        } catch (const ParseError& e) {
            // The budget's error knows neither file nor line; recording it in the sink adds both,
            // and makes later moves fail as well.
            errors_->set(e.what(), xmlTextReaderGetParserLineNumber(reader_.get()));
            throw ParseError(errors_->describe(path_, ""));
        }
    }
    return node;
}

// `status` is 1 after a move, 0 at the end and negative on failure. Errors are tested before the
// end, so a document with a recorded error is not taken for one that finished normally.
bool TextReader::moved(int status) {
    if (status < 0 || !errors_->message.empty()) throw ParseError(errors_->describe(path_, "not well-formed XML"));
    if (status == 0) return false;
    const int type = xmlTextReaderNodeType(reader_.get());
    // The root is at depth 0, so the deepest element allowed is at kMaxDepth - 1, which makes
    // kMaxDepth levels.
    if (type == XML_READER_TYPE_ELEMENT && xmlTextReaderDepth(reader_.get()) >= kMaxDepth) {
        errors_->set("elements nested deeper than " + std::to_string(kMaxDepth) + " levels", 0);
        throw ParseError(errors_->describe(path_, ""));
    }
    if (type == XML_READER_TYPE_ENTITY_REFERENCE) {
        // Refused on arrival, because `value` would silently give an empty string for such a
        // reference.
        const xmlNode* node = xmlTextReaderCurrentNode(reader_.get());
        const xmlEntity* entity = node ? xmlGetDocEntity(node->doc, node->name) : nullptr;
        if (entity && detail::is_external(entity)) {
            errors_->set("external entity '" + std::string(view(node->name)) + "' is not allowed",
                         xmlTextReaderGetParserLineNumber(reader_.get()));
            throw ParseError(errors_->describe(path_, ""));
        }
    }
    return true;
}

int TextReader::node_type() const noexcept { return xmlTextReaderNodeType(reader_.get()); }
int TextReader::depth() const noexcept { return xmlTextReaderDepth(reader_.get()); }
// The call gives -1 on error, which counts as not empty here.
bool TextReader::is_empty_element() const noexcept { return xmlTextReaderIsEmptyElement(reader_.get()) == 1; }
std::string_view TextReader::local_name() const noexcept { return view(xmlTextReaderConstLocalName(reader_.get())); }
std::string_view TextReader::namespace_uri() const noexcept {
    return view(xmlTextReaderConstNamespaceUri(reader_.get()));
}

// Reads the element's attribute list directly, so the reader's position does not change. Each call
// charges the value's expansions anew.
std::optional<std::string> TextReader::attribute(std::string_view name, std::string_view ns) {
    const xmlNode* element = xmlTextReaderCurrentNode(reader_.get());
    if (!element || element->type != XML_ELEMENT_NODE) return std::nullopt;
    for (const xmlAttr* attr = element->properties; attr; attr = attr->next) {
        if (view(attr->name) != name) continue;
        if ((attr->ns ? view(attr->ns->href) : std::string_view()) != ns) continue;
        std::string value;
        detail::append_text(value, attr->children, false, budget_.get());
        return value;
    }
    return std::nullopt;
}

std::string TextReader::value() {
    const xmlNode* node = xmlTextReaderCurrentNode(reader_.get());
    if (!node) return {};
    // These are tree node types, not reader types: white space that the reader reports under types
    // of its own is a plain text node here.
    switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            return std::string(view(node->content));
        case XML_ENTITY_REF_NODE: {
            std::string text;
            detail::append_reference(text, node, budget_.get());
            return text;
        }
        default:
            return {};
    }
}

}  // namespace runtime::xml
