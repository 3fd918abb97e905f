/*
 * Turns an XML report into flat arrays and answers queries on them. Two feeders make the same
 * building calls in document order: an adapter behind the event parser, and a recursive copy of a
 * loaded document, used when the event parse returns false. Elements, attributes and names refer
 * to each other by index, and texts are offsets into one character buffer, so a growing array
 * breaks no link. Each name is stored once under a number that elements and attributes share.
 */
#include "korvex/log/commands/parser/legacy_xml/report_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "runtime/error.hpp"
#include "runtime/xml/events.hpp"
#include "runtime/xml/xml.hpp"

namespace korvex::log::commands::parser::legacy_xml {

namespace {

// Calls `use` with the name index key of a name, built on the stack when it is short.
template <class Use>
auto with_key(std::string_view local_name, std::string_view namespace_uri, Use use) {
    // One byte is for the separator: an empty namespace with the name "step" needs 0 + 1 + 4 = 5
    // bytes. Up to 192 bytes stay in `small`; a key of 193 goes to the heap.
    const size_t size = namespace_uri.size() + 1 + local_name.size();
    std::array<char, 192> small;
    std::string large;
    char* at = small.data();
    if (size > small.size()) {
        large.resize(size);
        at = large.data();
    }
    namespace_uri.copy(at, namespace_uri.size());
    // XML 1.0 does not allow this character in a document, so two different pairs of namespace and
    // name cannot run together into one key.
    at[namespace_uri.size()] = '\x01';
    local_name.copy(at + namespace_uri.size() + 1, local_name.size());
    // The view points into this call's buffers, so `use` must not keep or return it.
    return use(std::string_view(at, size));
}

}  // namespace

// The view points into the tree's own strings, so it holds only while the tree lives and takes in
// no new names.
std::string_view Element::local_name() const noexcept {
    return tree_->names_[tree_->nodes_[index_].name].local_name;
}

std::string_view Element::namespace_uri() const noexcept {
    return tree_->names_[tree_->nodes_[index_].name].namespace_uri;
}

std::optional<std::string_view> Element::text() const noexcept {
    const auto& node = tree_->nodes_[index_];
    // An element that was given only empty text has an offset and size 0, so it yields an empty
    // view, not nullopt.
    if (node.text_at == ReportTree::kNoText) return std::nullopt;
    return std::string_view(tree_->chars_).substr(node.text_at, node.text_size);
}

std::optional<std::string_view> Element::attribute(std::string_view name) const noexcept {
    const uint32_t end = tree_->attributes_end(index_);
    for (uint32_t i = tree_->nodes_[index_].attributes_at; i < end; ++i) {
        const auto& a = tree_->attributes_[i];
        const auto& n = tree_->names_[a.name];
        // An attribute with a namespace is passed over even when its local name fits; if two fit,
        // the first one added wins.
        if (n.namespace_uri.empty() && n.local_name == name)
            return std::string_view(tree_->chars_).substr(a.value_at, a.value_size);
    }
    return std::nullopt;
}

uint32_t ReportTree::attributes_end(uint32_t index) const noexcept {
    // With `attributes_at` values 0, 2, 2 and four attributes in all, node 0 owns attributes 0 and
    // 1, node 1 owns none, and node 2, being last, runs to the end of the array.
    return index + 1 < nodes_.size() ? nodes_[index + 1].attributes_at : static_cast<uint32_t>(attributes_.size());
}

uint32_t ReportTree::name_id(std::string_view local_name, std::string_view namespace_uri) const {
    return with_key(local_name, namespace_uri, [this](std::string_view key) {
        auto hit = name_index_.find(key);
        return hit == name_index_.end() ? kNone : hit->second;
    });
}

uint32_t ReportTree::intern(std::string_view local_name, std::string_view namespace_uri) {
    // Most lookups hit the small direct-mapped table, checked by content; the map settles the rest.
    const size_t slot = (local_name.size() * 31 + (local_name.empty() ? 0 : local_name.front() * 7 + local_name.back()) +
                         namespace_uri.size()) & (recent_.size() - 1);
    // An empty namespace with "name" gives 4 * 31 + 110 * 7 + 101 + 0 = 995, and 995 & 255 is slot
    // 227. Different names can share a slot, hence the comparison of both parts.
    if (const uint32_t seen = recent_[slot]) {
        const Name& name = names_[seen - 1];
        if (name.local_name == local_name && name.namespace_uri == namespace_uri) return seen - 1;
    }
    const uint32_t index = lookup(local_name, namespace_uri);
    // This may push another name out of the slot; that one is still found through the map.
    recent_[slot] = index + 1;
    return index;
}

uint32_t ReportTree::lookup(std::string_view local_name, std::string_view namespace_uri) {
    // Known names return before the limit is tested, so a table holding 4096 names still serves
    // them and only a further new name throws.
    if (const uint32_t known = name_id(local_name, namespace_uri); known != kNone) return known;
    if (names_.size() >= 4096) {
        // Real reports use a few dozen names; a file with endless distinct ones is refused.
        throw runtime::xml::ParseError("too many distinct element or attribute names in one report");
    }
    names_.push_back({std::string(namespace_uri), std::string(local_name)});
    const auto index = static_cast<uint32_t>(names_.size() - 1);
    // The stored number must stay the position in `names_`, so both grow together and entries are
    // not removed.
    with_key(local_name, namespace_uri, [&](std::string_view key) { return name_index_.emplace(key, index); });
    return index;
}

void ReportTree::reserve_for(uint64_t file_bytes) {
    // Reports are mostly markup: about one element per 30 bytes, a third of the bytes text.
    // Reserved pages that stay untouched cost no memory.
    const uint64_t bytes = std::min<uint64_t>(file_bytes, uint64_t{1} << 32);
    // A file of 3,000,000 bytes reserves 187,500 nodes and 1,000,000 characters.
    nodes_.reserve(bytes / 16);
    chars_.reserve(bytes / 3);
}

void ReportTree::open(std::string_view local_name, std::string_view namespace_uri) {
    open(intern(local_name, namespace_uri));
}

void ReportTree::open(uint32_t name) {
    // Keeps every index below `kNone`, which marks an absent child or sibling.
    if (nodes_.size() >= std::numeric_limits<uint32_t>::max() - 1)
        throw runtime::xml::ParseError("too many elements in one report");
    const auto index = static_cast<uint32_t>(nodes_.size());
    Node node;
    node.name = name;
    node.attributes_at = static_cast<uint32_t>(attributes_.size());
    // Remembering the last child lets a new one be linked without walking its siblings. For root 0
    // with children 1 and 2, node 0 gets `first_child` 1 and node 1 gets `next` 2.
    if (!open_.empty()) {
        Open& parent = open_.back();
        if (parent.last_child == kNone) {
            nodes_[parent.index].first_child = index;
        } else {
            nodes_[parent.last_child].next = index;
        }
        parent.last_child = index;
    }
    nodes_.push_back(node);
    open_.push_back({index, kNone});
}

void ReportTree::add_attribute(std::string_view local_name, std::string_view namespace_uri, std::string_view value) {
    add_attribute(intern(local_name, namespace_uri), value);
}

void ReportTree::add_attribute(uint32_t name, std::string_view value) {
    // Only the newest node can take attributes: its range ends where the next node's begins, so a
    // late one would be counted to a later element.
    if (open_.empty() || open_.back().index + 1 != nodes_.size())
        throw std::logic_error("report tree: an attribute after its element's content");
    if (attributes_.size() >= std::numeric_limits<uint32_t>::max() - 1)
        throw runtime::xml::ParseError("too many attributes in one report");
    // The offset is taken before the value is appended, so it marks where the value starts.
    attributes_.push_back({name, chars_.size(), value.size()});
    chars_.append(value);
}

void ReportTree::add_text(std::string_view data) {
    if (open_.empty()) return;
    if (open_.back().last_child != kNone) return;  // text after a child is no leading text
    Node& node = nodes_[open_.back().index];
    // Only the first piece sets the offset; later ones extend the size. Pieces "ab" and "cd"
    // starting at offset 10 give `text_at` 10 and `text_size` 4, which holds because no attribute
    // value is written between them.
    if (node.text_at == kNoText) node.text_at = chars_.size();
    chars_.append(data);
    node.text_size += data.size();
}

// Each call must match an earlier `open`. The node stays in the tree; only the path of open
// elements gets shorter.
void ReportTree::close() { open_.pop_back(); }

namespace {

class TreeEvents : public runtime::xml::ElementEvents {
public:
    explicit TreeEvents(ReportTree& tree) : tree_(tree) {}
    void start_element(std::string_view local_name, std::string_view namespace_uri,
                       const std::vector<runtime::xml::EventAttribute>& attributes) override {
        tree_.open(name_of(local_name, namespace_uri));
        for (const auto& a : attributes) tree_.add_attribute(name_of(a.local_name, a.namespace_uri), a.value);
    }
    void end_element() override { tree_.close(); }
    void text(std::string_view data) override { tree_.add_text(data); }

private:
    // The event parser hands each name over as its one interned copy (events.hpp), so a name
    // seen before is known by its address alone, through a small direct-mapped table.
    struct Seen {
        const char* local_name = nullptr;
        const char* namespace_uri = nullptr;
        uint32_t name = 0;
    };
    uint32_t name_of(std::string_view local_name, std::string_view namespace_uri) {
        const auto key = reinterpret_cast<uintptr_t>(local_name.data()) ^
                         (reinterpret_cast<uintptr_t>(namespace_uri.data()) >> 3);
        Seen& seen = seen_[(key ^ key >> 7 ^ key >> 13) & (seen_.size() - 1)];
        // An unused slot holds null pointers, so the last test keeps a name with a null address
        // from matching it.
        if (seen.local_name == local_name.data() && seen.namespace_uri == namespace_uri.data() && seen.local_name)
            return seen.name;
        const uint32_t name = tree_.intern(local_name, namespace_uri);
        seen = {local_name.data(), namespace_uri.data(), name};
        return name;
    }

