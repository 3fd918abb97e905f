// Every loader of a whole results file refuses a file that is no regular one at once, as its own
// kind of error: a socket here stands for a FIFO or a device too (they open as
// FileAt::open_read opens, which held_dir_test tries on each).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/fs/held_dir.hpp"
#include "runtime/json/json.hpp"
#include "runtime/xml/events.hpp"
#include "runtime/xml/text_reader.hpp"
#include "runtime/xml/xml.hpp"
#include "runtime/yaml/yaml.hpp"
#include "support/unix_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

using runtime::fs::FileAt;

struct NoEvents : runtime::xml::ElementEvents {
    void start_element(std::string_view, std::string_view, const std::vector<runtime::xml::EventAttribute>&) override {}
    void end_element() override {}
    void text(std::string_view) override {}
};

TEST(WholeFileLoaders, ASocketIsNoResultsFile) {
    support::TempDir tmp;
    const std::string path = tmp / "results";
    const runtime::fs::UniqueFd bound = support::unix_socket_at(path);
    const auto held = runtime::fs::HeldDir::open(tmp.path(), /*follow_link=*/false);
    const std::pair<const char*, std::function<void(const FileAt&)>> loaders[] = {
        {"JSON", [](const FileAt& f) { runtime::json::load_file(f); }},
        {"YAML", [](const FileAt& f) { runtime::yaml::load_file(f); }},
        {"XML tree", [](const FileAt& f) { runtime::xml::load_file(f); }},
        {"XML reader", [](const FileAt& f) { runtime::xml::TextReader reader(f); }},
        {"XML events",
         [](const FileAt& f) {
             NoEvents events;
             runtime::xml::parse_events(f, events);
         }},
    };
    for (const auto& [kind, load] : loaders) {
        for (const FileAt& file : {FileAt(path), FileAt(held, "results")}) {
            SCOPED_TRACE(std::string(kind) + " of " + (file.dir() ? "a held name" : "a path"));
            EXPECT_THROW(load(file), runtime::NotRegularFileError);
        }
    }
}

}  // namespace
