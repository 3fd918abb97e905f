// Entity references stay nodes in our trees (substitution is off), so every reading of text
// expands them here, where the cost is counted: a billion-laughs document is refused at load or
// stops at its budget instead of growing without bound.
#include <libxml/entities.h>

#include <unordered_map>

#include "runtime/xml/xml.hpp"
#include "runtime/xml/xml_detail.hpp"

namespace runtime::xml {

// A fixed 16 MiB plus twice the input: a 1,000,000-byte file may expand to 16,777,216 + 2,000,000
// = 18,777,216 bytes, and an empty one still gets the 16 MiB.
std::uint64_t expansion_limit(std::uint64_t input_bytes) noexcept {
    // Generous for real documents that use a few entities, small next to any bomb.
    return (std::uint64_t{16} << 20) + 2 * input_bytes;
}

namespace detail {

namespace {

// Each level of entity nesting costs native stack in both the expanding and the measuring code
// below. The cap also ends a reference loop that a budget would miss, either because there is none
// or because the loop yields no text to charge.
constexpr int kMaxEntityNesting = 64;

// Null also when the document declares no entity of that name, so callers treat an unknown
// reference as one that adds nothing.
const xmlEntity* entity_of(const xmlNode* ref) {
    if (!ref->doc || !ref->name) return nullptr;
    const xmlEntity* entity = xmlGetDocEntity(ref->doc, ref->name);
    // The parser marks an entity under construction with -1; it has nothing to give yet.
    if (entity && entity->children == reinterpret_cast<xmlNode*>(-1)) return nullptr;
    return entity;
}

// Visits `first`, its following siblings and all their descendants in document order, without
// recursion (nesting may be deep); entity references are visited, not entered.
template <class F>
void visit(const xmlNode* first, bool until_element, F&& f) {
    // The parent shared by `first` and its siblings marks the top of the walk: climbing back to it
    // means everything has been visited.
    const xmlNode* stop = first ? first->parent : nullptr;
    const xmlNode* node = first;
    while (node) {
        // Only an element on the same level as `first` ends the walk; elements deeper down are
        // entered as usual.
        if (until_element && node->type == XML_ELEMENT_NODE && node->parent == stop) return;
        f(node);
        if ((node->type == XML_ELEMENT_NODE) && node->children) {
            node = node->children;
            continue;
        }
        // After a last sibling, climb until an ancestor has a next sibling. In <a><b>x</b>y</a>,
        // the walk over a's children goes from x up to b and on to y, then reaches a and ends.
        while (node && !node->next) {
            node = node->parent;
            if (node == stop) return;
        }
        if (node) node = node->next;
    }
}

bool is_text(const xmlNode* node) {
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

// `nesting` is the number of entities entered so far; 0 means the document's own text. Declared
// early because this and `expand` call each other.
void append_impl(std::string& out, const xmlNode* first, bool until_element, ExpansionBudget* budget,
                 int nesting);

void expand(std::string& out, const xmlNode* ref, ExpansionBudget* budget, int nesting) {
    const xmlEntity* entity = entity_of(ref);
    // An external entity adds nothing here, whereas ExpansionMeter throws on it.
    if (!entity || is_external(entity) || !entity->children) return;
    // References at nesting 0 to 63 are entered, so 64 levels expand and a reference inside the
    // 64th throws. This holds with a null budget too.
    if (nesting >= kMaxEntityNesting) throw ParseError("entity references nested too deeply");
    append_impl(out, entity->children, false, budget, nesting + 1);
}

void append_impl(std::string& out, const xmlNode* first, bool until_element, ExpansionBudget* budget,
                 int nesting) {
    visit(first, until_element, [&](const xmlNode* node) {
        if (is_text(node)) {
            if (!node->content) return;
            std::string_view text(reinterpret_cast<const char*>(node->content));
            // Charged before the append, so the output never grows past the budget. Text at
            // nesting 0 was in the input itself and costs nothing.
            if (nesting > 0 && budget) budget->spend(text.size());
            out.append(text);
        } else if (node->type == XML_ENTITY_REF_NODE) {
            expand(out, node, budget, nesting);
        }
    });
}

// Computes how many bytes the references would expand to without building the text. Each entity's
// size is remembered, so its content is walked once however often it is referenced: if a holds 10
// bytes, b ten references to a and c ten to b, the sizes 10, 100 and 1000 come from three short
// walks.
class ExpansionMeter {
public:
    explicit ExpansionMeter(std::uint64_t limit) : limit_(limit) {}

    std::uint64_t of_entity(const xmlEntity* entity, int nesting) {
        if (auto it = sizes_.find(entity); it != sizes_.end()) return it->second;
        // Stored before the content is measured: if a refers to b and b back to a, measuring b
        // finds this entry for a, and both end up over the limit instead of recursing.
        sizes_[entity] = limit_ + 1;  // a reference loop counts as too big
        std::uint64_t size = nesting >= kMaxEntityNesting ? limit_ + 1 : of_nodes(entity->children, nesting + 1);
        sizes_[entity] = size;
        return size;
    }

    // The element's attributes and descendants, without its siblings.
    std::uint64_t of_element(const xmlNode* element) {
        std::uint64_t total = 0;
        for (const xmlAttr* attr = element->properties; attr; attr = attr->next) {
            for (const xmlNode* part = attr->children; part; part = part->next) total = add(total, of_node(part, 0));
        }
        return add(total, of_nodes(element->children, 0));
    }

    std::uint64_t of_nodes(const xmlNode* first, int nesting) {
        std::uint64_t total = 0;
        visit(first, false, [&](const xmlNode* node) {
            // The result can no longer change, so the remaining nodes are passed over without
            // measuring.
            if (total > limit_) return;
            total = add(total, of_node(node, nesting));
            if (node->type == XML_ELEMENT_NODE) {
                // Attributes hang off `properties`, not `children`, so `visit` does not reach
                // them.
                for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
                    for (const xmlNode* part = attr->children; part; part = part->next) {
                        total = add(total, of_node(part, nesting));
                    }
                }
            }
        });
        return total;
    }

private:
    std::uint64_t of_node(const xmlNode* node, int nesting) {
        // Same rule as in `append_impl`: only text that comes out of an entity counts.
        if (is_text(node)) return nesting > 0 && node->content ? xmlStrlen(node->content) : 0;
        if (node->type != XML_ENTITY_REF_NODE) return 0;
        const xmlEntity* entity = entity_of(node);
        if (entity && is_external(entity)) {
            throw ParseError("external entity '" + std::string(reinterpret_cast<const char*>(node->name)) +
                             "' is not allowed");
        }
        if (!entity || !entity->children) return 0;
        return of_entity(entity, nesting);
    }
    // Saturates just above the limit: with a limit of 100, 60 + 50 gives 101, and adding 30 more
    // still gives 101.
    std::uint64_t add(std::uint64_t a, std::uint64_t b) const { return a + b > limit_ ? limit_ + 1 : a + b; }

    std::uint64_t limit_;
    std::unordered_map<const xmlEntity*, std::uint64_t> sizes_;
};

}  // namespace

bool is_external(const xmlEntity* entity) noexcept {
    switch (entity->etype) {
        case XML_EXTERNAL_GENERAL_PARSED_ENTITY:
        case XML_EXTERNAL_GENERAL_UNPARSED_ENTITY:
        case XML_EXTERNAL_PARAMETER_ENTITY:
            return true;
        default:
            return false;
    }
}

// Spending exactly what is left is allowed. Comparing first keeps the unsigned subtraction from
// wrapping, and a refused charge leaves the budget unchanged.
void ExpansionBudget::spend(std::uint64_t bytes) {
    if (bytes > left_) throw ParseError("entity references expand beyond the allowed size");
    left_ -= bytes;
}

void append_text(std::string& out, const xmlNode* first, bool until_element, ExpansionBudget* budget) {
    append_impl(out, first, until_element, budget, 0);
}

void append_reference(std::string& out, const xmlNode* ref, ExpansionBudget* budget) {
    if (ref && ref->type == XML_ENTITY_REF_NODE) expand(out, ref, budget, 0);
}

// The meter's limit is what is left, so a subtree that is too big measures as left + 1 and `spend`
// throws. With 0 left, a single expanded byte is enough for that.
void charge_subtree(const xmlNode* element, ExpansionBudget& budget) {
    const xmlDoc* doc = element->doc;
    if (!doc || !doc->intSubset || !doc->intSubset->entities) return;  // nothing can expand
    ExpansionMeter meter(budget.left());
    budget.spend(meter.of_element(element));
}

// Does not throw for size: a result of `limit` + 1 tells the caller that the document expands too
// far. A reference to an external entity does throw.
std::uint64_t document_expansion(xmlDoc* doc, std::uint64_t limit) {
    ExpansionMeter meter(limit);
    return meter.of_nodes(doc->children, 0);
}

}  // namespace detail
}  // namespace runtime::xml
