// YAML events to Value: anchors and aliases (shared objects), merge keys, and the limits that
// keep hostile documents an ordinary error.
#include <unordered_map>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/fs/mapped_file.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/utf8.hpp"
#include "runtime/yaml/event_stream.hpp"
#include "runtime/yaml/resolver.hpp"
#include "runtime/yaml/yaml.hpp"

namespace runtime::yaml {

namespace {

// Nesting beyond this is refused. Far deeper than any real document; kept low because
// libyaml's scanner rechecks every open flow level per token, so cost grows with depth squared.
constexpr size_t kMaxDepth = 1000;
// Aliases may stand for at most this many nodes, and this many bytes of text, beyond those written
// out: a document that expands past either (an alias bomb) would make any walk over the value, or
// the JSON written from it, explode. A few hundred bytes of aliases to long texts reach a GB long
// before they reach the node budget, hence the size budget. Sizes count scalar texts and keys plus
// a few bytes per node for the punctuation a writer adds.
constexpr uint64_t kAliasExpansionBudget = 10'000'000;
constexpr uint64_t kAliasExpansionBytes = uint64_t{64} << 20;
constexpr uint64_t kNodeBytes = 4;
constexpr uint64_t kSaturated = uint64_t{1} << 62;

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b >= kSaturated ? kSaturated : a + b; }

class Composer {
public:
    explicit Composer(LoadTap* tap = nullptr) : tap_(tap) {}

    // Whether the composed document used an alias.
    bool aliased() const noexcept { return aliased_; }

    Value compose(std::string_view text) {
        EventStream events(text);
        int documents = 0;
        for (;;) {
            const Event& event = events.next();
            switch (event.type) {
                case YAML_DOCUMENT_START_EVENT:
                    if (++documents > 1) throw ValueError("expected a single document in the stream");
                    anchors_.clear();
                    break;
                case YAML_SCALAR_EVENT: scalar(event); break;
                case YAML_ALIAS_EVENT: alias(event.anchor); break;
                case YAML_SEQUENCE_START_EVENT: open(Value::new_list(), event, "tag:yaml.org,2002:seq"); break;
                case YAML_MAPPING_START_EVENT: open(Value::new_map(), event, "tag:yaml.org,2002:map"); break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: close(); break;
                case YAML_STREAM_END_EVENT: return std::move(root_);
                default: break;
            }
        }
    }

private:
    // The members of every open container wait in `slots_` (keys empty for lists) and fill it,
    // sized exactly, when it closes. A map's key takes its slot at once; its value fills it.
    struct Frame {
        Value container;
        std::string anchor;
        size_t start = 0;        // its first member in `slots_`
        uint64_t expanded = 1;   // nodes this container stands for, aliases expanded
        uint64_t bytes = kNodeBytes;  // and their size
        bool has_key = false;    // maps: a key is waiting for its value (in the last slot)
        bool key_is_merge = false;
        LoadTap::Place place = LoadTap::kElsewhere;
        std::vector<Value> merges;  // maps: the `<<` values, in document order
    };
    struct Anchor {
        Value value;
        uint64_t expanded = 1;
        uint64_t bytes = kNodeBytes;
        bool open = false;
    };

    bool in_key_position() const { return !stack_.empty() && stack_.back().container.is_map() && !stack_.back().has_key; }

    void scalar(const Event& event) {
        const std::string_view text = event.text, tag = event.tag;
        if (in_key_position() && ((tag.empty() && event.plain && text == "<<") || tag == kMergeTag)) {
            stack_.back().has_key = true;
            stack_.back().key_is_merge = true;
            return;
        }
        Value value = scalar_value(event);
        const uint64_t bytes = kNodeBytes + text.size();
        remember(event.anchor, value, 1, bytes, false);
        put(std::move(value), 1, bytes);
    }

    static Value scalar_value(const Event& event) {
        if (event.tag.empty()) return event.plain ? resolve_plain(event.text) : Value(event.text);
        if (event.tag == "!") return resolve_plain(event.text);
        return construct_tagged(event.tag, event.text);
    }

    void alias(std::string_view name) {
        aliased_ = true;
        auto it = anchors_.find(std::string(name));
        if (it == anchors_.end()) throw ValueError(text::format("found undefined alias '{}'", name));
        if (it->second.open) throw ValueError(text::format("found recursive alias '{}'", name));
        alias_expansion_ = saturating_add(alias_expansion_, it->second.expanded);
        alias_bytes_ = saturating_add(alias_bytes_, it->second.bytes);
        if (alias_expansion_ > kAliasExpansionBudget)
            throw ValueError(text::format("aliases expand to more than {} nodes", kAliasExpansionBudget));
        if (alias_bytes_ > kAliasExpansionBytes)
            throw ValueError(text::format("aliases expand to more than {} bytes", kAliasExpansionBytes));
        put(Value(it->second.value), it->second.expanded, it->second.bytes);
    }

