/*
 * Lets eight threads log through one shared task-log handler while one of them keeps moving it to
 * another file, then reads the files back to show that no line was lost, duplicated or mixed into
 * another record. Threads are joined and the handler closed before reading starts. Sequence
 * numbers are checked across all the files together, while the state that follows a multi-line
 * record starts afresh for each file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <set>
#include <thread>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace brellum = korvex::log::brellum;
namespace logging = runtime::logging;

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads the leading digits and stops at the first other character. With no digits, or a number too
// large for the type, the result stays -1.
int64_t number(std::string_view s) {
    int64_t v = -1;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

}  // namespace

TEST(BrellumThreads, EightThreadsWithFileSwitches) {
    constexpr int kThreads = 8, kRecords = 20000, kFiles = 4;
    support::TempDir tmp;
    auto handler = std::make_shared<brellum::TaskLogHandler>(tmp / "TaskLog.0");
    auto& logger = logging::get_logger("korvex.threads.tasklog");
    logger.set_propagate(false);
    logger.set_level(logging::DEBUG);
    logger.add_handler(handler);

    std::atomic<int> switches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                if (i % 10 == 0) logger.info("t" + std::to_string(t) + " multi\nsecond\nthird");
                else logger.info("t" + std::to_string(t) + " r" + std::to_string(i));
                // Thread 0 switches at i = 0, 2000, up to 18000, ten times in all, giving the file
                // numbers 1, 2, 3, 0, 1, 2, 3, 0, 1, 2. Files are thus returned to, and the final
                // line count holds only if reopening one keeps what it already has.
                if (t == 0 && i % 2000 == 0) {
                    handler->changeFile(tmp / ("TaskLog." + std::to_string(++switches % kFiles)));
                }
            }
        });
    for (auto& th : threads) th.join();
    handler->close();
    logger.remove_handler(handler.get());

    std::set<int64_t> seen;
    size_t lines = 0;
    for (int f = 0; f < kFiles; ++f) {
        std::ifstream in(tmp / ("TaskLog." + std::to_string(f)));
        std::string line;
        // The sequence number of the multi-line record being read, or -1 between records. It must
        // be -1 again at the end of the file, so a record may not be split across a switch.
        int64_t open_parent = -1;
        int expected_part = 1;
        while (std::getline(in, line)) {
            ++lines;
            // seqnum: host: time: %APP-SEV-MSG: %[tags]: message
            std::vector<std::string_view> fields;
            std::string_view rest = line;
            for (int k = 0; k < 4; ++k) {
                auto sep = rest.find(": ");
                ASSERT_NE(sep, std::string_view::npos) << line;
                fields.push_back(rest.substr(0, sep));
                rest.remove_prefix(sep + 2);
            }
            ASSERT_TRUE(all_digits(fields[0])) << line;
            ASSERT_EQ(fields[2].size(), 19u) << line;
            ASSERT_EQ(fields[2][10], 'T') << line;
            ASSERT_EQ(fields[3], "%THREADS-6-INFO") << line;
            ASSERT_TRUE(rest.starts_with("%[pid=")) << line;
            auto tags_end = rest.find("]: ");
            ASSERT_NE(tags_end, std::string_view::npos) << line;
            std::string_view tags = rest.substr(0, tags_end + 1);
            ASSERT_NE(tags.find("[tid="), std::string_view::npos) << line;
            ASSERT_TRUE(seen.insert(number(fields[0])).second) << "duplicate " << line;
            auto part = tags.find("[part=");
            if (part == std::string_view::npos) {
                // A single-line record may not appear between the parts of a multi-line one.
                ASSERT_EQ(open_parent, -1) << "parts interrupted before " << line;
                continue;
            }
            // Skips the six characters of "[part=". From "41.2/3]" the parent is 41 and the index
            // 2; one digit is enough because these records have three parts.
            std::string_view p = tags.substr(part + 6);  // "{seq}.{i}/3]"
            int64_t parent = number(p.substr(0, p.find('.')));
            int index = static_cast<int>(number(p.substr(p.find('.') + 1, 1)));
            if (index == 1) {
                ASSERT_EQ(open_parent, -1) << line;
                // The first part carries the parent's number as its own; the later parts have
                // numbers of their own, since the set above refuses repeats.
                ASSERT_EQ(parent, number(fields[0])) << line;
                open_parent = parent;
                expected_part = 1;
            }
            ASSERT_EQ(parent, open_parent) << line;
            ASSERT_EQ(index, expected_part++) << line;
            if (index == 3) open_parent = -1;
        }
        EXPECT_EQ(open_parent, -1);
    }
    // Each multi-line record wrote three lines.
    const size_t multi = kThreads * (kRecords / 10);
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords) - multi + 3 * multi);
}
