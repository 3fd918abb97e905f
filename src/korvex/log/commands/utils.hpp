#pragma once
// Query helpers of the web service's handlers: paging a reader by the request's `offset` and
// `limit`, and reading an on/off parameter.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"
#include "runtime/web/request.hpp"

namespace korvex::log::commands::utils {

// A page reader awaited with (offset, limit); gives a page mapping.
using PageReader = std::function<runtime::aio::Task<runtime::Value>(int64_t offset, int64_t limit)>;

// The page size when neither the request nor the caller gives one.
inline constexpr int64_t kDefaultPageSize = 10;

// Reads `offset` (default 0) and `limit` (default `default_limit`, else kDefaultPageSize) from the
// request's query as the runtime's int() reads text (ValueError otherwise), awaits the reader
// with them and returns its page unchanged. The reader's failures reach the caller.
runtime::aio::Task<runtime::Value> paginate(runtime::web::Request request, PageReader reader,
                                            std::optional<int64_t> default_limit = std::nullopt);

// True for "1", "true", "yes", "on", "y", "t" in any letter case; absent or anything else false.
bool is_true(const std::optional<std::string>& value);

// The runtime's int() of a query text (ValueError with the runtime's message otherwise); a
// whole number past the 64-bit range saturates to INT64_MAX (INT64_MIN when negative).
int64_t query_int(const std::string& text);

}  // namespace korvex::log::commands::utils
