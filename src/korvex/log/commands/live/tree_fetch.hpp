#pragma once
// The job's test-suite tree for the live view: fetched from the reporter and converted into live
// section records. One fetch at a time: requests that arrive while one runs share its answer.
//
// The fetch blocks on the reporter's socket, so it runs on a thread of its own, never on the
// shared I/O pool (a reporter that does not answer holds that one thread until the timeout). It
// owns what it uses (the socket path, the converter, by shared pointer): a fetch still running
// when the live view is destroyed touches nothing of it.
//
// Loop thread only. Errors of the fetch and the conversion reach every caller that shared it.
#include <chrono>
#include <memory>
#include <string>

#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"

namespace korvex::log::commands {

namespace parser::live {
class SectionHandler;
}

class TreeFetch {
public:
    TreeFetch(std::string socketpath, std::shared_ptr<parser::live::SectionHandler> converter,
              std::chrono::milliseconds timeout);
    // The flat list of live records of the whole job so far.
    runtime::aio::Task<runtime::Value> run();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace korvex::log::commands
