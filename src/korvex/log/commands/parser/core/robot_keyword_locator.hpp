#pragma once
// Where a Robot keyword section lies among its test's children in output.xml. A section is a
// child element of the test that has a `doc` child, and whether a child has one shows only at
// its doc, which may come after the child's messages: so this is a pass of its own, before the
// messages of the found element are read.
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/fs/held_dir.hpp"

namespace korvex::log::commands::parser {

// The element position (from 0, among all child elements) of the `ordinal`-th (from 0) child
// with a doc of the first test whose id is `test_id`; -1 when there is none. The whole file is
// read: the XML layer's errors for a missing or malformed one. Any thread.
int64_t locate_keyword(const runtime::fs::FileAt& file, std::string_view test_id, int64_t ordinal);

}  // namespace korvex::log::commands::parser
