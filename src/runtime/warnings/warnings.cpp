/*
 * Decides whether a warning is dropped, raised or shown, and formats the ones that are shown. A
 * single process-wide state, built on first use, holds the compiled filters, the records of what
 * was already shown and the display hook, all under one mutex. Filter changes compile their
 * patterns first, then swap the list and clear the per-module records under the lock. Issuing a
 * warning checks those records, takes the action of the first matching filter, and calls the hook
 * once the lock is released. The default hook formats the text, reading the source line from disk,
 * and writes it to a stream.
 */
#include "runtime/warnings/warnings.hpp"

#include <re2/re2.h>

#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <tuple>

#include "runtime/logging/fork_locks.hpp"
#include "runtime/logging/stream.hpp"

namespace runtime::warnings {

namespace {

// A filter with its patterns compiled once, when it is installed, so that issuing a warning only
// has to match them.
struct CompiledFilter {
    Filter filter;
    std::shared_ptr<RE2> message;  // null: any
    std::shared_ptr<RE2> module;   // null: any
};

using Key = std::tuple<std::string, const Category*, int>;

struct State {
    std::mutex mutex;
    std::vector<CompiledFilter> filters;
    // Never null: set_showwarning puts the default in place of a null hook, so warn_explicit calls
    // it unchecked.
    ShowWarning hook = &default_showwarning;
    std::set<Key> onceregistry;
    // Per module: the keys already shown. Cleared whenever the filters change, as a filter
    // added later may want to show a warning again.
    std::map<std::string, std::set<Key>, std::less<>> registries;
};

void lock_state();
void unlock_state();
void reinit_state();

CompiledFilter compile(const Filter& f);

// The list is filled through compile() and not add_filter(), which would call state() again while
// its static is still being initialised.
State& state() {
    static State* s = [] {
        auto* created = new State;  // hooks may warn while the process exits
        // The runtime's default list: deprecations shown in the main program only.
        created->filters.push_back(compile({"default", "", &DeprecationWarning(), "__main__", 0}));
        // Must come after the "__main__" entry: the first match wins, so in front of it this one
        // would silence the main program too.
        created->filters.push_back(compile({"ignore", "", &DeprecationWarning(), "", 0}));
        created->filters.push_back(compile({"ignore", "", &PendingDeprecationWarning(), "", 0}));
        created->filters.push_back(compile({"ignore", "", &ImportWarning(), "", 0}));
        created->filters.push_back(compile({"ignore", "", &ResourceWarning(), "", 0}));
        logging::register_fork_lock(logging::kWarningsLock, {&lock_state, &unlock_state, &reinit_state});
        return created;
    }();
    return *s;
}
void lock_state() { state().mutex.lock(); }
void unlock_state() { state().mutex.unlock(); }
// Builds a new mutex in place instead of unlocking: in a forked child the old one may be held by a
// thread that does not exist there.
void reinit_state() { new (&state().mutex) std::mutex(); }

// An empty text gives null, which starts_with_match takes as matching everything. A bad pattern
// raises ValueError here, when the filter is installed, and not later when a warning is issued.
std::shared_ptr<RE2> pattern(const std::string& text, bool case_insensitive) {
    if (text.empty()) return nullptr;
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!case_insensitive);
    auto re = std::make_shared<RE2>(text, options);
    if (!re->ok()) throw ValueError("invalid warning filter pattern '" + text + "': " + re->error());
    return re;
}

CompiledFilter compile(const Filter& f) {
    static const std::set<std::string, std::less<>> actions = {"error", "ignore", "always", "default", "module", "once"};
    if (!actions.count(f.action)) throw ValueError("invalid action: '" + f.action + "'");
    if (!f.category) throw ValueError("category must be a Warning subclass");
    return CompiledFilter{f, pattern(f.message, true), pattern(f.module, false)};
}

// Anchored at the start only, so the pattern "abc" matches "abcdef" but not "xabc".
bool starts_with_match(const RE2* re, const std::string& text) {
    return !re || re->Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0);
}

// Compiling comes before the lock and any change, so an invalid filter leaves the list as it was.
// Adding a filter equal to an existing one moves it to the front or the end instead of duplicating
// it.
void add_filter(Filter f, bool append) {
    auto compiled = compile(f);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.filters, [&](const CompiledFilter& c) { return c.filter == f; });
    if (append) s.filters.push_back(std::move(compiled));
    else s.filters.insert(s.filters.begin(), std::move(compiled));
    s.registries.clear();
}

}  // namespace

// A category counts as a subclass of itself. Comparison is by address, so two categories with the
// same name stay distinct.
bool Category::is_subclass_of(const Category& other) const noexcept {
    for (const Category* c = this; c; c = c->parent_)
        if (c == &other) return true;
    return false;
}

