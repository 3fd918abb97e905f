#pragma once
// The legacy XML report as the reader queries it: every element with its namespace, local
// name, attributes and leading text (the character data before its first child element), and
// nothing else. Held in flat arrays, so a report of 100k steps costs a fraction of a libxml2
// tree. `load_report_tree` reads a file through runtime::xml's event parser; a file with a
// document type declaration is read as a runtime::xml Document instead (entities expanded
// within that layer's bounds) and copied. Errors are the XML layer's. Any thread; plain data.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/fs/held_dir.hpp"

namespace korvex::log::commands::parser::legacy_xml {

class ReportTree;

// A handle on one element of a tree; the tree must outlive it. Default: no element.
class Element {
public:
    Element() = default;
    Element(const ReportTree* tree, uint32_t index) noexcept : tree_(tree), index_(index) {}
    explicit operator bool() const noexcept { return tree_ != nullptr; }

    std::string_view local_name() const noexcept;
    std::string_view namespace_uri() const noexcept;  // empty when none
    // The tree's number for this element's name (local name and namespace), as
    // `ReportTree::name_id` gives it: equal numbers, equal names.
    uint32_t name_id() const noexcept;
    const ReportTree& tree() const noexcept { return *tree_; }
    // Leading text; nullopt when there is none.
    std::optional<std::string_view> text() const noexcept;
    // The attribute without namespace of this name; nullopt when absent.
    std::optional<std::string_view> attribute(std::string_view name) const noexcept;

    class iterator {
    public:
        iterator(const ReportTree* tree, uint32_t index) noexcept : tree_(tree), index_(index) {}
        Element operator*() const noexcept { return Element(tree_, index_); }
        iterator& operator++() noexcept;
        bool operator==(const iterator& other) const noexcept { return index_ == other.index_; }

    private:
        const ReportTree* tree_;
        uint32_t index_;
    };
    struct Children {
        iterator first, last;
        iterator begin() const noexcept { return first; }
        iterator end() const noexcept { return last; }
    };
    // The child elements, in document order.
    Children children() const noexcept;

private:
    const ReportTree* tree_ = nullptr;
    uint32_t index_ = 0;
};

class ReportTree {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The root element; only on a tree that is not empty (the loader never returns an empty one).
    Element root() const noexcept { return Element(this, 0); }
    bool empty() const noexcept { return nodes_.empty(); }
    // The number of the name (local name and namespace) among this tree's element and attribute
    // names; kNone when no element or attribute of the tree has it.
    uint32_t name_id(std::string_view local_name, std::string_view namespace_uri) const;

    // Room for a file of this many bytes, so the arrays grow without copying (a guess, not a cap).
    void reserve_for(uint64_t file_bytes);

    // Building, in document order (used by the loaders). An element's attributes are added
    // right after its `open`, before anything else.
    void open(std::string_view local_name, std::string_view namespace_uri);
    void add_attribute(std::string_view local_name, std::string_view namespace_uri, std::string_view value);
    // The same with the name's number from `intern`, which makes one for a new name.
    uint32_t intern(std::string_view local_name, std::string_view namespace_uri);
    void open(uint32_t name);
    void add_attribute(uint32_t name, std::string_view value);
    void add_text(std::string_view data);
    void close();

private:
    friend class Element;
    static constexpr uint64_t kNoText = UINT64_MAX;
    // 32 bytes: a report holds an element per 30 bytes of file.
    struct Node {
        uint32_t name = 0;  // into names_
        uint32_t first_child = kNone;
        uint32_t next = kNone;
        uint32_t attributes_at = 0;  // they run up to the next node's
        uint64_t text_at = kNoText;
        uint64_t text_size = 0;
    };
    struct Open {
        uint32_t index;
        uint32_t last_child;
    };
    struct Attribute {
        uint32_t name;
        uint64_t value_at;
        uint64_t value_size;
    };
    struct Name {
        std::string namespace_uri;
        std::string local_name;
    };
    // "namespace\x01local": the key of a name in name_index_.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    uint32_t lookup(std::string_view local_name, std::string_view namespace_uri);
    uint32_t attributes_end(uint32_t index) const noexcept;

    std::vector<Node> nodes_;
    std::vector<Attribute> attributes_;
    std::vector<Name> names_;
    std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>> name_index_;  // key -> names_
    std::array<uint32_t, 256> recent_{};  // by a cheap hash: index + 1, or 0
    std::string chars_;                   // texts and attribute values
    std::vector<Open> open_;              // the elements not yet closed
};

ReportTree load_report_tree(const runtime::fs::FileAt& file);

// The walks of the reader's queries: kept inline.
inline uint32_t Element::name_id() const noexcept { return tree_->nodes_[index_].name; }

inline Element::iterator& Element::iterator::operator++() noexcept {
    index_ = tree_->nodes_[index_].next;
    return *this;
}

inline Element::Children Element::children() const noexcept {
    return {iterator(tree_, tree_->nodes_[index_].first_child), iterator(tree_, ReportTree::kNone)};
}

}  // namespace korvex::log::commands::parser::legacy_xml
