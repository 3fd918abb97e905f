// The Content-Disposition of downloads: a plain token as it is; any other name quoted for clients
// that read `filename` alone, and percent-encoded as UTF-8 in `filename*`, which browsers take
// first and which, unlike `filename`, they never percent-decode.
#include <gtest/gtest.h>

#include "korvex/log/commands/web/content_disposition.hpp"

namespace {

using korvex::log::commands::content_disposition;

TEST(ContentDisposition, PlainTokensAsTheyAreOtherNamesQuotedAndEncoded) {
    const struct {
        std::string name, want;
    } cases[] = {
        {"a.log", "attachment; filename=a.log"},
        {"a#1+b~c.log", "attachment; filename=a#1+b~c.log"},
        {"with space.txt", R"(attachment; filename="with space.txt"; filename*=UTF-8''with%20space.txt)"},
        {"a%20b.txt", R"(attachment; filename="a%20b.txt"; filename*=UTF-8''a%2520b.txt)"},
        {"e%25f.txt", R"(attachment; filename="e%25f.txt"; filename*=UTF-8''e%2525f.txt)"},
        {R"(my"odd\name.log)", R"(attachment; filename="my\"odd\\name.log"; filename*=UTF-8''my%22odd%5Cname.log)"},
        {"café ü.log", R"(attachment; filename="café ü.log"; filename*=UTF-8''caf%C3%A9%20%C3%BC.log)"},
        // No-break space and ideographic space: blanks the browser must not turn into others.
        {"a\u00a0b\u3000c.log", "attachment; filename=\"a\u00a0b\u3000c.log\"; filename*=UTF-8''a%C2%A0b%E3%80%80c.log"},
        {"x#y+z;w=v.log", R"(attachment; filename="x#y+z;w=v.log"; filename*=UTF-8''x#y+z%3Bw%3Dv.log)"},
        {"it's*.log", R"(attachment; filename="it's*.log"; filename*=UTF-8''it%27s%2A.log)"},
        // Control characters go before either form is made: no header ends inside a name.
        {"a\r\nSet-Cookie: x\t.log", R"(attachment; filename="aSet-Cookie: x.log"; filename*=UTF-8''aSet-Cookie%3A%20x.log)"},
        {"\x01\x7f", R"(attachment; filename="")"},
        // Bytes that are not UTF-8 cannot be declared as UTF-8.
        {"bad\xff name.log", "attachment; filename=\"bad\xff name.log\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(content_disposition(c.name), c.want);
    }
}

}  // namespace
