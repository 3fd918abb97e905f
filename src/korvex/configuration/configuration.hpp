#pragma once
// The framework's configuration object: one YAML file of sections and dotted keys.
//
//   logs:
//     server.host: 0.0.0.0        # or nested: server: {host: 0.0.0.0}
//   runvane:
//     runinfo.archive: /srv/archives
//
// The file is KORVEX_CONFIG when set, else ~/.korvex/korvex.yaml; any file that reads (a pipe,
// /dev/null) will do, up to kMaxFileBytes. A missing file is an empty configuration. Every other
// fault raises ValueError with one line that names the file and what is wrong with it: it cannot
// be read (and why), it is not YAML ("Malformed configuration file ...", with the line and
// column), its top level is not a mapping, or a key read through the typed getters holds a value
// of another type or out of its range. Loaded once, on first use, on the thread that starts the
// program.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/value/value.hpp"

namespace korvex::configuration {

// A configuration is a few settings; anything longer (a wrong file, /dev/zero) is refused.
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;

class Configuration {
public:
    Configuration() = default;
    // `root` must be a mapping or no value (empty). `file` is where it came from, for messages.
    explicit Configuration(runtime::Value root, std::filesystem::path file = {});

    static Configuration load(const std::filesystem::path& file);

    // The value under `key`, else `fallback`. A dotted key is first looked up as it is written,
    // then as a path through nested mappings ("logs.server.port" finds logs: {server: {port: 1}}
    // and logs: {server.port: 1} alike).
    runtime::Value get(std::string_view key, runtime::Value fallback = {}) const;

    // Typed reads: nothing (or an empty mapping) when the key is absent or holds no value; a
    // value of another type, or a level on the way to the key ("logs" or "logs.server" of
    // "logs.server.port") that is no mapping, raises ValueError naming the file and that key.
    std::optional<std::string> get_text(std::string_view key) const;
    // A whole number, or a text that reads as one ("8080").
    std::optional<int64_t> get_int(std::string_view key) const;
    // The same, from `lowest` to `highest`: one outside (a port of 70000) is refused as a value
    // of another type is, naming the file and the key.
    std::optional<int64_t> get_int(std::string_view key, int64_t lowest, int64_t highest) const;
    // A whole number above zero, written as a number.
    std::optional<int64_t> get_count(std::string_view key) const;
    runtime::Value get_section(std::string_view key) const;

    const runtime::Value& root() const noexcept { return root_; }
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    // The value under `key` (a dotted lookup), once its section is known to be a mapping.
    const runtime::Value* find_typed(std::string_view key) const;
    // The typed getters' error: "{key} must be {must_be}, not {value}", after the file.
    [[noreturn]] void raise_bad_value(std::string_view key, std::string_view must_be,
                                      const runtime::Value& value) const;

    runtime::Value root_ = runtime::Value::new_map();
    std::filesystem::path file_;
};

// KORVEX_CONFIG, else ~/.korvex/korvex.yaml. Raises ValueError naming that file when neither HOME
// nor the password database gives a home directory.
std::filesystem::path default_path();

// The process-wide configuration, loaded from default_path() on first use; a load that raised is
// tried again on the next use. Assigning to it replaces it (tests do this).
Configuration& configuration();

// Dotted lookup in one mapping, as Configuration::get does it; for section mappings returned by
// `get` (`lookup(cfg.get("runvane", {}), "runinfo.archive")`).
runtime::Value lookup(const runtime::Value& mapping, std::string_view key, runtime::Value fallback = {});

}  // namespace korvex::configuration
