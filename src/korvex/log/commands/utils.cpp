/*
 * Turns a handler's query parameters into typed values. paginate sends both paging texts through
 * query_int before it awaits the reader, so a text that is no number raises before any page is
 * read. A negative offset or limit reaches the reader as it is.
 */
#include "korvex/log/commands/utils.hpp"

#include "runtime/error.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string_view>

namespace korvex::log::commands::utils {

int64_t query_int(const std::string& text) {
    try {
        return runtime::to_int(runtime::Value(text));
    } catch (const runtime::ValueError&) {
        // A whole number past the 64-bit range stands for "as far as it goes": saturate, so a
        // window of 10**30 is a window to the end rather than a failure.
        size_t begin = text.find_first_not_of(" \t\n\r\f\v");
        size_t end = text.find_last_not_of(" \t\n\r\f\v");
        if (begin == std::string::npos) throw;
        std::string_view digits = std::string_view(text).substr(begin, end - begin + 1);
        const bool negative = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
        // Only plain digits saturate: "12x", "--5" or a lone "-" rethrows the caught error, which
        // keeps the runtime's own message.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) throw;
        return negative ? INT64_MIN : INT64_MAX;
    }
}

runtime::aio::Task<runtime::Value> paginate(runtime::web::Request request, PageReader reader,
                                            std::optional<int64_t> default_limit) {
    auto offset_text = request.query_param("offset");
    auto limit_text = request.query_param("limit");
    // A parameter that is present but empty goes to query_int and does not take the default.
    int64_t offset = offset_text ? query_int(*offset_text) : 0;
    int64_t limit = limit_text ? query_int(*limit_text) : default_limit.value_or(kDefaultPageSize);
    co_return co_await reader(offset, limit);
}

bool is_true(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string lower = *value;
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // from 0x80 can be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::array<std::string_view, 6> kTrue = {"1", "true", "yes", "on", "y", "t"};
    return std::find(kTrue.begin(), kTrue.end(), lower) != kTrue.end();
}

}  // namespace korvex::log::commands::utils
