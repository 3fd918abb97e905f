// The parse's own path: the event reading on this thread, each suite converted on a thread of
// its own as soon as it ends, so reading and converting overlap.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/xunit/xunit_output_log.hpp"
#include "korvex/log/commands/parser/xunit/xunit_reader.hpp"

namespace korvex::log::commands::parser {

using runtime::Map;
using runtime::Value;

namespace {

// Suites read and not yet converted. The reader waits while many test cases are queued, so a
// slow conversion does not let the records of the whole file pile up.
class SuiteQueue {
public:
    static constexpr size_t kMaxQueuedCases = 32 * 1024;

    void push(XunitReader::SuitePair&& pair) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return stopped_ || queued_cases_ < kMaxQueuedCases; });
        if (stopped_) return;  // the conversion failed: nothing more is wanted
        queued_cases_ += pair.first.records().size();
        suites_.push_back(std::move(pair));
        ready_.notify_one();
    }
    // False once the reading has ended and every suite was taken.
    bool pop(XunitReader::SuitePair& pair) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return ended_ || !suites_.empty(); });
        if (suites_.empty()) return false;
        pair = std::move(suites_.front());
        suites_.pop_front();
        queued_cases_ -= pair.first.records().size();
        room_.notify_one();
        return true;
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        ready_.notify_one();
    }
    // The converting side gives up: what is queued is dropped, later pushes return at once.
    void stop() {
        std::deque<XunitReader::SuitePair> dropped;
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(suites_);
        queued_cases_ = 0;
        room_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<XunitReader::SuitePair> suites_;
    size_t queued_cases_ = 0;
    bool ended_ = false;
    bool stopped_ = false;
};

}  // namespace

bool XunitReader::read_and_convert_events(const runtime::fs::FileAt& file) {
    const int64_t first_number = _sequence_number;
    Value scripts = Value::new_list();
    Counts counts;
    std::vector<TestSuite> suites;  // what the job's meta reads of each, records gone
    ScopedOutputLog log(output_log_path(), output_log_);
    bool converted = true;  // no conversion failed
    // Each suite's records are dropped once its sections are made, so their memory serves the next.
    auto convert = [&](SuitePair&& pair) {
        scripts.as_list().push_back(convert_script(pair));
        counts.add(pair.second);
        TestSuite& kept = suites.emplace_back();
        kept.timestamp = std::move(pair.first.timestamp);
        kept.properties = std::move(pair.first.properties);
    };

    SuiteQueue queue;
    std::thread converter;
    try {
        converter = std::thread([&] {
            try {
                SuitePair pair;
                while (queue.pop(pair)) convert(std::move(pair));
            } catch (const std::exception&) {
                converted = false;
                queue.stop();
            }
        });
    } catch (const std::system_error&) {
        // No thread: each suite is converted where it is read.
    }
    auto hand_over = [&](SuitePair&& pair) {
        if (converter.joinable())
            queue.push(std::move(pair));
        else
            convert(std::move(pair));
    };
    struct Join {
        SuiteQueue& queue;
        std::thread& thread;
        ~Join() {
            queue.end();
            if (thread.joinable()) thread.join();
        }
    } join{queue, converter};

    try {
        std::vector<std::string> warnings;
        std::optional<RootAttributes> root = read_events(file, hand_over, warnings);
        queue.end();
        if (converter.joinable()) converter.join();
        if (root && converted) {
            std::vector<const TestSuite*> kept;
            for (const TestSuite& suite : suites) kept.push_back(&suite);
            Value summary = summary_of(*root, counts);
            Value meta = meta_of(*root, kept, counts, "xunit", warnings);
            log.commit();
            Map& out = results.as_map();
            out.set("summary", std::move(summary));
            out.set("meta", std::move(meta));
            out.set("scripts", std::move(scripts));
            warn(warnings);
            return true;
        }
    } catch (const std::exception&) {
        // the other readings meet the same fault and raise it
    }
    _sequence_number = first_number;
    return false;
}

}  // namespace korvex::log::commands::parser