    void open(Value container, const Event& event, std::string_view standard_tag) {
        const std::string_view anchor = event.anchor, tag = event.tag;
        if (!tag.empty() && tag != "!" && tag != standard_tag)
            throw ValueError(text::format("could not determine a constructor for the tag '{}'", tag));
        if (stack_.size() >= kMaxDepth) throw ValueError(text::format("nesting deeper than {} levels", kMaxDepth));
        remember(anchor, container, 1, kNodeBytes, true);
        const LoadTap::Place place = place_of(container.is_list());
        Frame& frame = stack_.emplace_back();
        frame.place = place;
        frame.container = std::move(container);
        frame.anchor = anchor;
        frame.start = slots_.size();
    }

    void close() {
        Frame& frame = stack_.back();
        fill_container(frame.container, slots_, frame.start);
        if (!frame.merges.empty()) apply_merges(frame);
        if (!frame.anchor.empty()) {
            Anchor& a = anchors_[frame.anchor];
            a.open = false;
            a.expanded = frame.expanded;
            a.bytes = frame.bytes;
        }
        Value container = std::move(frame.container);
        const uint64_t expanded = frame.expanded, bytes = frame.bytes;
        const LoadTap::Place place = frame.place;
        stack_.pop_back();
        if (place == LoadTap::kItems) hand_over(LoadTap::Part::ItemsEnd, container);
        if (place == LoadTap::kWhole) hand_over(LoadTap::Part::Whole, container);
        put(std::move(container), expanded, bytes);
    }

    void remember(std::string_view name, const Value& value, uint64_t expanded, uint64_t bytes, bool open) {
        if (name.empty()) return;
        auto [it, added] = anchors_.try_emplace(std::string(name));
        if (!added) throw ValueError(text::format("found duplicate anchor '{}'", name));
        it->second = Anchor{value, expanded, bytes, open};
    }

    void put(Value&& value, uint64_t expanded, uint64_t bytes) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return;
        }
        Frame& top = stack_.back();
        top.expanded = saturating_add(top.expanded, expanded);
        top.bytes = saturating_add(top.bytes, bytes);
        if (top.container.is_list()) {
            if (top.place == LoadTap::kItems && hand_over(LoadTap::Part::Item, value)) value = Value();
            slots_.emplace_back(std::string(), std::move(value));
        } else if (!top.has_key) {
            std::string* text = value.text_if();
            slots_.emplace_back(text ? std::move(*text) : key_text(value), Value());
            top.has_key = true;
        } else if (top.key_is_merge) {
            top.merges.push_back(std::move(value));
            top.has_key = top.key_is_merge = false;
        } else {
            slots_.back().second = std::move(value);
            top.has_key = false;
        }
    }

    // Where a container opened now stands for the tap; its key is the last slot's.
    LoadTap::Place place_of(bool is_list) const {
        if (!tap_) return LoadTap::kElsewhere;
        if (stack_.empty()) return LoadTap::kRoot;
        const Frame& parent = stack_.back();
        if (!parent.container.is_map() || !parent.has_key || parent.key_is_merge) return LoadTap::kElsewhere;
        return tap_->place_of(parent.place, true, slots_.back().first, is_list);
    }

    // Hands `value` to the tap unless an anchor has been set so far: an alias could then reach
    // it, or a part of it, here while the tap's taker changes it; the taker is told, once, and
    // the tap is closed. True when handed over.
    bool hand_over(LoadTap::Part part, const Value& value) {
        if (!tap_) return false;
        if (!anchors_.empty()) {
            tap_->take(LoadTap::Part::Abandoned, Value());
            tap_ = nullptr;
            for (Frame& frame : stack_) frame.place = LoadTap::kElsewhere;
            return false;
        }
        tap_->take(part, value);
        return true;
    }

    // Merged keys come first, in merge order (of a list of maps, the first map wins); keys
    // written in the map itself come after and win over merged ones.
    static void apply_merges(Frame& frame) {
        Map combined;
        auto merge_map = [&](const Value& source) {
            if (!source.is_map()) throw ValueError("expected a mapping or list of mappings for merging");
            for (const auto& [key, item] : source.as_map()) combined.set(key, item);
        };
        for (const Value& merge : frame.merges) {
            if (merge.is_list()) {
                const List& sources = merge.as_list();
                for (auto it = sources.rbegin(); it != sources.rend(); ++it) merge_map(*it);
            } else {
                merge_map(merge);
            }
        }
        Map& own = frame.container.as_map();
        for (auto& [key, item] : own) combined.set(key, std::move(item));
        own = std::move(combined);
    }

    std::vector<Frame> stack_;
    std::vector<Map::Entry> slots_;
    std::unordered_map<std::string, Anchor> anchors_;
    LoadTap* tap_;
    bool aliased_ = false;
    uint64_t alias_expansion_ = 0;
    uint64_t alias_bytes_ = 0;
    Value root_;
};

}  // namespace

Value load(std::string_view text) { return Composer().compose(text); }

Value load_file(const fs::FileAt& file) {
    bool aliased = false;
    return load_file(file, aliased);
}

Value load_file(const fs::FileAt& file, bool& aliased) { return load_file(file, aliased, nullptr); }

Value load_file(const fs::FileAt& file, bool& aliased, LoadTap* tap) {
    fs::MappedFile mapped(file);
    text::check_utf8(mapped.view());
    Composer composer(tap);
    Value document = composer.compose(mapped.view());
    aliased = composer.aliased();
    return document;
}

}  // namespace runtime::yaml
