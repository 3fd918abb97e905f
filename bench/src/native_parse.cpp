// The native reader's whole parse (load, build, index) of a generated report, and the bare
// parses it is measured against.
//
//   bench-native_parse generate DIR json|yaml SECTIONS   writes DIR/results.<form> (+ task logs)
//   bench-native_parse parse DIR                          our whole parse
//   bench-native_parse json FILE                          boost::json::parse of the file
//   bench-native_parse yaml FILE                          libyaml's event scan of the file
//   bench-native_parse dom FILE                           the boost::json DOM of the file, streamed
//                                                         in so that only the DOM is resident
//
// The measuring modes print "<wall seconds> <peak RSS KiB>". Each runs in a process of its own
// so that its peak RSS is its own; bench/native_parse drives them side by side.
#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "measure.hpp"
#include "support/dir_archive.hpp"
#include "support/native_report.hpp"
#include "support/run_loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
    std::fprintf(stderr,
                 "usage: bench-native_parse generate DIR json|yaml SECTIONS\n"
                 "       bench-native_parse parse DIR\n"
                 "       bench-native_parse json|yaml|dom FILE\n");
    return 2;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int report(double seconds) {
    std::printf("%.4f %ld\n", seconds, bench::peak_rss_kb());
    return 0;
}

// Calls `take(bytes, n)` for each piece of the file, in order.
template <class Take>
void read_pieces(const std::string& path, Take take) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::vector<char> buffer(size_t{1} << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("cannot read " + path);
        }
        if (n == 0) break;
        take(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
}

std::string read_whole(const std::string& path) {
    std::string text;
    read_pieces(path, [&](const char* p, size_t n) { text.append(p, n); });
    return text;
}

int generate(const std::string& dir, const std::string& form, long sections) {
    // Ten scripts of test cases with four steps each: a section record per node.
    constexpr int kScripts = 10;
    constexpr int kSteps = 4;
    support::NativeReportSpec spec;
    spec.scripts = kScripts;
    spec.sections = static_cast<int>(sections / kScripts / (1 + kSteps));
    spec.steps = kSteps;
    spec.with_logs = true;
    support::write_native_report(dir, spec, form == "yaml" ? support::ReportForm::Yaml : support::ReportForm::Json);
    return 0;
}

int parse(const std::string& dir) {
    korvex::test::DirArchive archive(dir);
    auto reader = std::make_shared<korvex::log::commands::parser::YamlResultParser>(archive);
    auto start = Clock::now();
    support::run_loop(reader->parse());
    double seconds = since(start);
    if (!reader->sections_dict || reader->sections_dict->size() == 0) {
        std::fprintf(stderr, "parse produced no sections\n");
        return 1;
    }
    return report(seconds);
}

// Reading the file counts, as it does in our parse.
int bare_json(const std::string& path) {
    auto start = Clock::now();
    std::string text = read_whole(path);
    boost::json::value document = boost::json::parse(text);
    double seconds = since(start);
    if (!document.is_object()) return 1;
    return report(seconds);
}

int bare_yaml(const std::string& path) {
    auto start = Clock::now();
    std::string text = read_whole(path);
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return 1;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    bool ok = true;
    for (bool end = false; ok && !end;) {
        yaml_event_t event;
        ok = yaml_parser_parse(&parser, &event) != 0;
        if (!ok) break;
        end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    double seconds = since(start);
    if (!ok) {
        std::fprintf(stderr, "libyaml failed on %s\n", path.c_str());
        return 1;
    }
    return report(seconds);
}

int bare_dom(const std::string& path) {
    auto start = Clock::now();
    boost::json::stream_parser parser;
    read_pieces(path, [&](const char* p, size_t n) { parser.write(p, n); });
    parser.finish();
    boost::json::value document = parser.release();
    double seconds = since(start);
    if (!document.is_object()) return 1;
    return report(seconds);
}

}  // namespace

int main(int argc, char** argv) {
    bench::heap_as_the_viewer(argv);  // the bare parsers too
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 5) return generate(argv[2], argv[3], std::atol(argv[4]));
    if (argc != 3) return usage();
    if (mode == "parse") return parse(argv[2]);
    if (mode == "json") return bare_json(argv[2]);
    if (mode == "yaml") return bare_yaml(argv[2]);
    if (mode == "dom") return bare_dom(argv[2]);
    return usage();
}
