#pragma once
// What the section of an xUnit test case or suite shows of its texts: the reason a list row
// gives, and the text of its own log. Plain functions, any thread.
#include <optional>
#include <string>

#include "korvex/log/commands/parser/xunit/xunit_model.hpp"

namespace korvex::log::commands::parser {

// A test case's reason and whether it was cut (the page then says so where it ends).
struct Reason {
    std::string text;
    bool cut = false;
};

// The first message of the record's outcome elements, cut to a few KB at a character boundary
// with an ellipsis; without outcome elements its seeded message; nothing when there is none.
std::optional<Reason> reason_of(const TestCase& record);

// Every outcome element's texts in document order (a second failed check is as much a cause as
// the first), one per line; a record without any (a test reported as not run) gives `alltext`.
OptText outcome_text(const TestCase& record);

// Whether the record captured output of its own: a `system-out` or `system-err` with a line
// that is not blank and not one of pytest's capture headers, which pytest writes even for a
// test that printed nothing.
bool wrote_output(const TestCase& record);

// A section's own log: the outcome's texts, then the captured output under a heading each.
std::string section_text(const OptText& outcome, const OptText& out, const OptText& err);

}  // namespace korvex::log::commands::parser
