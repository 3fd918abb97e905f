// The native reader's whole parse (load, build, index) of a generated report.
//
//   bench-native_parse generate DIR json|yaml SECTIONS   writes DIR/results.<form> (+ task logs)
//   bench-native_parse parse DIR                          prints "<seconds> <peak RSS KiB>"
//
// Each parse runs in a process of its own so that its peak RSS is its own; bench/native_parse
// drives both modes and the anchor.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "support/dir_archive.hpp"
#include "support/native_report.hpp"
#include "support/run_loop.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: bench-native_parse generate DIR json|yaml SECTIONS\n"
                 "       bench-native_parse parse DIR\n");
    return 2;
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
    auto start = std::chrono::steady_clock::now();
    support::run_loop(reader->parse());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!reader->sections_dict || reader->sections_dict->size() == 0) {
        std::fprintf(stderr, "parse produced no sections\n");
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.4f %ld %zu\n", seconds, usage.ru_maxrss, reader->sections_dict->size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 5) return generate(argv[2], argv[3], std::atol(argv[4]));
    if (mode == "parse" && argc == 3) return parse(argv[2]);
    return usage();
}
