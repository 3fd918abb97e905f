/*
 * Answers questions about a libxml2 tree without changing it: names, attributes, text and child
 * elements. A null node passed in gives an empty answer. Views point into the tree and last no
 * longer than it, while strings are copies. Text that may hold entity references goes through
 * `detail::append_text` with no budget, so the expansion size has to be checked before these
 * helpers are used.
 */
#include "runtime/xml/xml.hpp"
#include "runtime/xml/xml_detail.hpp"

namespace runtime::xml {

namespace {
std::string_view view(const xmlChar* text) noexcept {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}
}  // namespace

std::string_view local_name(const xmlNode* node) noexcept { return node ? view(node->name) : std::string_view(); }

std::string_view namespace_uri(const xmlNode* node) noexcept {
    if (!node || !node->ns) return {};
    // An attribute's ns sits at the same place as an element's.
    return view(node->ns->href);
}

bool is_element(const xmlNode* node, std::string_view name, std::string_view ns) noexcept {
    return node && node->type == XML_ELEMENT_NODE && local_name(node) == name && namespace_uri(node) == ns;
}

// An attribute that is present but empty gives an empty string; only a missing one gives nullopt.
std::optional<std::string> attribute(const xmlNode* element, std::string_view name, std::string_view ns) {
    if (!element || element->type != XML_ELEMENT_NODE) return std::nullopt;
    for (const xmlAttr* attr = element->properties; attr; attr = attr->next) {
        if (view(attr->name) != name) continue;
        // Compared by URI, not prefix. An unprefixed attribute is in no namespace even where a
        // default namespace applies to its element, so it matches an empty `ns`.
        const std::string_view attr_ns = attr->ns ? view(attr->ns->href) : std::string_view();
        if (attr_ns != ns) continue;
        std::string value;
        // The common case, one text node, needs no walk.
        if (attr->children && !attr->children->next && attr->children->type == XML_TEXT_NODE) {
            value = view(attr->children->content);
        } else {
            detail::append_text(value, attr->children, false, nullptr);
        }
        return value;
    }
    return std::nullopt;
}

// The text before the first child element: "x" for <a>x<b/>y</a>. Nullopt when nothing textual
// comes first, as in <a><b/>y</a> or an element holding only a comment.
std::optional<std::string> leading_text(const xmlNode* element) {
    if (!element) return std::nullopt;
    const xmlNode* first = element->children;
    if (!first || first->type == XML_ELEMENT_NODE) return std::nullopt;
    std::string text;
    bool any = false;
    for (const xmlNode* n = first; n && n->type != XML_ELEMENT_NODE; n = n->next) {
        any = any || n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE || n->type == XML_ENTITY_REF_NODE;
    }
    if (!any) return std::nullopt;
    detail::append_text(text, first, true, nullptr);
    return text;
}

// Joins the text of all descendants in document order: <a>x<b>y</b>z</a> gives "xyz".
std::string text_content(const xmlNode* node) {
    std::string text;
    if (!node) return text;
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) return std::string(view(node->content));
    detail::append_text(text, node->children, false, nullptr);
    return text;
}

ElementRange::ElementRange(const xmlNode* parent) noexcept : first_(parent ? parent->children : nullptr) {
    while (first_ && first_->type != XML_ELEMENT_NODE) first_ = first_->next;
}

// Must not be called at the end, since `node_` is dereferenced before it is tested.
ElementRange::iterator& ElementRange::iterator::operator++() noexcept {
    do {
        node_ = node_->next;
    } while (node_ && node_->type != XML_ELEMENT_NODE);
    return *this;
}

}  // namespace runtime::xml
