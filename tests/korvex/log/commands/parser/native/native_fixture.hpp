#pragma once
// A native reader over a fresh directory, and JSON helpers to state values and compare them
// exactly (key order, kinds, null against absent).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "support/dir_archive.hpp"
#include "support/temp_dir.hpp"

namespace native_test {

using korvex::log::commands::parser::YamlResultParser;
using runtime::Value;

inline Value json(std::string_view text) { return runtime::json::loads(text); }
inline std::string dump(const Value& v) { return runtime::json::dumps(v); }

struct NativeReader {
    support::TempDir dir;
    korvex::test::DirArchive archive{dir.path(), "/data/results/job.zip"};
    std::shared_ptr<YamlResultParser> reader = std::make_shared<YamlResultParser>(archive);
};

// Runs `fn` and checks that it raises `E` with exactly `text` as its message.
template <class E, class F>
void expect_error(F&& fn, const std::string& text) {
    try {
        fn();
        ADD_FAILURE() << "no error; expected " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what() << "; expected " << text;
    }
}

}  // namespace native_test
