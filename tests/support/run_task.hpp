#pragma once
// Runs one coroutine to its end on a private event loop and returns its result (or rethrows).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/aio/aio.hpp"

namespace support {

template <class T>
T run_task(runtime::aio::Task<T> task) {
    boost::asio::io_context ctx;
    auto result = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.run();
    return result.get();
}

}  // namespace support
