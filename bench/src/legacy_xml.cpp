// Legacy XML report reading: generates a ResultsDetails.xml of many sections with steps, and runs
// the legacy reader's whole parse over it (tree load, records, base parse), printing CPU time and
// peak RSS. Driven by bench/legacy_xml, which runs Python's ElementTree over the same file beside it.
//
//   bench-legacy_xml generate DIR SECTIONS STEPS   writes DIR/ResultsDetails.xml
//   bench-legacy_xml parse DIR                     prints "<CPU seconds> <peak RSS in KiB> <sections>"
//   bench-legacy_xml load DIR                      the tree load alone: "<CPU s> <RSS KiB> <children>"
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/legacy_xml/xml_reader.hpp"
#include "runtime/text/format.hpp"

namespace {

using korvex::log::commands::ArchiveBase;
using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserOptions;
using runtime::text::format;

// Runs one mode per process, so the peak memory printed belongs to that mode's work. generate
// streams the report to disk in scripts of kSectionsPerScript testcases, with a log offset that
// write_step advances and timestamps that times derives from an index, so equal arguments give
// equal bytes. parse drives the reader's coroutine on the runtime loop, while load builds the tree
// without a loop. Both need a directory where generate has already run. The archive here is only a
// directory for the reader: its extraction does nothing and its own parse yields null.
class BenchArchive : public ArchiveBase {
public:
    explicit BenchArchive(std::string directory) { dir = std::move(directory); }
    runtime::aio::Task<void> extract_archive() override { co_return; }
    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse_archive(bool, ParserOptions) override {
        co_return nullptr;
    }
};

// Sets both where a new testscript starts and which task log a step names, since generate and
// write_step each divide by it.
constexpr int kSectionsPerScript = 1000;

// Derives all fields from n with modulo, keeping clock minutes and seconds within 10 to 59 so that
// they need no zero padding. For n = 125 the start is 10:12:35, the stop 10:12:40 and the runtime
// 00:00:10.
std::string times(int n) {
    return format("<starttime>2024-03-01 10:{}:{}</starttime><stoptime>2024-03-01 10:{}:{}</stoptime>"
                  "<runtime>00:00:{}</runtime>",
                  10 + n / 60 % 50, 10 + n % 50, 10 + n / 60 % 50, 11 + n % 48, 1 + n % 58);
}

// Takes the offset by reference and moves it on, so consecutive steps claim adjacent 512-byte
// ranges of the same task log. The task number is worked out again from the section and must agree
// with generate's: section 2500 gives 2500 / 1000 + 1 = Task-3.
void write_step(std::ofstream& out, int section, int k, int64_t& offset) {
    out << format("<step><id>{}.{}</id><name>show interface Gi1/0/{} counters</name>{}<result>PASSED</result>"
                  "<logfile begin=\"{}\" size=\"512\">TaskLog.Task-{}</logfile>"
                  "<xref><file>/ws/tests/l2/interfaces.py</file><line>{}</line></xref></step>\n",
                  section, k + 1, k, times(section + k), offset, section / kSectionsPerScript + 1, 100 + k * 7);
    offset += 512;
}

int generate(const std::string& dir, int sections, int steps) {
    std::ofstream out(dir + "/ResultsDetails.xml", std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<results xmlns=\"urn:korvex:dorvik:results\">\n<testsuite>\n"
           "<initinfo><name>nightly-l2</name><jobid>job-20240301-0042</jobid><submitter>ana</submitter>"
           "<user>lab</user><testbed>tb-7</testbed><host>lab-host-3</host><tovk><path>/tovk/2024.03</path></tovk>"
           "</initinfo>\n"
        << times(0) << "\n<jobexecution>\n";
    int failed = 0;
    // Splits the sections into scripts, the last one possibly short: 2500 sections give scripts of
    // 1000, 1000 and 500. A count of zero or less skips the loop and still leaves a complete
    // document.
    for (int first = 0; first < sections; first += kSectionsPerScript) {
        const int task = first / kSectionsPerScript + 1;
        out << format("<testscript><initinfo><taskid>Task-{}</taskid><script><name>interfaces_{}.py</name>"
                      "<path>/ws/tests/l2</path></script><logfile>TaskLog.Task-{}</logfile>"
                      "<description>Interface counters, part {}</description></initinfo>{}\n",
                      task, task, task, task, times(task));
        int script_failed = 0;
        // Starts again at zero for each script, because each one names a log of its own.
        int64_t offset = 0;
        const int last = std::min(sections, first + kSectionsPerScript);
        for (int s = first; s < last; ++s) {
            // Fails sections 0, 97, 194 and so on, so a first script of 1000 sections has 11
            // failures.
            const bool fail = s % 97 == 0;
            script_failed += fail;
            // The testcase's log range is written before its steps advance the offset. Its size of
            // 512 * steps therefore covers exactly the ranges the steps then claim.
            out << format("<testcase><initinfo><name>Interface check {}</name><id name=\"tc-{}\"/>"
                          "<description>Counters of port {}</description>"
                          "<logfile begin=\"{}\" size=\"{}\">TaskLog.Task-{}</logfile>"
                          "<xref><file>/ws/tests/l2/interfaces.py</file><line>{}</line></xref>\n",
                          s, s, s % 48, offset, 512 * steps, task, 90 + s % 500);
            // Steps go inside the testcase's initinfo element, which is closed only after this
            // loop.
            for (int k = 0; k < steps; ++k) write_step(out, s, k, offset);
            out << format("</initinfo><result>{}</result>{}</testcase>\n", fail ? "FAILED" : "PASSED", times(s));
        }
        failed += script_failed;
        out << format("<summary><pass>{}</pass><fail>{}</fail><skip>0</skip><total>{}</total></summary>"
                      "</testscript>\n",
                      last - first - script_failed, script_failed, last - first);
    }
    // The divisor is at least 1, so a report without sections gets a success rate of 0 instead of
    // a division by zero.
    out << "</jobexecution>\n"
        << format("<summary><pass>{}</pass><fail>{}</fail><skip>0</skip><total>{}</total>"
                  "<success_rate>{}</success_rate></summary>\n",
                  sections - failed, failed, sections, 100.0 * (sections - failed) / std::max(1, sections))
        << "</testsuite>\n</results>\n";
    // If the file could not be opened, for example because the directory does not exist, the
    // stream is already failed, the writes above did nothing and this returns 1.
    return out ? 0 : 1;
}

// Counts the CPU time of all threads of the process, so time spent waiting for the disk is left
// out.
double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int parse(const std::string& dir) {
    BenchArchive archive(dir);
    auto reader = std::make_shared<korvex::log::commands::parser::DorvikXMLResultParser>(archive);
    const double start = cpu_seconds();
    auto& loop = runtime::aio::loop();
    // Only schedules the coroutine. The loop has to run before the future is asked for its value,
    // or get() would block this thread for good.
    auto future = boost::asio::co_spawn(loop, reader->parse(), boost::asio::use_future);
    loop.run();
    // Rethrows whatever exception ended the parse, so a failed parse prints no figures.
    auto result = future.get();
    // Taken while the result is still alive, so freeing the records is not part of the time.
    const double seconds = cpu_seconds() - start;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld %zu\n", seconds, usage.ru_maxrss, result->sections_dict->size());
    return 0;
}

// The tree load alone: "<CPU seconds> <peak RSS in KiB> <root's child elements>".
int load(const std::string& dir) {
    const double start = cpu_seconds();
    auto tree = korvex::log::commands::parser::legacy_xml::load_report_tree(dir + "/ResultsDetails.xml");
    const double seconds = cpu_seconds() - start;
    size_t children = 0;
    // Counts after the clock has stopped, and adds only the nodes that convert to true.
    for (auto child : tree.root().children()) children += static_cast<bool>(child);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld %zu\n", seconds, usage.ru_maxrss, children);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // atoi turns text that is not a number into 0, which here means an empty report rather than a
    // usage error.
    if (mode == "generate" && argc == 5) return generate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "parse" && argc == 3) return parse(argv[2]);
    if (mode == "load" && argc == 3) return load(argv[2]);
    std::fprintf(stderr, "usage: %s generate DIR SECTIONS STEPS | parse DIR\n", argv[0]);
    return 2;
}
