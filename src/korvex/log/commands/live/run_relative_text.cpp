/*
 * Rewrites an error text so that paths under the run directory become relative. relative_to_run
 * collects up to two spellings of the directory, and strip then edits the text in place once for
 * each.
 */
#include "korvex/log/commands/live/run_relative_text.hpp"

#include <vector>

namespace korvex::log::commands {

namespace {

bool ends_name(const std::string& text, size_t at) {
    if (at >= text.size()) return true;
    const char c = text[at];
    return c == '\'' || c == '"' || c == ' ' || c == ':' || c == ')' || c == ',' || c == '\n';
}

void strip(std::string& text, const std::string& dir) {
    // An empty dir would match without moving the position on, so the loop below could run
    // forever.
    if (dir.empty() || dir == "/") return;
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) {
        const size_t after = at + dir.size();
        if (after < text.size() && text[after] == '/') {
            text.erase(at, dir.size() + 1);
        } else if (ends_name(text, after)) {
            text.replace(at, dir.size(), ".");
            at += 1;
        } else {
            at = after;
        }
    }
}

}  // namespace

std::string relative_to_run(std::string text, const std::filesystem::path& run_dir) {
    std::vector<std::string> spellings{run_dir.lexically_normal().string()};
    std::error_code ec;
    // When the directory cannot be resolved, ec is set and only the spelling as given is stripped.
    if (auto resolved = std::filesystem::canonical(run_dir, ec); !ec) spellings.push_back(resolved.string());
    for (auto& dir : spellings) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    }
    // The longer spelling first: one may contain the other.
    if (spellings.size() == 2 && spellings[1].size() > spellings[0].size()) std::swap(spellings[0], spellings[1]);
    // With "/runs/j" and "/mnt/runs/j", taking the shorter first would turn "/mnt/runs/j/x" into
    // "/mntx" instead of "x".
    for (const auto& dir : spellings) strip(text, dir);
    return text;
}

}  // namespace korvex::log::commands
