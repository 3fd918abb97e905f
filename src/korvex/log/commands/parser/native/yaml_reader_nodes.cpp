/*
 * Checks and converts the values of a loaded report for the code that builds records from it. Kind
 * checks raise TypeError at the node concerned, so a malformed report ends the build instead of
 * being misread. The helpers keep no state between calls; `release_elsewhere` alone involves
 * another thread, through the CPU pool.
 */
#include "korvex/log/commands/parser/native/yaml_reader_nodes.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "runtime/aio/aio.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands::parser::native {

using runtime::Value;

runtime::Map& mapping(const Value& value) {
    if (!value.is_map())
        throw runtime::TypeError(std::string("expected a mapping, got '") + runtime::type_name(value) + "'");
    return value.as_map();
}

const runtime::List& items(const Value& value) {
    // Static because a reference to it is returned.
    static const runtime::List kNone;
    if (value.is_list()) return value.as_list();
    // An empty text counts as no items, but "abc" or null raises TypeError.
    if ((value.is_text() || value.is_map()) && value.size() == 0) return kNone;
    throw runtime::TypeError(std::string("expected a list of mappings, got '") + runtime::type_name(value) + "'");
}

bool is_set(const runtime::Map& node, std::string_view key) {
    const Value* v = node.find(key);
    return v && runtime::truthy(*v);
}

const Value& required(const runtime::Map& node, std::string_view key) { return node.at(key); }

std::string lower(const Value& value) {
    if (!value.is_text())
        throw runtime::TypeError(std::string("'") + runtime::type_name(value) + "' object has no attribute 'lower'");
    const std::string& s = value.as_text();
    bool ascii = true;
    // The bytes are read as unsigned: with a signed char, 0xC3 would be negative and pass for
    // ASCII.
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out = s;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    // The root locale keeps the result independent of the host's language; Turkish rules would
    // lower "I" to a dotless i.
    icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

void release_elsewhere(Value nodes) {
    // Clearing the handle in the body, which needs `mutable`, makes the pool thread drop it.
    boost::asio::post(runtime::aio::cpu_pool(), [nodes = std::move(nodes)]() mutable { nodes = Value(); });
}

std::string text_form(const Value& value) { return value.is_text() ? value.as_text() : runtime::str(value); }

void set_log_result_description(runtime::Map& out, const runtime::Map& node) {
    using runtime::Map;
    using runtime::Value;
    out.set("log_file", node.get("logfile", ""));
    out.set("log_start", 0);
    out.set("log_size", -1);
    out.set("result", "");
    // A `result` that is not a mapping, such as a bare "passed", leaves the empty text and adds no
    // reason or data keys.
    if (const Value* result = node.find("result"); result && result->is_map()) {
        const Map& r = result->as_map();
        out.set("result", text_form(r.get("value", "")));
        out.set("result_reason", r.get("reason"));
        out.set("result_data", r.get("data"));
    }
    out.set("description", node.get("description", ""));
}

}  // namespace korvex::log::commands::parser::native
