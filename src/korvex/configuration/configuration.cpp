#include "korvex/configuration/configuration.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/error.hpp"
#include "runtime/fs/read_file.hpp"
#include "runtime/fs/user.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/utf8.hpp"
#include "runtime/yaml/yaml.hpp"

namespace korvex::configuration {

using runtime::Value;
using runtime::text::format;

namespace {

// Tries every split of the dotted key: the key as written first, then "a" -> "b.c", "a.b" -> "c"
// and so on, so both flat and nested spellings of a key are found.
const Value* find_dotted(const Value& mapping, std::string_view key) {
    if (!mapping.is_map()) return nullptr;
    if (const Value* hit = mapping.find(key)) return hit;
    for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
        const Value* head = mapping.find(key.substr(0, dot));
        if (!head) continue;
        if (const Value* hit = find_dotted(*head, key.substr(dot + 1))) return hit;
    }
    return nullptr;
}

// A value as a message shows it: short ones as written, long ones by their kind.
std::string shown(const Value& value) {
    std::string text = runtime::repr(value);
    if (text.size() <= 60) return text;
    if (value.is_list()) return "a list";
    if (value.is_map()) return "a mapping";
    // Cut before a character, never inside one: the message must stay UTF-8 to be printed.
    return text.substr(0, runtime::text::char_boundary(text, 57)) + "...";
}

// A level on the way to a key that holds something other than a mapping: its dotted name from the
// top, and what it holds.
struct WrongLevel {
    std::string_view name;
    const Value* value;
};

// The first such level below `mapping`, by any spelling find_dotted may take. `prefix` is how far
// the part of `whole` still to look up stands into it.
std::optional<WrongLevel> first_level_not_a_mapping(const Value& mapping, std::string_view whole, size_t prefix = 0) {
    const std::string_view key = whole.substr(prefix);
    for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
        const Value* level = mapping.find(key.substr(0, dot));
        if (!level || level->is_null()) continue;
        if (!level->is_map()) return WrongLevel{whole.substr(0, prefix + dot), level};
        if (auto below = first_level_not_a_mapping(*level, whole, prefix + dot + 1)) return below;
    }
    return std::nullopt;
}

// Where the first byte that is not UTF-8 stands, as an editor counts: line and character.
std::string place_of_byte(std::string_view text, size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    size_t line = 1;
    for (char c : before) line += c == '\n';
    size_t column = 1;
    for (size_t at = line_start; at < offset; ++column) runtime::text::decode_next(text, at);
    return format("line {}, column {}", line, column);
}

Value parse(const std::string& name, const std::string& text) {
    if (auto bad = runtime::text::find_invalid_utf8(text)) {
        throw runtime::ValueError(
            format("Malformed configuration file {}: not valid UTF-8 at {}", name, place_of_byte(text, *bad)));
    }
    try {
        return runtime::yaml::load(text);
    } catch (const runtime::yaml::SyntaxError& e) {
        throw runtime::ValueError(format("Malformed configuration file {}: not valid YAML at line {}, column {}: {}",
                                         name, e.line(), e.column(), e.problem()));
    } catch (const runtime::ValueError& e) {
        // Aliases, tags and nesting the safe loader refuses: the parser saw YAML, we do not take it.
        throw runtime::ValueError(format("Malformed configuration file {}: not valid YAML: {}", name, e.what()));
    }
}

}  // namespace

Configuration::Configuration(Value root, std::filesystem::path file) : file_(std::move(file)) {
    if (root.is_null()) return;
    if (!root.is_map()) {
        throw runtime::ValueError(format("{}: the top level must be a mapping of sections, not {}",
                                         file_.empty() ? std::string("Configuration") : "Configuration file " + file_.string(),
                                         root.is_list() ? std::string("a list") : shown(root)));
    }
    root_ = std::move(root);
}

Configuration Configuration::load(const std::filesystem::path& file) {
    const std::string name = file.string();
    std::string text;
    try {
        // Read, not mapped: the file may be a pipe (`KORVEX_CONFIG=<(...)`) or /dev/null.
        text = runtime::fs::read_file(name, kMaxFileBytes);
    } catch (const runtime::FileNotFoundError&) {
        return {};
    } catch (const runtime::OSError& e) {
        const std::string why = e.error_number() == EFBIG
                                    ? format("longer than {} MiB: a configuration file holds a few settings", kMaxFileBytes >> 20)
                                    : std::string(std::strerror(e.error_number()));
        throw runtime::ValueError(format("Cannot read configuration file {}: {}", name, why));
    }
    return Configuration(parse(name, text), file);
}

Value Configuration::get(std::string_view key, Value fallback) const { return lookup(root_, key, std::move(fallback)); }

const Value* Configuration::find_typed(std::string_view key) const {
    // Every level a key goes through must be a mapping: one that is not (`logs: {server: 5}`)
    // would hide the key, and the setting the user wrote would be ignored without a word.
    if (auto level = first_level_not_a_mapping(root_, key)) {
        raise_bad_value(level->name, "a mapping of keys", *level->value);
    }
    return find_dotted(root_, key);
}

std::optional<std::string> Configuration::get_text(std::string_view key) const {
    const Value* value = find_typed(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_text()) raise_bad_value(key, "a text", *value);
    return value->as_text();
}

std::optional<int64_t> Configuration::get_int(std::string_view key) const {
    const Value* value = find_typed(key);
    if (!value || value->is_null()) return std::nullopt;
    if (value->is_int()) return value->as_int();
    if (value->is_text()) {
        try {
            return runtime::to_int(*value);
        } catch (const runtime::Error&) {
        }
    }
    raise_bad_value(key, "a whole number", *value);
}

std::optional<int64_t> Configuration::get_int(std::string_view key, int64_t lowest, int64_t highest) const {
    const std::optional<int64_t> number = get_int(key);
    if (number && (*number < lowest || *number > highest)) {
        raise_bad_value(key, format("a whole number from {} to {}", lowest, highest), *find_dotted(root_, key));
    }
    return number;
}

std::optional<int64_t> Configuration::get_count(std::string_view key) const {
    const Value* value = find_typed(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_int() || value->as_int() <= 0) raise_bad_value(key, "a positive whole number", *value);
    return value->as_int();
}

Value Configuration::get_section(std::string_view key) const {
    const Value* value = find_typed(key);
    if (!value || value->is_null()) return Value::new_map();
    if (!value->is_map()) raise_bad_value(key, "a mapping of keys", *value);
    return *value;
}

void Configuration::raise_bad_value(std::string_view key, std::string_view must_be, const Value& value) const {
    const std::string where = file_.empty() ? std::string("Configuration") : "Configuration file " + file_.string();
    throw runtime::ValueError(format("{}: {} must be {}, not {}", where, key, must_be, shown(value)));
}

Value lookup(const Value& mapping, std::string_view key, Value fallback) {
    const Value* hit = find_dotted(mapping, key);
    return hit ? *hit : fallback;
}

std::filesystem::path default_path() {
    if (const char* env = std::getenv("KORVEX_CONFIG"); env && *env) return env;
    try {
        return runtime::fs::home_directory() / ".korvex" / "korvex.yaml";
    } catch (const runtime::OSError&) {
        throw runtime::ValueError(format("Cannot find the configuration file ~/.korvex/korvex.yaml: HOME is not set "
                                         "and user {} has no home directory in the password database (set HOME, or "
                                         "KORVEX_CONFIG to the file)",
                                         ::geteuid()));
    }
}

Configuration& configuration() {
    static Configuration instance = Configuration::load(default_path());
    return instance;
}

}  // namespace korvex::configuration
