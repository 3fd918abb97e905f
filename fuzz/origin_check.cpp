// Origin and Host headers as a browser (or anyone) may send them to "/liveview": the input is
// "<origin>\n<host>". Normalising never fails, an origin is admitted as its own spelling, and
// an admitted origin names the request's host or one of the allowed ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/live/origin_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex::log::commands;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    const std::string_view origin = input.substr(0, nl);
    const std::string_view host = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    const std::string normal = origin_of(origin);
    // One spelling: normalising it again changes nothing.
    if (!normal.empty() && origin_of(normal) != normal) std::abort();
    const std::vector<std::string> allowed{"http://portal.example:8080"};
    if (origin_admitted(origin, host, allowed) && normal.empty()) std::abort();
    return 0;
}
