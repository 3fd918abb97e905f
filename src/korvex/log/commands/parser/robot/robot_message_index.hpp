#pragma once
// Where, in output.xml, lie the elements whose messages a Robot section's message page takes,
// noted during the reader's streaming pass so that a page parses only those bytes instead of
// the whole file (core/robot_messages.cpp).
//
// A page takes every `msg` inside the selected elements: all top-level suites; the `suite` or
// the `test` with a given id (first match anywhere in the file); or, within the test with a
// given id, its n-th direct child element that has a `doc` child (a keyword section). The index
// answers only where that selection is sure to be exactly the listed elements: ids that occur
// more than once anywhere, files with namespaces or read from another encoding, and tests
// without such children are left out, and the caller reads the whole file for them.
//
// Built on the CPU pool, read on any thread afterwards; immutable once built.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/fs/file_stamp.hpp"
#include "runtime/xml/events.hpp"

namespace korvex::log::commands::parser {

struct ByteRange {
    uint64_t begin = 0, end = 0;  // from the start tag's '<' to just past the end tag's '>'
    bool operator==(const ByteRange&) const = default;
};

class RobotMessageIndex {
public:
    // The file the ranges are for, as it was while it was read.
    runtime::fs::FileStamp stamp;

    // The elements of each selection, in document order; nullopt when not known for sure.
    std::optional<std::vector<ByteRange>> all_suites() const;
    std::optional<std::vector<ByteRange>> suite(std::string_view id) const;
    std::optional<std::vector<ByteRange>> test(std::string_view id) const;
    // The `ordinal`-th (from 0) child with a doc of the test; an empty list when it has fewer.
    std::optional<std::vector<ByteRange>> keyword(std::string_view test_id, int64_t ordinal) const;

    // Memory held, for reports.
    size_t bytes() const noexcept;

private:
    friend class RobotMessageIndexBuilder;
    struct Entry {
        uint32_t key_at, key_size;
        uint32_t first, count;  // ranges; count 0: the key occurs more than once
    };
    std::optional<std::vector<ByteRange>> find(std::string_view key) const;

    bool usable_ = false;
    std::vector<ByteRange> top_suites_;
    std::string keys_;            // 'S' id, 'T' id, 'K' test id (its sections)
    std::vector<Entry> entries_;  // sorted by key
    std::vector<ByteRange> ranges_;
};

// Collects the index from a located element pass over the whole file, fed by its handler.
class RobotMessageIndexBuilder {
public:
    // Reserves room for a file of `size` bytes at once (growing large arrays step by step costs
    // more than the untouched pages of a generous reservation).
    void reserve_for(uint64_t size);
    void begins(int64_t offset) { begin_ = offset; }
    void open(std::string_view tag, std::string_view namespace_uri,
              const std::vector<runtime::xml::EventAttribute>& attributes);
    void close(int64_t offset);
    // A file that changed while read (`before` differs from its stamp after) gives no index.
    RobotMessageIndex finish(const runtime::fs::FileStamp& before, const runtime::fs::FileStamp& after);

private:
    enum class Kind : uint8_t { Other, Suite, Test, Child };  // Suite, Test: with an id
    struct Child {
        ByteRange range;
        bool has_doc;
    };
    struct Frame {
        uint64_t begin;
        Kind kind;
        uint32_t depth = 0;
        bool top_suite = false;  // a suite child of the root
        bool is_child = false;   // a direct child of a Test
        bool has_doc = false;    // is_child: has a doc child, so it is a section
        uint32_t key = 0;        // Suite, Test: its entry
        size_t children = 0;     // Test: where its children start in children_
    };
    void fail() { failed_ = true; }

    int64_t begin_ = -1;
    bool failed_ = false;
    uint32_t depth_ = 0;      // open elements
    std::vector<Frame> open_;  // the open ones that can be selected
    std::vector<Child> children_;  // of the open tests
    RobotMessageIndex index_;
};

}  // namespace korvex::log::commands::parser
