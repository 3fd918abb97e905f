#pragma once
// YAML 1.1 safe loading into Value: implicit typing of plain scalars as a YAML 1.1 safe loader
// types them, anchors and aliases (shared), merge keys. Non-standard tags, recursive aliases,
// alias bombs (aliases standing for more than 10 million nodes or 64 MiB of text) and excessive
// nesting raise ValueError; nothing is constructed from tags.
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/value/load_tap.hpp"
#include "runtime/value/value.hpp"
#include "runtime/fs/held_dir.hpp"

namespace runtime::yaml {

// Text that is not YAML: what the parser found and where (from 1), for callers that name the
// place their own way. The message reads "{problem} at line {line}, column {column}".
class SyntaxError : public ValueError {
public:
    SyntaxError(std::string problem, size_t line, size_t column);
    const char* kind() const noexcept override { return "ValueError"; }
    const std::string& problem() const noexcept { return problem_; }
    size_t line() const noexcept { return line_; }
    size_t column() const noexcept { return column_; }

private:
    std::string problem_;
    size_t line_;
    size_t column_;
};

// Loads the first document; an empty stream gives no value.
Value load(std::string_view text);
// Reads a file whole: a missing file raises FileNotFoundError, invalid UTF-8 DecodeError.
Value load_file(const fs::FileAt& file);
// As above; `aliased` tells whether the document used an alias, that is whether one list or
// map of the value may be reached along two paths. Without, each has exactly one holder.
Value load_file(const fs::FileAt& file, bool& aliased);
// As above, handing parts of the document to `tap` (when not null) as they are read. A part an
// alias could reach is not handed over: the tap is told it is abandoned and no more follows.
Value load_file(const fs::FileAt& file, bool& aliased, LoadTap* tap);

}  // namespace runtime::yaml
