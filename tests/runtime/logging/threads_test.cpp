/*
 * Puts logging under real concurrency: eight threads write through one handler while another
 * changes the logger's handlers and adds child loggers, a handler lock is taken shared and
 * exclusively, and a process forks while a thread is writing. Open-ended loops are ended by an
 * atomic flag. Faults show as missing lines, as overlapping lock holders, or as a child process
 * that does not exit normally.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "runtime/logging/config.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"

namespace logging = runtime::logging;

TEST(LoggingThreads, EightThreadsLogWhileConfigurationChanges) {
    auto& logger = logging::get_logger("threads.many");
    logger.set_propagate(false);
    logger.set_level(logging::DEBUG);
    auto stream = std::make_shared<support::StringStream>();
    auto handler = std::make_shared<logging::StreamHandler>(stream);
    handler->set_formatter(std::make_shared<logging::Formatter>("%(threadName)s|%(message)s"));
    logger.add_handler(handler);
    constexpr int kThreads = 8, kRecords = 2000;
    std::atomic<bool> done{false};
    std::thread reconfigure([&] {
        // A handler without output: it changes the handler list all the time but adds nothing to
        // the text that is counted.
        auto extra = std::make_shared<logging::NullHandler>();
        while (!done) {
            logger.add_handler(extra);
            logger.remove_handler(extra.get());
            // At most 50 different names, so the tree grows at first and later calls find loggers
            // that exist.
            logging::get_logger("threads.many.child" + std::to_string(std::rand() % 50));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The name goes into every line, which keeps "w0|r5" and "w1|r5" apart.
            logging::set_current_thread_name("w" + std::to_string(t));
            for (int i = 0; i < kRecords; ++i) logger.info("r" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    done = true;
    reconfigure.join();
    std::set<std::string> lines;
    std::string text = stream->text();
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.insert(text.substr(start, nl - start));
    // Each pair of thread name and number occurs once, so 8 * 2000 = 16000 distinct lines are due,
    // and a lost line makes the set smaller.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
    EXPECT_TRUE(lines.count("w7|r1999"));
}

TEST(HandlerLockThreads, SharersAreCappedAndAnExclusiveTakerWaitsForThem) {
    logging::HandlerLock lock;
    std::atomic<int> inside{0}, most{0}, exclusive_saw{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> sharers;
    for (int t = 0; t < 6; ++t)
        sharers.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                lock.lock_shared();
                // fetch_add returns the count before this thread, so one is added to include it.
                int now = inside.fetch_add(1) + 1;
                // Raises most to now unless a higher value is already there. With now 3 and seen 2
                // it stores 3; if another thread stored 4 first, the exchange fails, loads 4 into
                // seen, and the loop ends.
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                // Gives up the processor while holding the lock, so that other threads get a
                // chance to overlap with this one.
                std::this_thread::yield();
                inside.fetch_sub(1);
                lock.unlock_shared();
            }
        });
    // Two exclusive takers, so they also wait for each other.
    std::atomic<int> exclusive_inside{0};
    std::vector<std::thread> exclusive;
    for (int t = 0; t < 2; ++t)
        exclusive.emplace_back([&] {
            while (!done) {
                std::lock_guard outer(lock);
                std::lock_guard inner(lock);  // re-entrant
                // Adds the sharers inside and the exclusive holders counted before this one. Both
                // are 0 when the lock works; a single overlap leaves the sum above 0 for good.
                exclusive_saw.fetch_add(inside.load() + exclusive_inside.fetch_add(1));
                exclusive_inside.fetch_sub(1);
            }
        });
    for (auto& t : sharers) t.join();
    done = true;
    for (auto& t : exclusive) t.join();
    EXPECT_LE(most.load(), static_cast<int>(logging::HandlerLock::kSharers));
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(exclusive_saw.load(), 0);
    // Held exclusively, it is taken by no other thread, shared or not.
    lock.lock();
    // Tried from another thread because the lock is re-entrant: its owner could take it again.
    std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
    other.join();
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(LoggingFork, ChildCanLogWhileAnotherThreadWasWriting) {
    auto& logger = logging::get_logger("fork.busy");
    logger.set_propagate(false);
    // The writer thread is inside the handler's lock most of the time a fork happens.
    auto handler = std::make_shared<logging::StreamHandler>(std::make_shared<support::StringStream>());
    logger.add_handler(handler);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) logger.warning("parent");
    });
    for (int round = 0; round < 20; ++round) {
        // The child has only the thread that called fork. A lock the writer held at that moment
        // would have no thread left to release it there, so the child must still be able to take
        // it.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it neither goes on with the loop nor runs the test
        // program's normal exit steps.
        if (pid == 0) {
            ::alarm(5);  // a deadlocked child dies instead of hanging the test
            logger.warning("child");
            handler->acquire();
            handler->release();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by the alarm has not exited normally, so WIFEXITED is false and the round
        // fails.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    stop = true;
    writer.join();
    logger.remove_handler(handler.get());
}
