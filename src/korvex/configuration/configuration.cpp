#include "korvex/configuration/configuration.hpp"

#include <cstdlib>
#include <optional>

#include "runtime/error.hpp"
#include "runtime/fs/read_file.hpp"
#include "runtime/fs/user.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/utf8.hpp"
#include "runtime/yaml/yaml.hpp"

namespace korvex::configuration {

using runtime::Value;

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

}  // namespace

Configuration::Configuration(Value root) {
    if (root.is_null()) return;
    if (!root.is_map()) throw runtime::ValueError("configuration must be a mapping of sections and keys");
    root_ = std::move(root);
}

Configuration Configuration::load(const std::filesystem::path& file) {
    Value root;
    try {
        // Read, not mapped: the file may be a pipe (`KORVEX_CONFIG=<(...)`) or /dev/null.
        const std::string text = runtime::fs::read_file(file.string());
        runtime::text::check_utf8(text);
        root = runtime::yaml::load(text);
    } catch (const runtime::FileNotFoundError&) {
        return {};
    } catch (const std::exception& e) {
        throw runtime::ValueError(runtime::text::format("Malformed configuration file {}: {}", file.string(), e.what()));
    }
    if (!root.is_null() && !root.is_map()) {
        throw runtime::ValueError(runtime::text::format(
            "Malformed configuration file {}: the top level must be a mapping, not {}", file.string(),
            runtime::type_name(root)));
    }
    return Configuration(std::move(root));
}

Value Configuration::get(std::string_view key, Value fallback) const { return lookup(root_, key, std::move(fallback)); }

Value lookup(const Value& mapping, std::string_view key, Value fallback) {
    const Value* hit = find_dotted(mapping, key);
    return hit ? *hit : fallback;
}

std::filesystem::path default_path() {
    if (const char* env = std::getenv("KORVEX_CONFIG"); env && *env) return env;
    return runtime::fs::home_directory() / ".korvex" / "korvex.yaml";
}

Configuration& configuration() {
    static Configuration instance = Configuration::load(default_path());
    return instance;
}

}  // namespace korvex::configuration
