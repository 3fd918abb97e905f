// Queries on the loaded report, element texts and tags, and the value conversions.
#include <array>

#include "korvex/log/commands/parser/legacy_xml/xml_reader.hpp"
#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands::parser {

using legacy_xml::Element;
using runtime::Value;

namespace legacy_xml {

namespace {

constexpr std::string_view kPrefix = "x:";

// The names of the steps of a query, as numbers of the queried tree; the reader's paths are at
// most a few steps long.
struct Steps {
    std::array<uint32_t, 4> names;
    size_t size = 0;
    bool matchable = true;  // false when a step names no element of the tree
    uint32_t operator[](size_t i) const noexcept { return names[i]; }
};

// The steps of "./x:a/x:b" in `tree` (none: no tree, nothing to match). Every query of the
// reader is written this way; a step with another prefix, or none, would name no element of the
// report.
Steps steps_of(const ReportTree* tree, std::string_view path) {
    if (path.substr(0, 2) != "./") throw runtime::ValueError("not a relative child path: " + std::string(path));
    Steps steps;
    path.remove_prefix(2);
    while (!path.empty()) {
        const size_t slash = path.find('/');
        std::string_view step = path.substr(0, slash);
        if (step.substr(0, kPrefix.size()) != kPrefix)
            throw runtime::ValueError("query step without the report prefix: " + std::string(step));
        if (steps.size == steps.names.size()) throw runtime::ValueError("query of too many steps");
        const uint32_t name =
            tree ? tree->name_id(step.substr(kPrefix.size()), DorvikXMLResultParser::kNamespace) : ReportTree::kNone;
        if (name == ReportTree::kNone) steps.matchable = false;
        steps.names[steps.size++] = name;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return steps;
}

// Walks the child steps depth first, which visits matches in document order. `found` returns
// true to stop the walk.
template <class Found>
bool walk(Element context, const Steps& steps, size_t level, Found& found) {
    for (Element child : context.children()) {
        if (child.name_id() != steps[level]) continue;
        if (level + 1 == steps.size ? found(child) : walk(child, steps, level + 1, found)) return true;
    }
    return false;
}

template <class Found>
void run_query(Element context, std::string_view path, Found& found) {
    const Steps steps = steps_of(context ? &context.tree() : nullptr, path);
    if (steps.size > 0 && steps.matchable) walk(context, steps, 0, found);
}

}  // namespace

std::vector<Element> select(Element context, std::string_view path) {
    std::vector<Element> matches;
    auto keep = [&](Element node) {
        matches.push_back(node);
        return false;
    };
    run_query(context, path, keep);
    return matches;
}

Element first(Element context, std::string_view path) {
    Element match;
    auto stop = [&](Element node) {
        match = node;
        return true;
    };
    run_query(context, path, stop);
    return match;
}

Element first_required(Element context, std::string_view path) {
    Element match = first(context, path);
    if (!match) throw runtime::IndexError("list index out of range");
    return match;
}

std::string local_tag(Element element) {
    const std::string_view ns = element.namespace_uri();
    const std::string_view name = element.local_name();
    // A local name holds no braces, so only the report namespace itself is removed.
    if (ns.empty() || ns == DorvikXMLResultParser::kNamespace) return std::string(name);
    return "{" + std::string(ns) + "}" + std::string(name);
}

bool has_local_tag(Element element, std::string_view name) noexcept {
    const std::string_view ns = element.namespace_uri();
    return (ns.empty() || ns == DorvikXMLResultParser::kNamespace) && element.local_name() == name;
}

}  // namespace legacy_xml

Value DorvikXMLResultParser::_get_text(Element element, std::string_view path, const Value& fallback) {
    const Element match = legacy_xml::first(element, path);
    if (!match) return fallback;
    const std::optional<std::string_view> text = match.text();
    if (!text || text->empty()) return fallback;
    return Value(*text);
}

std::string DorvikXMLResultParser::_remove_ns(std::string_view text) {
    const std::string braced = "{" + std::string(kNamespace) + "}";
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0;;) {
        const size_t hit = text.find(braced, at);
        out.append(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
        if (hit == std::string_view::npos) return out;
        at = hit + braced.size();
    }
}

Value DorvikXMLResultParser::_parse_result_id(const Value& str_) {
    // Job ids of both report kinds carry the result id the same way.
    return YamlResultParser::_parse_result_id(str_);
}

namespace {

// int() of one part of a run time, as a float. Plain ASCII digits, the form reports write, are
// read here; anything else goes through the runtime's int().
double runtime_part(std::string_view part) {
    if (!part.empty() && part.size() <= 18) {
        int64_t value = 0;
        size_t at = 0;
        for (; at < part.size() && part[at] >= '0' && part[at] <= '9'; ++at) value = value * 10 + (part[at] - '0');
        if (at == part.size()) return static_cast<double>(value);
    }
    return static_cast<double>(runtime::to_int(Value(part)));
}

}  // namespace

Value DorvikXMLResultParser::_process_runtime(const Value& runtime) {
    if (!runtime.is_text()) return runtime;
    const std::string& text = runtime.as_text();
    const size_t first_colon = text.find(':');
    if (first_colon == std::string::npos) return runtime;
    const size_t second_colon = text.find(':', first_colon + 1);
    if (second_colon == std::string::npos || text.find(':', second_colon + 1) != std::string::npos) return runtime;
    const std::string_view view = text;
    // Each part through int(); the sum in floating point, so no part can overflow it.
    const double hours = runtime_part(view.substr(0, first_colon));
    const double minutes = runtime_part(view.substr(first_colon + 1, second_colon - first_colon - 1));
    const double seconds = runtime_part(view.substr(second_colon + 1));
    return Value(hours * 3600 + minutes * 60 + seconds);
}

}  // namespace korvex::log::commands::parser
