#pragma once
// Runs one coroutine to completion on the process's event loop and returns its result (or
// rethrows its exception), the way the viewer's loop would run it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/aio/aio.hpp"

namespace support {

template <class T>
T run_loop(runtime::aio::Task<T> task) {
    auto& loop = runtime::aio::loop();
    loop.restart();
    auto future = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
    loop.run();
    return future.get();
}

}  // namespace support
