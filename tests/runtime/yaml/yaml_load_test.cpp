/*
 * Loads YAML texts and files and checks the resulting values: key order, duplicates, key naming,
 * aliases, merge keys and document structure. Values are mostly compared by their str() form,
 * which shows order and types at once, while same_object() tells sharing from equality. Malformed
 * and hostile documents must end in ValueError, and load_file adds its own errors for bad bytes
 * and missing files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/yaml/yaml.hpp"

using runtime::Value;
namespace yaml = runtime::yaml;

TEST(YamlLoad, MappingsKeepDocumentOrderAndTheLastDuplicate) {
    // The repeated `z` takes the new value 2 but keeps its first position, ahead of `a`.
    Value v = yaml::load("z: 1\na: [x, {k: v}]\nz: 2\nm:\n");
    EXPECT_EQ(str(v), "{'z': 2, 'a': ['x', {'k': 'v'}], 'm': None}");
}

TEST(YamlLoad, ScalarKeysTakeTheirJsonText) {
    // Keys become strings after typing: `~` turns into 'null' and `.inf` into 'Infinity', while
    // the date keeps its form. A list has no such key text, so it is refused.
    Value v = yaml::load("1: a\ntrue: b\n~: c\n1.5: d\n2021-01-01: e\n.inf: f\n'x': g\n");
    EXPECT_EQ(str(v), "{'1': 'a', 'true': 'b', 'null': 'c', '1.5': 'd', '2021-01-01': 'e', 'Infinity': 'f', 'x': 'g'}");
    EXPECT_THROW(yaml::load("? [a]\n: 1\n"), runtime::ValueError);
}

TEST(YamlLoad, AliasesShareTheAnchoredObject) {
    Value v = yaml::load("a: &x [1, 2]\nb: *x\nc: &s text\nd: *s\n");
    EXPECT_TRUE(v.at("a").same_object(v.at("b")));
    EXPECT_EQ(v.at("d"), Value("text"));
    // An alias needs an anchor defined earlier, and one anchor name may not be defined twice.
    for (const char* bad : {"a: *nope\n", "a: &x 1\nb: &x 2\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(yaml::load(bad), runtime::ValueError);
    }
}

TEST(YamlLoad, MergeKeys) {
    struct Case {
        const char* doc;
        const char* merged;  // str of the value under z
    };
    // Merged keys come first and the mapping's own keys override them, wherever `<<` stands: in
    // the first case `a` ends as 9. In a list the earlier mapping wins, yet the later one is laid
    // down first: y gives b and k, then x adds a and sets k to 'x'. Of two `<<` keys the later
    // wins, so `a` is 5. A quoted '<<' is an ordinary key.
    for (const auto& [doc, merged] : std::vector<Case>{
             {"b: &b {a: 1, b: 2}\nz:\n  c: 3\n  <<: *b\n  a: 9\n", "{'a': 9, 'b': 2, 'c': 3}"},
             {"x: &x {a: 1, k: x}\ny: &y {b: 2, k: y}\nz:\n  <<: [*x, *y]\n  c: 3\n",
              "{'b': 2, 'k': 'x', 'a': 1, 'c': 3}"},
             {"z:\n  <<: {a: 1}\n  <<: {b: 2, a: 5}\n", "{'a': 5, 'b': 2}"},
             {"z:\n  !!merge <<: {a: 1}\n", "{'a': 1}"},
             {"z:\n  '<<': {a: 1}\n", "{'<<': {'a': 1}}"}}) {
        SCOPED_TRACE(doc);
        EXPECT_EQ(str(yaml::load(doc).at("z")), merged);
    }
    // A merge value must be a mapping or a list of mappings.
    for (const char* bad : {"z:\n  <<: 5\n", "z:\n  <<: [[1]]\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(yaml::load(bad), runtime::ValueError);
    }
}

TEST(YamlLoad, DocumentsAndSyntax) {
    EXPECT_TRUE(yaml::load("").is_null());
    EXPECT_TRUE(yaml::load("# only a comment\n").is_null());
    EXPECT_EQ(yaml::load("--- 5\n...\n"), Value(5));
    // In turn: two documents, an unclosed list, a nested mapping on one line, a tab as indent and
    // a byte that is not UTF-8.
    for (const char* bad : {"--- 1\n--- 2\n", "a: [1\n", "a: b: c\n", "\t- x\n", "a: \"\xff\"\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(yaml::load(bad), runtime::ValueError);
    }
}

TEST(YamlLoad, HostileDocumentsEndInAnOrdinaryError) {
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // `a` holds ten texts and each of the nine later letters ten aliases to the one before, so `j`
    // would stand for 10^10 texts.
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string prev(1, static_cast<char>(c - 1));
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
        bomb += "]\n";
    }
    // Few nodes but long texts: a million copies of 250 bytes, a quarter of a GB once written.
    std::string text_bomb = "a: &a " + std::string(250, 'x') + "\n";
    for (char c = 'b'; c <= 'g'; ++c) {
        std::string prev(1, static_cast<char>(c - 1));
        text_bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) text_bomb += (i ? ", *" : "*") + prev;
        text_bomb += "]\n";
    }
    // Besides the two bombs come containers that hold themselves, 100,000 unclosed brackets or
    // braces, and a tag asking for a Python object.
    for (const std::string& doc : {std::string("&a [*a]"), std::string("&a {k: *a}"), bomb, text_bomb,
                                   std::string(100000, '['), std::string(100000, '{'),
                                   std::string("!!python/object:os.system [ls]")}) {
        SCOPED_TRACE(doc.substr(0, 40));
        EXPECT_THROW(yaml::load(doc), runtime::ValueError);
    }
    // Aliases that expand to a few MB still load.
    Value shared = yaml::load(text_bomb.substr(0, text_bomb.find("\ne:") + 1));
    EXPECT_EQ(shared.at("d").as_list().size(), 10u);
    // Nesting below the limit loads.
    Value deep = yaml::load(std::string(999, '[') + std::string(999, ']'));
    EXPECT_TRUE(deep.is_list());
}

TEST(YamlLoad, LoadFileChecksUtf8AndReportsMissingFiles) {
    // The process id keeps test runs in parallel from sharing a directory.
    auto dir = std::filesystem::temp_directory_path() / ("yaml_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, std::string_view data) {
        // The temporary stream closes at the end of this statement, so the data is on file before
        // the path is returned. Binary mode keeps the bytes as given.
        std::ofstream(dir / name, std::ios::binary) << data;
        return (dir / name).string();
    };
    EXPECT_EQ(yaml::load_file(write("ok.yaml", "report:\n  name: é\n")).at("report").at("name"), Value("é"));
    // The bytes are Latin-1 for "été", which is not valid UTF-8; load_file reports them as
    // DecodeError.
    EXPECT_THROW(yaml::load_file(write("bad.yaml", "a: \xe9t\xe9\n")), runtime::DecodeError);
    EXPECT_TRUE(yaml::load_file(write("empty.yaml", "")).is_null());
    EXPECT_THROW(yaml::load_file((dir / "missing.yaml").string()), runtime::FileNotFoundError);
    std::filesystem::remove_all(dir);
}
