// A result read again and again holds about the memory of one: what each parse let go (the result
// it replaced, its own work, built on workers in their own heaps) goes back to the system.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "runtime/memory/release.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/xunit_report.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::Archive;
using support::run_loop;

// Sanitizers keep freed memory for themselves (in quarantine, in shadow memory).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The process's resident memory in MB, when /proc tells it.
std::optional<double> resident_mb() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return std::nullopt;
    long size = 0, resident = 0;
    const bool read = std::fscanf(statm, "%ld %ld", &size, &resident) == 2;
    std::fclose(statm);
    if (!read) return std::nullopt;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

TEST(ArchiveMemory, AResultParsedTwentyTimesHoldsAboutTheMemoryOfOne) {
    if (kSanitized) GTEST_SKIP() << "sanitizers keep freed memory";
    if (!resident_mb()) GTEST_SKIP() << "no /proc/self/statm";
    korvex::log::commands::parser::init();
    support::TempDir tmp;
    const fs::path report = tmp / "xunit.xml";
    ASSERT_TRUE(support::write_xunit_report(report, 50'000, 200));
    const fs::path zip = tmp / "xunit.zip";
    support::ZipBuilder().file("xunit.xml", support::read_file(report)).write(zip.string());
    fs::remove(report);

    Archive archive(zip);
    ASSERT_TRUE(run_loop(archive.parse_archive()));
    const fs::path output = archive.own_dir() / "xunit-output.log";
    ASSERT_TRUE(fs::exists(output));
    run_loop(runtime::memory::released());
    const double after_one = *resident_mb();
    // As a clean-up of the temporary directory and a section log read do it: the output log
    // removed is written again by a parse of the results file, on the workers.
    for (int parse = 2; parse <= 20; ++parse) {
        fs::remove(output);
        ASSERT_TRUE(run_loop(archive.file_inside(archive.own_dir(), output.string()))) << "parse " << parse;
        ASSERT_TRUE(fs::exists(output)) << "parse " << parse;
    }
    run_loop(runtime::memory::released());
    const double after_twenty = *resident_mb();
    // Kept, each parse's heap stays resident: about one result per worker, five to six times the
    // memory of one after twenty parses. Given back, what stays is what the heaps cannot give
    // back between the blocks still in use, which differs from run to run (1.6 to 2.2 times that
    // of one parse seen here); the goal itself is bench/reparse_memory's.
    EXPECT_LE(after_twenty, 3 * after_one) << "resident: " << after_one << " MB after one parse, " << after_twenty
                                           << " MB after twenty";
}

}  // namespace
