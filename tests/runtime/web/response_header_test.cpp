/*
 * Checks the runtime's own response header text against Boost.Beast's, byte for byte. A reference
 * function builds the same message in Beast and serializes it, and the test compares both texts
 * for each response under two HTTP versions, with keep-alive off and on. Beast is the standard
 * here, so no expected header is spelled out.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>

#include "runtime/web/response_header.hpp"

namespace web = runtime::web;
namespace http = boost::beast::http;

namespace {

// What Beast writes for the same message: the header the hand-written one must equal.
std::string beast_header(const web::Response& response, unsigned version, bool keep_alive, uint64_t length) {
    http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
    // `insert` keeps repeated names, so X-A and x-a both stay; the `set` below replaces an earlier
    // content-type.
    for (const auto& [name, value] : response.headers) res.insert(name, web::clean_header_value(value));
    if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
    res.content_length(length);
    // Comes after the headers are copied, because it edits the Connection field they may have
    // brought.
    res.keep_alive(keep_alive);
    std::ostringstream out;
    // With an empty body only the header is written, whatever length it announces.
    out << res;
    return out.str();
}

}  // namespace

TEST(ResponseHeader, WritesWhatBeastWrites) {
    struct Case {
        int status;
        web::Fields headers;
        std::string content_type;
    };
    const Case cases[] = {
        {200, {{"Access-Control-Allow-Origin", "*"}}, "application/json; charset=utf-8"},
        {404, {}, "text/plain; charset=utf-8"},
        {302, {{"Location", "/a?b=c"}}, ""},
        {299, {{"X-A", "  padded\t"}, {"x-a", "again"}, {"X-Ctl", "a\r\nInjected: 1"}}, " text/html "},
        // Fields the serializer merges or replaces.
        {200, {{"content-type", "text/x-old"}, {"X-B", "1"}}, "text/plain"},
        {200, {{"Content-Length", "7"}}, ""},
        {200, {{"Connection", "keep-alive, Upgrade"}}, ""},
        {200, {{"connection", "close"}}, ""},
    };
    for (const auto& c : cases) {
        web::Response response;
        response.status = c.status;
        response.headers = c.headers;
        response.content_type = c.content_type;
        // Beast's numbering: 10 is HTTP/1.0 and 11 is HTTP/1.1, whose keep-alive defaults differ.
        for (unsigned version : {10u, 11u}) {
            for (bool keep_alive : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.status << " HTTP " << version << " keep-alive " << keep_alive);
                EXPECT_EQ(web::response_header(response, version, keep_alive, 20811),
                          beast_header(response, version, keep_alive, 20811));
            }
        }
    }
}
