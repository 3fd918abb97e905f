// The browser launch of `korvex logs view`: which command opens the URL, and starting it
// detached (argv only, never through a shell).
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "korvex/configuration/configuration.hpp"
#include "korvex/log/commands/cli/logs.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/process/process.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::logs {

namespace {

// Decides which command opens the viewer's URL and starts it without a shell. _open_browser takes
// a snapshot of the surroundings from current_browser_environment and passes it to choose_browser,
// which starts nothing and returns either a command or a warning to log. A command line given by
// the user goes through split_words first. The URL is appended last as an argument of its own,
// after safe_for_cmd_exe has passed it when the command is cmd.exe.
runtime::logging::Logger& logger() { return runtime::logging::get_logger("korvex.log.commands.logs"); }

constexpr std::string_view kDisplayWarning =
    "Cannot automatically start your browser: X-forwarding is not enabled for your session. \n"
    "Navigate to the above url manually in your preferred browser.";
constexpr std::string_view kNotFoundWarning =
    "Could not find browser executable to open the above url automatically. Refer to documentation for "
    "proper settings and customizations.\nFor now, navigate to the url manually in your preferred browser.";

// Keeps unset (nothing) apart from set but empty (an empty string), a difference choose_browser
// depends on for BROWSER.
std::optional<std::string> env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// For log text only: words are not quoted, so one holding a blank reads like two.
std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Tracked apart from the word's length so that an empty quoted word counts: a '' b gives three
    // words, the middle one empty.
    bool in_word = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '\\') {
            // Steps onto the escaped character, which is taken literally even when it is a blank
            // or a quote.
            if (++i == text.size()) throw runtime::ValueError("No escaped character");
            word += text[i];
            in_word = true;
        } else if (c == '\'' || c == '"') {
            size_t close = i + 1;
            for (; close < text.size() && text[close] != c; ++close) {
                // Inside double quotes a backslash escapes only what would end or expand the text.
                if (c == '"' && text[close] == '\\' && close + 1 < text.size() &&
                    std::string_view("\\\"$`\n").find(text[close + 1]) != std::string_view::npos) {
                    ++close;
                }
                word += text[close];
            }
            // An escaped quote does not close: "abc\" runs to the end of the text and is refused
            // here.
            if (close >= text.size()) throw runtime::ValueError("No closing quotation");
            // Leaves i on the closing quote, and the word stays open: a"b c"d is the single word
            // ab cd.
            i = close;
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

bool safe_for_cmd_exe(std::string_view url) {
    // RFC 3986 characters, less those cmd.exe reads as its own syntax (&, ^, %).
    return !url.empty() && std::all_of(url.begin(), url.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("-._~:/?#[]@!$'()*+,;=").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

BrowserEnvironment current_browser_environment() {
    BrowserEnvironment current;
    current.browser_env = env(BROWSER_ENV_VAR);
    // The configuration is read only when BROWSER is unset.
    if (!current.browser_env) {
        if (auto configured = configuration::configuration().get_text(CFG_LOGS_BROWSER)) current.configured_browser = *configured;
    }
    utsname names{};
    // On failure the name stays empty, which choose_browser treats as any system other than macOS.
    if (::uname(&names) == 0) {
        current.system_name = names.sysname;
        // uname reports "Darwin" on macOS; choose_browser compares with "darwin".
        std::transform(current.system_name.begin(), current.system_name.end(), current.system_name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    current.display = env(DISPLAY_ENV_VAR);
    current.on_path = [](const std::string& program) { return !runtime::process::find_program(program).empty(); };
    return current;
}

BrowserChoice choose_browser(const BrowserEnvironment& env) {
    // A set but empty BROWSER still hides the configured browser.
    std::string value = env.browser_env ? *env.browser_env
                        : env.configured_browser.is_null() ? std::string()
                                                            : runtime::str(env.configured_browser);
    if (!value.empty()) {
        BrowserChoice choice{split_words(value), {}};
        // A value of blanks only splits into no words: it ends in the warning and does not fall
        // back to the defaults below.
        if (choice.command.empty()) choice.warning = kNotFoundWarning;
        return choice;
    }
    if (env.system_name == "darwin") return {{std::string(BROWSER_MACOS_DEFAULT)}, {}};
    // Tried before the Linux openers, so DISPLAY is not needed when cmd.exe is on the path.
    if (env.on_path("cmd.exe")) return {WSL_BROWSER_DEFAULT, {}};
    for (const auto& opener : KNOWN_LINUX_BROWSER_OPENER) {
        if (!env.on_path(opener)) continue;
        // The first opener found settles the matter: without a display the later ones are not
        // tried.
        if (!env.display || env.display->empty()) return {{}, std::string(kDisplayWarning)};
        return {{opener}, {}};
    }
    return {{}, std::string(kNotFoundWarning)};
}

void ViewSubcommand::_open_browser(const std::string& url) {
    // Outside the try below, so a ValueError from splitting the command line reaches the caller.
    BrowserChoice choice = choose_browser(current_browser_environment());
    if (choice.command.empty()) {
        logger().warning(choice.warning);
        return;
    }
    // cmd.exe parses its command line itself: a URL that could carry its syntax is not handed on.
    if (choice.command.front() == "cmd.exe" && !safe_for_cmd_exe(url)) {
        logger().warning("Not opening the browser through cmd.exe: the url holds characters cmd.exe would "
                         "interpret.\nNavigate to the above url manually in your preferred browser.");
        return;
    }
    std::vector<std::string> argv = choice.command;
    argv.push_back(url);
    logger().debug(runtime::text::format("Opening browser: {}", join(argv)));
    try {
        runtime::process::spawn_detached(argv);
    } catch (const std::exception& e) {
        logger().error(runtime::text::format("Failed to open your browser using command: {},\nCaught Exception: {}",
                                             join(argv), e.what()));
    }
}

}  // namespace korvex::log::commands::logs
