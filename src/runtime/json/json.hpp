#pragma once
// JSON reading into Value and the runtime's two JSON writers.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/fs/held_dir.hpp"
#include "runtime/value/load_tap.hpp"
#include "runtime/value/value.hpp"

namespace runtime::json {

// Reads one document. Object key order is kept; a duplicate key keeps its first position and
// its last value. Nesting deeper than a sane limit, and any syntax error, raise ValueError.
Value loads(std::string_view text);
// Reads a file whole: a missing file raises FileNotFoundError, invalid UTF-8 DecodeError.
Value load_file(const fs::FileAt& file);
// As above, handing parts of the document to `tap` (when not null) as they are read.
Value load_file(const fs::FileAt& file, LoadTap* tap);

struct DumpOptions {
    int indent = -1;            // -1: one line, with ", " and ": " separators as the runtime writes
    bool ensure_ascii = true;   // non-ASCII written as \uXXXX escapes, as the runtime's default
    bool text_form = false;     // false: values JSON cannot hold (dates) raise TypeError;
                                // true: they are written as their text form (`str`)
    bool compact = false;       // one line without blanks ("," and ":"), as JavaScript writes JSON
};

// Floats print as the runtime prints them (1.0, 1e+16); NaN and infinities as null.
std::string dumps(const Value& value, const DumpOptions& options = {});
// The same text as `dumps`, in pieces to be sent one after the other: the long lists of a large
// document are cut into runs of items written side by side on up to `threads` threads. Reads
// `value` from those threads: nothing may change it meanwhile.
std::vector<std::string> dumps_in_pieces(const Value& value, const DumpOptions& options, unsigned threads);

}  // namespace runtime::json
