// SingleFlight implementation (included by aio.hpp).
#include <boost/asio/steady_timer.hpp>

namespace runtime::aio {

template <class T>
struct SingleFlight<T>::Flight {
    explicit Flight(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // used as an event: waiters wake when it is cancelled
    bool finished = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
};

template <class T>
template <class MakeTask>
Task<T> SingleFlight<T>::run(const std::string& key, MakeTask make) {
    if (auto it = flights_.find(key); it != flights_.end()) {
        auto flight = it->second;
        while (!flight->finished) co_await flight->done.async_wait(use_tuple);
        if (flight->error) std::rethrow_exception(flight->error);
        if constexpr (!std::is_void_v<T>) co_return *flight->result;
        else co_return;
    }
    auto flight = std::make_shared<Flight>(co_await asio::this_coro::executor);
    flights_.emplace(key, flight);
    try {
        if constexpr (std::is_void_v<T>) {
            co_await make();
        } else {
            flight->result.emplace(co_await make());
        }
    } catch (...) {
        flight->error = std::current_exception();
    }
    flight->finished = true;
    flight->done.cancel();
    if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
    if (flight->error) std::rethrow_exception(flight->error);
    if constexpr (!std::is_void_v<T>) co_return *flight->result;
}

}  // namespace runtime::aio
