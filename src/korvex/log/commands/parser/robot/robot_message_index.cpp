/*
 * Notes byte ranges of suites, tests and test sections during an element pass and later finds them
 * by key. The builder takes begins and then open for an element's start, and close with its end
 * offset; finish sorts the entries and marks the index usable. A key is one letter plus an id,
 * held in one shared string, and entries refer to that string and to the range array by position.
 * A failure sticks for the rest of the pass and yields an unusable index, while a repeated key
 * only makes its own lookup give nullopt.
 */
#include "korvex/log/commands/parser/robot/robot_message_index.hpp"

#include <algorithm>
#include <limits>


namespace korvex::log::commands::parser {

using runtime::xml::EventAttribute;

namespace {

// Namespaced attributes make the index unusable (see open), so the lookup in no namespace is all.
using runtime::xml::find_attribute;

// Marks a frame without an entry. An entry takes at least one key byte, so the limit on keys_ in
// open keeps real entry numbers below this value.
constexpr uint32_t kNoKey = std::numeric_limits<uint32_t>::max();

}  // namespace

std::optional<std::vector<ByteRange>> RobotMessageIndex::find(std::string_view key) const {
    if (!usable_) return std::nullopt;
    auto key_of = [this](const Entry& e) { return std::string_view(keys_).substr(e.key_at, e.key_size); };
    // The binary search relies on the order finish made, with the same byte-wise comparison of
    // keys.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [&](const Entry& e, std::string_view k) { return key_of(e) < k; });
    if (it == entries_.end() || key_of(*it) != key || it->count == 0) return std::nullopt;
    return std::vector<ByteRange>(ranges_.begin() + it->first, ranges_.begin() + it->first + it->count);
}

std::optional<std::vector<ByteRange>> RobotMessageIndex::all_suites() const {
    // No top-level suite counts as not known, rather than as a known empty selection.
    if (!usable_ || top_suites_.empty()) return std::nullopt;
    return top_suites_;
}

std::optional<std::vector<ByteRange>> RobotMessageIndex::suite(std::string_view id) const {
    // The letter keeps the kinds apart, so a suite and a test with the same id do not count as a
    // repeat.
    return find("S" + std::string(id));
}

std::optional<std::vector<ByteRange>> RobotMessageIndex::test(std::string_view id) const {
    return find("T" + std::string(id));
}

std::optional<std::vector<ByteRange>> RobotMessageIndex::keyword(std::string_view test_id, int64_t ordinal) const {
    // The first test with that id is searched for such children: one test only, then.
    if (!test(test_id) || ordinal < 0) return std::nullopt;
    // A test without sections has no such key, so the answer is nullopt, not an empty list.
    auto sections = find("K" + std::string(test_id));
    if (!sections) return std::nullopt;
    // With two sections, ordinal 1 gives the second and ordinal 2 an empty list. The cast is sound
    // because negative ordinals were turned away above.
    if (static_cast<uint64_t>(ordinal) >= sections->size()) return std::vector<ByteRange>{};
    return std::vector<ByteRange>{(*sections)[static_cast<size_t>(ordinal)]};
}

size_t RobotMessageIndex::bytes() const noexcept {
    return sizeof(*this) + keys_.capacity() + entries_.capacity() * sizeof(Entry) +
           (ranges_.capacity() + top_suites_.capacity()) * sizeof(ByteRange);
}

void RobotMessageIndexBuilder::reserve_for(uint64_t size) {
    // About one selectable element per 256 bytes of output, with an id or name of 16 bytes or so.
    const size_t elements = static_cast<size_t>(std::min<uint64_t>(size / 256, uint64_t{1} << 22));
    index_.ranges_.reserve(elements);
    index_.entries_.reserve(elements);
    index_.keys_.reserve(elements * 16);
}

void RobotMessageIndexBuilder::open(std::string_view tag, std::string_view namespace_uri,
                                    const std::vector<EventAttribute>& attributes) {
    if (failed_) return;
    // A range read alone loses the namespace declarations around it.
    if (begin_ < 0 || !namespace_uri.empty()) return fail();
    for (const EventAttribute& a : attributes)
        if (!a.namespace_uri.empty()) return fail();
    auto& index = index_;
    // Positions are stored in 32 bits. Stopping at half the range leaves room for what one element
    // adds before the next check.
    if (index.keys_.size() > std::numeric_limits<uint32_t>::max() / 2 ||
        index.ranges_.size() > std::numeric_limits<uint32_t>::max() / 2)
        return fail();

    // Only elements that can be selected are kept open here; `parent` is the element's parent
    // when that is one of them.
    const uint32_t depth = depth_++;
    // The last open frame may be a more distant ancestor, as unselectable elements get no frame: a
    // test at depth 3 is not the parent of a doc at depth 5.
    Frame* parent = !open_.empty() && open_.back().depth + 1 == depth ? &open_.back() : nullptr;
    if (parent && parent->is_child && tag == "doc") parent->has_doc = true;
    Frame frame{static_cast<uint64_t>(begin_), Kind::Other};
    frame.depth = depth;
    frame.key = kNoKey;
    // Depth 0 is the root, so this is a suite directly under it. It needs no id, which is why it
    // is tracked apart from the kind.
    frame.top_suite = depth == 1 && tag == "suite";
    const bool suite_or_test = tag == "suite" || tag == "test";
    const std::string* id = suite_or_test ? find_attribute(attributes, "id") : nullptr;
    if (id) {
        frame.key = static_cast<uint32_t>(index.entries_.size());
        const uint32_t at = static_cast<uint32_t>(index.keys_.size());
        index.keys_.push_back(tag == "suite" ? 'S' : 'T');
        index.keys_.append(*id);
        // Added with count 0 and completed on close, when the end offset is known.
        index.entries_.push_back({at, static_cast<uint32_t>(index.keys_.size() - at), 0, 0});
        if (tag == "test") {
            frame.kind = Kind::Test;
            // Nested tests share children_ as a stack; this marks where the test's own part
            // starts.
            frame.children = children_.size();
        } else {
            frame.kind = Kind::Suite;
        }
    }
    if (parent && parent->kind == Kind::Test) {
        // A direct child of a test, a section when it has a doc (a test or suite that is also
        // one keeps its own entry).
        frame.is_child = true;
        // Without this an ordinary child would get no frame, and its doc child could not be
        // noticed.
        if (frame.kind == Kind::Other) frame.kind = Kind::Child;
    }
    if (frame.kind != Kind::Other || frame.top_suite) open_.push_back(frame);
}

void RobotMessageIndexBuilder::close(int64_t offset) {
    if (failed_) return;
    if (offset < 0 || depth_ == 0) return fail();
    const uint32_t depth = --depth_;
    // The closing element was not tracked; only the depth had to change.
    if (open_.empty() || open_.back().depth != depth) return;
    const Frame frame = open_.back();
    open_.pop_back();
    if (static_cast<uint64_t>(offset) <= frame.begin) return fail();
    const ByteRange range{frame.begin, static_cast<uint64_t>(offset)};
    auto& index = index_;
    if (frame.key != kNoKey) {
        index.entries_[frame.key].first = static_cast<uint32_t>(index.ranges_.size());
        index.entries_[frame.key].count = 1;
        index.ranges_.push_back(range);
    }
    if (frame.top_suite) index.top_suites_.push_back(range);
    if (frame.kind == Kind::Test) {
        // Its sections: the children that have a doc, in document order.
        const auto first = static_cast<uint32_t>(index.ranges_.size());
        // The ranges are copied in one run, so a single first and count describe all sections of
        // the test.
        for (size_t i = frame.children; i < children_.size(); ++i)
            if (children_[i].has_doc) index.ranges_.push_back(children_[i].range);
        const auto count = static_cast<uint32_t>(index.ranges_.size() - first);
        if (count > 0) {
            const auto& test = index.entries_[frame.key];
            // Copied out because the append below changes keys_ itself; the first byte, 'T', is
            // left off, so "Tt1" leads to "Kt1". The reference to the entry must not be used after
            // the push_back into entries_.
            const std::string id = index.keys_.substr(test.key_at + 1, test.key_size - 1);
            const uint32_t at = static_cast<uint32_t>(index.keys_.size());
            index.keys_.push_back('K');
            index.keys_.append(id);
            index.entries_.push_back({at, static_cast<uint32_t>(index.keys_.size() - at), first, count});
        }
        children_.resize(frame.children);
    }
    // Comes after the resize, so a test nested directly in another test drops its own children
    // first and then joins the outer test's list.
    if (frame.is_child) children_.push_back({range, frame.has_doc});
}

RobotMessageIndex RobotMessageIndexBuilder::finish(const runtime::fs::FileStamp& before,
                                                   const runtime::fs::FileStamp& after) {
    RobotMessageIndex index = std::move(index_);
    index_ = RobotMessageIndex{};
    // Unclosed elements, an earlier failure, a file that is not regular or a changed stamp all
    // give a default index, whose lookups answer nullopt.
    if (failed_ || depth_ != 0 || !before.exists || !before.regular || before != after) return RobotMessageIndex{};
    index.stamp = before;
    auto key_of = [&index](const RobotMessageIndex::Entry& e) {
        return std::string_view(index.keys_).substr(e.key_at, e.key_size);
    };
    // Ranges stay in document order; only entries move, and they refer to ranges by position, so
    // nothing else needs updating.
    std::stable_sort(index.entries_.begin(), index.entries_.end(),
                     [&](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
    // A key met more than once stays, marked unsure.
    std::vector<RobotMessageIndex::Entry> unique;
    unique.reserve(index.entries_.size());
    for (const auto& e : index.entries_) {
        if (!unique.empty() && key_of(unique.back()) == key_of(e)) {
            // Two tests with id "t1" leave one entry "Tt1" with count 0, which find treats as not
            // known.
            unique.back().count = 0;
        } else {
            unique.push_back(e);
        }
    }
    index.entries_ = std::move(unique);
    index.keys_.shrink_to_fit();
    index.ranges_.shrink_to_fit();
    index.top_suites_.shrink_to_fit();
    index.usable_ = true;
    return index;
}

}  // namespace korvex::log::commands::parser
