#pragma once
// The status line and header fields of an answer as they go on the wire (runtime::web only).
#include <cstdint>
#include <string>

#include "runtime/web/response.hpp"

namespace runtime::web {

// The header of `response` for a body of `length` bytes, to a request of HTTP `version` (11 for
// 1.1), ending in the blank line: the answer's fields in order (values trimmed of blanks), then
// Content-Type, Content-Length and the Connection field that `keep_alive` asks for. Byte for
// byte what Beast's serializer writes for the same message.
std::string response_header(const Response& response, unsigned version, bool keep_alive, uint64_t length);

}  // namespace runtime::web
