#pragma once
// Internals shared by the document loader, the streaming reader and XPath: the parse settings,
// the error sink and entity expansion within a budget. Not for use outside runtime/xml.
#include <libxml/entities.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstdint>
#include <string>

namespace runtime::xml::detail {

// Initialises libxml2 once per process; every entry point calls it first.
void ensure_init();

// The options every parse shares (see xml.hpp); documents add XML_PARSE_HUGE with their own
// entity guards.
int parse_options() noexcept;

// Keeps the first error libxml2 reports (warnings are dropped), or one of ours.
struct ErrorSink {
    std::string message;
    int line = 0;
    void set(std::string text, int at_line);
    // "name:line: message", or "name: fallback" when nothing was reported.
    std::string describe(const std::string& name, const char* fallback) const;
};
// A structured-error callback whose data is an ErrorSink.
void collect_error(void* sink, xmlErrorPtr error);

bool is_external(const xmlEntity* entity) noexcept;

// Bytes still allowed for entity expansion; spending past it throws ParseError.
class ExpansionBudget {
public:
    explicit ExpansionBudget(std::uint64_t bytes) noexcept : left_(bytes) {}
    void spend(std::uint64_t bytes);
    std::uint64_t left() const noexcept { return left_; }

private:
    std::uint64_t left_;
};

// Appends the character data of `first` and its following siblings and their descendants;
// with `until_element`, stops at the first element sibling. Entity references are expanded,
// charged to `budget` when one is given (documents checked at load need none).
void append_text(std::string& out, const xmlNode* first, bool until_element, ExpansionBudget* budget);
// Appends the expansion of one entity reference node, charged to `budget`.
void append_reference(std::string& out, const xmlNode* ref, ExpansionBudget* budget);

// The total size the document's entity references expand to, counted up to `limit` + 1.
std::uint64_t document_expansion(xmlDoc* doc, std::uint64_t limit);
// Charges to `budget` what the references inside `element` (its attributes and descendants)
// expand to; ParseError for a reference to an external entity or past the budget.
void charge_subtree(const xmlNode* element, ExpansionBudget& budget);

}  // namespace runtime::xml::detail