const Category& Warning() {
    static const Category c("Warning", nullptr);
    return c;
}
#define RUNTIME_WARNING_CATEGORY(Name) \
    const Category& Name() {            \
        static const Category c(#Name, &Warning()); \
        return c;                       \
    }
RUNTIME_WARNING_CATEGORY(UserWarning)
RUNTIME_WARNING_CATEGORY(DeprecationWarning)
RUNTIME_WARNING_CATEGORY(PendingDeprecationWarning)
RUNTIME_WARNING_CATEGORY(RuntimeWarning)
RUNTIME_WARNING_CATEGORY(FutureWarning)
RUNTIME_WARNING_CATEGORY(ImportWarning)
RUNTIME_WARNING_CATEGORY(ResourceWarning)
#undef RUNTIME_WARNING_CATEGORY

void filterwarnings(std::string_view action, std::string_view message, const Category& category,
                    std::string_view module, int lineno, bool append) {
    add_filter(Filter{std::string(action), std::string(message), &category, std::string(module), lineno}, append);
}

void simplefilter(std::string_view action, const Category& category, int lineno, bool append) {
    add_filter(Filter{std::string(action), "", &category, "", lineno}, append);
}

std::vector<Filter> filters() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Filter> out;
    for (const auto& c : s.filters) out.push_back(c.filter);
    return out;
}

// All or nothing: one invalid entry raises before the current list is touched.
void set_filters(const std::vector<Filter>& list) {
    std::vector<CompiledFilter> compiled;
    for (const auto& f : list) compiled.push_back(compile(f));
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.filters = std::move(compiled);
    s.registries.clear();
}

// With no filters left, warn_explicit falls back to "default" for every category, including those
// ignored at start.
void resetwarnings() { set_filters({}); }

ShowWarning showwarning() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.hook;
}

void set_showwarning(ShowWarning hook) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.hook = hook ? hook : &default_showwarning;
}

std::string formatwarning(const std::string& message, const Category& category, const std::string& filename,
                          int lineno, const std::optional<std::string>& line) {
    std::string s = filename + ":" + std::to_string(lineno) + ": " + category.name() + ": " + message + "\n";
    std::string source = line ? *line : getline(filename, lineno);
    // Strips indentation and line ends: "    x = 1\n" has first 4 and last 8, so five characters
    // are kept. A blank or unavailable line gives npos and adds nothing.
    auto first = source.find_first_not_of(" \t\n\r\f\v");
    if (first != std::string::npos) {
        auto last = source.find_last_not_of(" \t\n\r\f\v");
        s += "  " + source.substr(first, last - first + 1) + "\n";
    }
    return s;
}

// Only an OSError from the write is swallowed; other exceptions reach the code that warned.
void default_showwarning(const std::string& message, const Category& category, const std::string& filename,
                         int lineno, runtime::logging::Stream* file, const std::optional<std::string>& line) {
    std::string text = formatwarning(message, category, filename, lineno, line);
    try {
        if (file) file->write(text);
        else logging::stderr_stream()->write(text);
    } catch (const OSError&) {
        // The stream is gone; a warning is not worth failing the caller for.
    }
}

void warn_explicit(const std::string& message, const Category& category, const std::string& filename, int lineno,
                   const std::string& module) {
    // Copied under the lock and called after it is released: a hook that warns or reads the
    // filters would otherwise block on the mutex its own thread holds.
    ShowWarning hook = nullptr;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        Key key{message, &category, lineno};
        auto& registry = s.registries[module];
        // Checked before the filters, so a repeat from the same module and line costs one lookup.
        if (registry.count(key)) return;
        std::string action = "default";
        for (const auto& c : s.filters) {
            const Filter& f = c.filter;
            if (category.is_subclass_of(*f.category) && starts_with_match(c.message.get(), message) &&
                starts_with_match(c.module.get(), module) && (f.lineno == 0 || f.lineno == lineno)) {
                action = f.action;
                break;
            }
        }
        // Neither "error" nor "ignore" records the key, so an "error" warning raises each time it
        // is issued.
        if (action == "error") throw WarningError(category, message);
        if (action == "ignore") return;
        if (action == "once") {
            // Recorded for this module even when another module already showed the text, so the
            // next repeat stops at the early check.
            registry.insert(key);
            if (!s.onceregistry.insert(Key{message, &category, 0}).second) return;
        } else if (action == "module") {
            Key any_line{message, &category, 0};
            bool shown = registry.count(any_line) > 0;
            registry.insert(key);
            if (shown) return;
            registry.insert(any_line);
        } else if (action == "default") {
            registry.insert(key);
        }
        hook = s.hook;
    }
    hook(message, category, filename, lineno, nullptr, std::nullopt);
}

// Reads from the top of the file on each call. A last line without a line feed gets one, and a
// number past the end gives an empty string, which formatwarning leaves out.
std::string getline(const std::string& filename, int lineno) {
    if (lineno < 1) return {};
    std::ifstream in(filename, std::ios::binary);
    std::string line;
    for (int i = 0; i < lineno; ++i)
        if (!std::getline(in, line)) return {};
    return line + "\n";
}

}  // namespace runtime::warnings
