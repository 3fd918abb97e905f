// Which pages may follow a running job: origins in one spelling, and the admission rule.
#include "korvex/log/commands/live/origin_check.hpp"

#include <gtest/gtest.h>

namespace {

using korvex::log::commands::origin_admitted;
using korvex::log::commands::origin_of;

TEST(OriginOf, OneSpellingPerOrigin) {
    // An empty wanted text means that no origin could be read: a missing scheme or host, an
    // unclosed bracket, a port that isn't a number or a second colon. For the rest, letter case,
    // user part, path, query and trailing dots must not matter. A scheme's default port is dropped
    // after being read as a number, so 080 on http goes just as 80 does, while 8443 on https
    // stays.
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTP://Portal.Example.:80/jobs/1?x#y", "http://portal.example"},
        {"https://portal.example:443", "https://portal.example"},
        {"https://portal.example:8443/", "https://portal.example:8443"},
        {"http://user:pw@host.example:81", "http://host.example:81"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://host:080", "http://host"},
        {"null", ""},
        {"", ""},
        {"portal.example:80", ""},
        {"http://", ""},
        {"http://host:8x", ""},
        {"http://[::1", ""},
        {"http://a:b:80", ""},
        {"http://a..:81", "http://a:81"},
    };
    for (const auto& [given, want] : cases) EXPECT_EQ(origin_of(given), want) << given;
}

TEST(OriginAdmitted, OwnOriginAndNamedOnes) {
    // The entry includes its port, so the same name without one, which means port 80, isn't
    // covered by it.
    const std::vector<std::string> allowed{"http://portal.example:8080"};
    struct Case {
        const char* origin;
        const char* host;
        bool admitted;
    };
    // The host text carries no scheme, so a bare viewer.example has to count as the same place as
    // the https origin of that name, while an http origin without a port does not match a host on
    // 43210.
    const Case cases[] = {
        {"http://127.0.0.1:43210", "127.0.0.1:43210", true},   // the viewer's own page
        {"http://LOCALHOST:43210", "localhost:43210", true},
        {"https://viewer.example", "viewer.example", true},    // behind a TLS proxy
        {"http://127.0.0.1:43211", "127.0.0.1:43210", false},  // another service on this machine
        {"http://evil.example", "127.0.0.1:43210", false},
        {"http://evil.example", "evil.example:43210", false},  // the port differs: not the viewer
        {"http://portal.example:8080", "127.0.0.1:43210", true},
        {"http://portal.example", "127.0.0.1:43210", false},
        {"null", "127.0.0.1:43210", false},
        {"http://127.0.0.1:43210", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin_admitted(c.origin, c.host, allowed), c.admitted) << c.origin << " via " << c.host;
    }
}

}  // namespace