    ReportTree& tree_;
    std::array<Seen, 256> seen_{};
};

void copy_element(const xmlNode* element, ReportTree& tree) {
    tree.open(runtime::xml::local_name(element), runtime::xml::namespace_uri(element));
    for (const xmlAttr* a = element->properties; a; a = a->next) {
        const xmlNode* as_node = reinterpret_cast<const xmlNode*>(a);
        const std::string_view name = runtime::xml::local_name(as_node);
        const std::string_view ns = runtime::xml::namespace_uri(as_node);
        if (auto value = runtime::xml::attribute(element, name, ns)) tree.add_attribute(name, ns, *value);
    }
    // Has to come before the children, since `add_text` drops text once the element has a child.
    if (auto text = runtime::xml::leading_text(element)) tree.add_text(*text);
    for (const xmlNode* child : runtime::xml::elements(element)) copy_element(child, tree);
    tree.close();
}

}  // namespace

ReportTree load_report_tree(const runtime::fs::FileAt& file) {
    ReportTree tree;
    if (const auto stamp = runtime::fs::stamp_of(file); stamp.regular) tree.reserve_for(stamp.size);
    // The address table lives and dies with this adapter, so addresses from one parse are not
    // matched against another's.
    TreeEvents events(tree);
    if (runtime::xml::parse_events(file, events)) {
        // `root()` refers to node 0 without a check, so an empty tree must not get out.
        if (tree.empty()) throw runtime::xml::ParseError(file.shown() + ": no root element");
        return tree;
    }
    // A document type declaration: entities may be declared, so the safe document layer reads it.
    const runtime::xml::Document document = runtime::xml::load_file(file);
    // A fresh tree, so that nothing the event parse may have added is mixed into the copy.
    ReportTree copied;
    copy_element(document.root(), copied);
    return copied;
}

}  // namespace korvex::log::commands::parser::legacy_xml
