#pragma once
// Test doubles for the logging runtime: an in-memory stream, a handler that keeps every
// record's formatted text (and the lines one logger wrote during some work), a handler whose emit
// fails, and a guard that swaps the process's
// standard error stream for an in-memory one.
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/logging/handler.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/logging/stream.hpp"

namespace support {

class StringStream : public runtime::logging::Stream {
public:
    explicit StringStream(std::string name = "<memory>") : name_(std::move(name)) {}
    void write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_ += text;
    }
    void close() override { closed_ = true; }
    bool closed() const override { return closed_; }
    std::string name() const override { return name_; }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::string name_;
    bool closed_ = false;
};

class CapturingHandler : public runtime::logging::Handler {
public:
    using Handler::Handler;
    void emit(runtime::logging::LogRecord& record) override { lines_.push_back(format(record)); }
    // Safe while other threads log: taken under the handler's lock.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex());
        return lines_;
    }

private:
    std::vector<std::string> lines_;
};

class FailingHandler : public runtime::logging::Handler {
public:
    void emit(runtime::logging::LogRecord&) override { throw std::runtime_error("emit failed"); }
};

// The lines holding `part` that the logger `name` wrote while `work` ran.
inline std::vector<std::string> logged_lines(const std::string& name, const std::function<void()>& work,
                                             const std::string& part) {
    auto handler = std::make_shared<CapturingHandler>();
    auto& log = runtime::logging::get_logger(name);
    log.add_handler(handler);
    work();
    log.remove_handler(handler.get());
    std::vector<std::string> lines;
    for (const auto& line : handler->lines()) {
        if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Replaces the standard error stream for the guard's lifetime.
class StderrCapture {
public:
    StderrCapture() : stream_(std::make_shared<StringStream>("<stderr>")) {
        runtime::logging::set_stderr_stream(stream_);
    }
    ~StderrCapture() { runtime::logging::set_stderr_stream(nullptr); }
    std::string text() const { return stream_->text(); }

private:
    std::shared_ptr<StringStream> stream_;
};

}  // namespace support
