#pragma once
// The `logs` command: `korvex logs view [archive]` serves a results archive (or, later, a running
// job) to the browser; `korvex logs list` only points to `view`.
//
// `init()` sets up the viewer's console logging once: the package's loggers get their settings
// and the command's own logger "korvex.log.commands.logs" writes its INFO and above to standard
// error as bare messages. Everything `view` tells the user goes through that logger.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/cli/base.hpp"
#include "runtime/value/value.hpp"

namespace korvex::log::commands::logs {

inline constexpr std::string_view CFG_LOGS_SERVER_HOST = "logs.server.host";
inline constexpr std::string_view CFG_LOGS_SERVER_PORT = "logs.server.port";
inline constexpr std::string_view CFG_LOGS_BROWSER = "logs.browser";
inline constexpr std::string_view DEFAULT_LOGS_SERVER_HOST = "localhost";
inline constexpr int64_t DEFAULT_LOGS_SERVER_PORT = 0;
inline const std::vector<std::string> KNOWN_LINUX_BROWSER_OPENER{"sensible-browser", "xdg-open", "x-www-browser",
                                                                 "gnome-open"};
inline const std::vector<std::string> LOCALHOST_NAMES{"localhost", "127.0.0.1"};
inline constexpr std::string_view DISPLAY_ENV_VAR = "DISPLAY";
inline constexpr std::string_view BROWSER_ENV_VAR = "BROWSER";
inline constexpr std::string_view BROWSER_MACOS_DEFAULT = "open";
inline const std::vector<std::string> WSL_BROWSER_DEFAULT{"cmd.exe", "/C", "start"};

// Whether the optional upload subcommand is built in (it is not).
inline constexpr bool INTERNAL = false;

// Applies the package's logging settings and adds the console handler; idempotent.
void init();

class ViewSubcommand : public cli::Subcommand {
public:
    // Registers the options; the defaults of --host and --port come from the configuration now.
    ViewSubcommand();

    std::string name() const override { return "view"; }
    std::string help() const override { return "open and view log archives in browser"; }
    std::string usage() const override { return "{prog} [archive] [options]"; }
    std::string description() const override;
    // Fails (raises) before serving; once served and cleaned up, ends the process with status 0
    // (runtime::process::exit_now) rather than returning.
    void run(const cli::Args& args) override;

    // Sends {host, port, job_uid} as JSON to the results portal; "authorization" carries the
    // token only when there is one. Redirects are not followed; 15 s time-out. The token is never
    // logged. Raises RuntimeError when the request cannot be made (the status is not examined).
    // Blocks the calling thread, but a stop signal caught meanwhile (runtime::process::stop_pending)
    // abandons the request within a fraction of a second: it returns then without raising.
    static void _post_host_port_to_zentrix(const std::string& host, int64_t port, const std::string& callback_url,
                                           const std::optional<std::string>& callback_token,
                                           const std::string& job_uid);
    // This machine's IPv4 address on its route to the internet, else "127.0.0.1".
    static std::string _guess_ip();
    // `host` itself for local names, else its fully qualified name when that resolves (for the
    // empty host, that of this machine).
    static std::string _guess_hostname(const std::string& host);
    // Starts the user's browser on `url`, detached; failures to find or start one are logged.
    // Raises ValueError when a configured browser command line cannot be split into words.
    static void _open_browser(const std::string& url);
};

class ListSubcommand : public cli::Subcommand {
public:
    std::string name() const override { return "list"; }
    std::string help() const override { return "list all log archives"; }
    std::string description() const override { return "\nlist all archives stored in standard known archive locations.\n    "; }
    void run(const cli::Args& args) override;
};

class LogsCommand : public cli::CommandWithSubcommands {
public:
    std::string name() const override { return "logs"; }
    std::string help() const override { return "command enabling log archive viewing in local browser"; }
    std::vector<cli::SubcommandFactory> SUBCOMMANDS() const override;
};

// The browser command for `url`'s launch, by the rules of `_open_browser`, without starting it.
// Empty when none applies; `warning` receives the text to log then (display or not-found).
struct BrowserChoice {
    std::vector<std::string> command;  // without the URL
    std::string warning;
};
struct BrowserEnvironment {
    std::optional<std::string> browser_env;  // BROWSER (set, possibly empty) or nothing
    runtime::Value configured_browser;        // logs.browser
    std::string system_name;                  // "linux", "darwin"...
    std::optional<std::string> display;       // DISPLAY
    // Whether a program is on the search path.
    bool (*on_path)(const std::string& program);
};
BrowserEnvironment current_browser_environment();
BrowserChoice choose_browser(const BrowserEnvironment& env);

// Shell-like splitting: blanks separate words, quotes group, a backslash escapes; nothing is
// expanded. Raises ValueError for an unclosed quote or a trailing backslash.
std::vector<std::string> split_words(std::string_view text);

// Whether `url` may be handed to cmd.exe: only characters a URL may hold, and none that cmd.exe
// would read as its own syntax.
bool safe_for_cmd_exe(std::string_view url);

}  // namespace korvex::log::commands::logs
