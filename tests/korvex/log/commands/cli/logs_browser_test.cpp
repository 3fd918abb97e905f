/*
 * Checks how the log viewer picks a browser command and how it reports its address to a portal,
 * without starting a browser. Tables of inputs go through word splitting, browser choice and the
 * URL check for cmd.exe, with the choice's surroundings given by each case. The remaining tests
 * call ViewSubcommand::_post_host_port_to_zentrix against local servers that capture the request,
 * stay silent or redirect. A pending stop signal is state of the whole process, so the test that
 * sends one clears it before the next case runs.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "korvex/log/commands/cli/logs.hpp"
#include "runtime/error.hpp"
#include "runtime/process/stop_signals.hpp"
#include "support/capture_server.hpp"

namespace {

using namespace korvex::log::commands::logs;
using Words = std::vector<std::string>;

TEST(SplitWords, ShellLikeWithoutExpansion) {
    struct Case {
        const char* text;
        Words want;
    };
    // A quote opening inside a word continues that word, so --user-data-dir="/tmp/my profile" is
    // one word without its quotes. A backslash escapes outside quotes and before a double quote
    // inside double quotes, but stays as it is in single quotes. An empty pair of quotes is one
    // empty word, whereas blanks alone give no word.
    const Case cases[] = {
        {"firefox", {"firefox"}},
        {"  firefox   --new-window  ", {"firefox", "--new-window"}},
        {R"(chromium --user-data-dir="/tmp/my profile")", {"chromium", "--user-data-dir=/tmp/my profile"}},
        {R"('a b' c\ d "e\"f" 'g\h')", {"a b", "c d", "e\"f", "g\\h"}},
        {"$HOME `x` ~", {"$HOME", "`x`", "~"}},
        {"''", {""}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_words(c.text), c.want);
    }
    // Each text ends while something is still open: a single quote, a double quote, or an escape
    // with no character after it. These raise instead of giving the words read so far.
    for (const char* bad : {"'open", "\"open", "trailing\\"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(split_words(bad), runtime::ValueError);
    }
}

TEST(BrowserChoice, RulesInOrder) {
    // A static local needs no capture, so on_path reads whichever set the current case has put
    // here.
    static std::set<std::string> installed;
    auto on_path = [](const std::string& program) { return installed.count(program) > 0; };
    struct Case {
        const char* name;
        std::optional<std::string> browser_env;
        runtime::Value configured;
        const char* system;
        std::optional<std::string> display;
        std::set<std::string> programs;
        Words want;
        const char* warning_start;
    };
    // An empty BROWSER differs from an unset one: it hides the configured browser, yet the search
    // goes on to xdg-open. A BROWSER of blanks splits into no words and ends in a warning, even
    // with xdg-open installed. In the opener row the set sorts gnome-open first, so getting
    // xdg-open shows that the order is the chooser's own. An empty display counts as none for an
    // opener, while cmd.exe is taken without any display.
    const Case cases[] = {
        {"BROWSER with quoted words, no display", "my-browser --flag 'a b'", nullptr, "linux", std::nullopt,
         {}, {"my-browser", "--flag", "a b"}, ""},
        {"BROWSER empty hides the configured browser", "", "configured", "linux", ":0", {"xdg-open"}, {"xdg-open"}, ""},
        {"BROWSER blanks only", "   ", nullptr, "linux", ":0", {"xdg-open"}, {}, "Could not find browser"},
        {"configured browser", std::nullopt, "firefox -P x", "linux", std::nullopt, {}, {"firefox", "-P", "x"}, ""},
        {"macOS", std::nullopt, nullptr, "darwin", std::nullopt, {"xdg-open"}, {"open"}, ""},
        {"cmd.exe found", std::nullopt, nullptr, "linux", std::nullopt, {"cmd.exe", "xdg-open"}, WSL_BROWSER_DEFAULT, ""},
        {"first opener in order", std::nullopt, nullptr, "linux", ":0", {"gnome-open", "xdg-open"}, {"xdg-open"}, ""},
        {"opener without display", std::nullopt, nullptr, "linux", "", {"xdg-open"}, {}, "Cannot automatically start"},
        {"nothing installed", std::nullopt, nullptr, "linux", ":0", {}, {}, "Could not find browser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installed = c.programs;
        BrowserEnvironment env{c.browser_env, c.configured, c.system, c.display, on_path};
        BrowserChoice choice = choose_browser(env);
        EXPECT_EQ(choice.command, c.want);
        // An empty warning_start matches any warning, so the rows that leave it empty fix the
        // command alone.
        EXPECT_TRUE(choice.warning.starts_with(c.warning_start)) << choice.warning;
    }
}

TEST(BrowserChoice, CmdExeGetsOnlyPlainUrls) {
    struct Case {
        const char* url;
        bool safe;
    };
    // In cmd.exe an & starts another command and %NAME% is replaced by a variable, so
    // ?a=1&calc.exe could run a program. Blanks, carets, quotes and non-ASCII bytes are refused
    // too, while the brackets and colons of an IPv6 address pass.
    const Case cases[] = {
        {"http://host.example:8080/", true},
        {"http://[::1]:80/results/LOG0000001", true},
        {"http://h/?a=1&calc.exe", false},
        {"http://h/%USERPROFILE%", false},
        {"http://h/ space", false},
        {"http://h/a^b", false},
        {"http://h/\"x\"", false},
        {"http://h/\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(safe_for_cmd_exe(c.url), c.safe);
    }
}

TEST(PortalCallBack, PostsTheJsonAndTokenHeader) {
    struct Case {
        std::optional<std::string> token;
        bool header;
    };
    // An empty token is treated like an absent one: neither sends the header.
    const Case cases[] = {{"s3cret-token", true}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.value_or("<none>"));
        support::CaptureServer portal(500);  // the answer's status is not examined
        ViewSubcommand::_post_host_port_to_zentrix("10.1.2.3", 8123,
                                                   "http://127.0.0.1:" + std::to_string(portal.port()) + "/cb",
                                                   c.token, "job-42");
        std::string request = portal.request();
        EXPECT_TRUE(request.starts_with("POST /cb HTTP/1.1\r\n")) << request;
        // Matching from the blank line to the end fixes the body byte for byte, including the key
        // order and the spaces after colons and commas.
        EXPECT_TRUE(request.ends_with("\r\n\r\n{\"host\": \"10.1.2.3\", \"port\": 8123, \"job_uid\": \"job-42\"}"))
            << request;
        EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
        EXPECT_EQ(request.find("authorization: s3cret-token\r\n") != std::string::npos, c.header) << request;
        // Looking for the bare name as well rules out a header sent with an empty or different
        // value when there is no token.
        EXPECT_EQ(request.find("authorization") != std::string::npos, c.header);
    }
}

TEST(PortalCallBack, FailuresEndTheCommandWithoutTheToken) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(support::refused_port()) + "/cb";
    // The first URL is well formed but leads to a refused port; the others have no scheme or one
    // that is not http. All must end in a runtime::Error.
    const std::string cases[] = {refused, "127.0.0.1/cb", "ftp://127.0.0.1/cb", "file:///etc/passwd"};
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        try {
            ViewSubcommand::_post_host_port_to_zentrix("127.0.0.1", 1, url, "s3cret-token", "");
            ADD_FAILURE() << "no error";
        } catch (const runtime::Error& e) {
            // Only the start of the token is searched for, so a message that shows it cut short
            // fails as well.
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
    }
}

TEST(PortalCallBack, AStopAbandonsIt) {
    // The portal's silence holds the call-back no longer than a stop signal allows: the call
    // returns without raising (no time-out), and a stop already pending contacts nobody.
    struct Case {
        const char* name;
        bool stop_before;
    };
    const Case cases[] = {{"stop while the portal is silent", false}, {"stop pending before", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Made before any SIGINT is sent, since the signal's default action would end the test
            // program. The enclosing braces end this scope before the clearing one is made below,
            // which is what makes that one outermost.
            runtime::process::StopSignals scope;
            support::MuteServer portal([&c] {
                // kill addresses the whole process, whichever thread runs this callback; the raise
                // below delivers to the calling thread and returns only after a handler has run.
                if (!c.stop_before) ::kill(::getpid(), SIGINT);
            });
            if (c.stop_before) ::raise(SIGINT);
            const std::string url = "http://127.0.0.1:" + std::to_string(portal.port()) + "/cb";
            try {
                ViewSubcommand::_post_host_port_to_zentrix("127.0.0.1", 1, url, "s3cret-token", "");
            } catch (const std::exception& error) {
                ADD_FAILURE() << "raised: " << error.what();
            }
            // The call leaves the stop pending, so the code around it can still see that it has to
            // end.
            EXPECT_EQ(runtime::process::stop_pending(), SIGINT);
            EXPECT_EQ(portal.contacted(), !c.stop_before);
        }
        // A new outermost scope clears the stop, for the next case and the tests after this one.
        { runtime::process::StopSignals clears; }
    }
}

TEST(PortalCallBack, RedirectIsNotFollowed) {
    // Started first because its port has to be written into the other server's Location header. A
    // 307 asks for the same method and body again, so following it would repeat the whole POST
    // here.
    support::CaptureServer target;
    const std::string target_url = "http://127.0.0.1:" + std::to_string(target.port()) + "/elsewhere";
    support::CaptureServer redirecting(307, "Location: " + target_url + "\r\n");
    ViewSubcommand::_post_host_port_to_zentrix("127.0.0.1", 1,
                                               "http://127.0.0.1:" + std::to_string(redirecting.port()) + "/", {}, "");
    // Shows that the request did go out; otherwise an untouched target would prove nothing.
    EXPECT_FALSE(redirecting.request().empty());
    EXPECT_FALSE(target.contacted());
}

}  // namespace
