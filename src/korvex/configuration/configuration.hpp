#pragma once
// The framework's configuration object: one YAML file of sections and dotted keys.
//
//   logs:
//     server.host: 0.0.0.0        # or nested: server: {host: 0.0.0.0}
//   runvane:
//     runinfo.archive: /srv/archives
//
// The file is KORVEX_CONFIG when set, else ~/.korvex/korvex.yaml; any file that reads (a pipe,
// /dev/null) will do. A missing file is an empty configuration; a file that is not YAML, or whose top level is not a mapping, raises ValueError
// naming the file. Loaded once, on first use, on the thread that starts the program.
#include <filesystem>
#include <string_view>

#include "runtime/value/value.hpp"

namespace korvex::configuration {

class Configuration {
public:
    Configuration() = default;
    // `root` must be a mapping or no value (empty).
    explicit Configuration(runtime::Value root);

    static Configuration load(const std::filesystem::path& file);

    // The value under `key`, else `fallback`. A dotted key is first looked up as it is written,
    // then as a path through nested mappings ("logs.server.port" finds logs: {server: {port: 1}}
    // and logs: {server.port: 1} alike).
    runtime::Value get(std::string_view key, runtime::Value fallback = {}) const;

    const runtime::Value& root() const noexcept { return root_; }

private:
    runtime::Value root_ = runtime::Value::new_map();
};

// KORVEX_CONFIG, else ~/.korvex/korvex.yaml.
std::filesystem::path default_path();

// The process-wide configuration, loaded from default_path() on first use. Assigning to it
// replaces it (tests do this).
Configuration& configuration();

// Dotted lookup in one mapping, as Configuration::get does it; for section mappings returned by
// `get` (`lookup(cfg.get("runvane", {}), "runinfo.archive")`).
runtime::Value lookup(const runtime::Value& mapping, std::string_view key, runtime::Value fallback = {});

}  // namespace korvex::configuration
