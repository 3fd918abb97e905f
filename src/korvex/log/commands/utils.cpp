#include "korvex/log/commands/utils.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace korvex::log::commands::utils {

int64_t query_int(const std::string& text) { return runtime::to_int(runtime::Value(text)); }

runtime::aio::Task<runtime::Value> paginate(runtime::web::Request request, PageReader reader,
                                            std::optional<int64_t> default_limit) {
    auto offset_text = request.query_param("offset");
    auto limit_text = request.query_param("limit");
    int64_t offset = offset_text ? query_int(*offset_text) : 0;
    int64_t limit = limit_text ? query_int(*limit_text) : default_limit.value_or(kDefaultPageSize);
    co_return co_await reader(offset, limit);
}

bool is_true(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::array<std::string_view, 6> kTrue = {"1", "true", "yes", "on", "y", "t"};
    return std::find(kTrue.begin(), kTrue.end(), lower) != kTrue.end();
}

}  // namespace korvex::log::commands::utils
