#pragma once
// One HTTP answer as handlers build it: plain values, no Beast types.
//
// A body is either held in memory (`body`, or `shared_body` kept by someone else) or named by a
// file path (`file`): the server opens the file when it writes the answer and streams it from
// disk in bounded chunks, so a file answer costs no memory for the file's size. A file that
// cannot be opened then becomes 404. The header goes out in one write with the body (or the
// file's first chunk).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/fs/unique_fd.hpp"
#include "runtime/web/request.hpp"

namespace runtime::web {

struct Response {
    int status = 200;
    Fields headers;             // sent in this order; Content-Type and Content-Length are set
    std::string content_type;   // from the fields below
    std::string body;           // in-memory body (ignored when `file` or `shared_body` is set)
    // An in-memory body shared with its keeper, written straight from that buffer (a large
    // answer kept for many requests is not copied per request). Takes precedence over `body`.
    std::shared_ptr<const std::string> shared_body;
    // As `shared_body`, in pieces sent one after the other (a text written in parts side by
    // side). Takes precedence over both.
    std::shared_ptr<const std::vector<std::string>> shared_pieces;
    std::optional<std::string> file;
    // A file the handler has already opened (then `file` only names it): what is sent is what
    // was opened, even if the name is replaced before the answer is written.
    std::shared_ptr<const fs::UniqueFd> file_fd;

    // The header value of `name` (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // Sets (replacing) a header.
    void set_header(std::string name, std::string value);

    // `json_text` is already JSON; content type application/json.
    static Response json(std::string json_text, int status = 200, Fields headers = {});
    static Response json(std::shared_ptr<const std::string> json_text, int status = 200, Fields headers = {});
    static Response json(std::shared_ptr<const std::vector<std::string>> json_pieces, int status = 200,
                         Fields headers = {});
    static Response text(std::string text, int status = 200, Fields headers = {});
    static Response bytes(std::string data, std::string content_type, int status = 200, Fields headers = {});
    // The file at `path`, content type guessed from its name.
    static Response file_at(std::string path, Fields headers = {});
    // 302 with Location; no other header.
    static Response redirect(std::string location, int status = 302);
};

// Content type from a file name (standard types only); application/octet-stream when unknown.
std::string guess_content_type(std::string_view file_name);

// A header value with control characters removed, so data cannot split or end a header.
std::string clean_header_value(std::string_view value);

}  // namespace runtime::web
