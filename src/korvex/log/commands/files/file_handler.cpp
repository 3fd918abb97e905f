#include "korvex/log/commands/files/file_handler.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/files/path_inside.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/mime_types.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace fs = std::filesystem;
using runtime::Map;
using runtime::Value;
using runtime::aio::Task;

const std::vector<std::string> IGNORE_FILES = {"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"};

namespace {

// fnmatch restricted to "*": every other character stands for itself.
bool component_matches(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

bool ignored(const std::string& path) {
    const auto parts = components(path);
    for (const auto& pattern : IGNORE_FILES) {
        const auto pat = components(pattern);
        if (pat.size() > parts.size()) continue;
        bool all = true;
        for (size_t k = 1; k <= pat.size() && all; ++k) all = component_matches(pat[pat.size() - k], parts[parts.size() - k]);
        if (all) return true;
    }
    return false;
}

std::string lower_key(const std::string& name) {
    std::string out;
    icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

struct Entry {
    std::string name;
    std::string sort_key;
    int64_t size = 0;
    bool is_dir = false;
    bool skip = false;
    bool descend = false;
};

[[noreturn]] void raise_outside(const fs::path& name) {
    throw runtime::FileNotFoundError(runtime::text::format("No such file or directory: '{}'", name.string()));
}

// One level of a listing, sorted; blocking.
std::vector<Entry> list_level(const fs::path& base, const std::string& folder) {
    if (!lexically_inside(base, folder) || fs::path(folder).is_absolute()) raise_outside(folder);
    const fs::path listed = folder.empty() ? base : base / folder;
    if (!resolves_inside(base, listed)) {
        struct stat st {};
        if (::stat(listed.c_str(), &st) != 0) runtime::raise_os_error(listed.string(), errno);
        raise_outside(folder);
    }
    std::unique_ptr<DIR, CloseDir> d(::opendir(listed.c_str()));
    if (!d) runtime::raise_os_error(listed.string(), errno);
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = listed / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) runtime::raise_os_error(path.string(), errno);
        Entry entry{name, lower_key(name), static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode)};
        entry.skip = ignored(path.string());
        if (entry.is_dir && !entry.skip) {
            struct stat lst {};
            const bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
            // A linked directory is followed only when it stays below `dir` and is not one of the
            // directories being listed (which would list forever).
            entry.descend = !link || (resolves_inside(base, path) && !resolves_inside(path, listed));
        }
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });
    return entries;
}

Value page(int64_t count, std::string text) {
    Value out = Value::new_map();
    out["count"] = count;
    out["file_content"] = std::move(text);
    return out;
}

}  // namespace

FileHandler::FileHandler(fs::path _dir) : dir(std::move(_dir)) {}

Task<Value> FileHandler::listdir(std::string folder, int _depth, Value _parent_id) {
    auto work = [base = dir, folder] { return list_level(base, folder); };
    auto entries = co_await runtime::aio::offload(std::move(work));
    Value out = Value::new_list();
    int64_t index = 0;
    for (auto& entry : entries) {
        const int64_t position = index++;
        if (entry.skip) continue;
        const std::string item_path = folder.empty() ? entry.name : folder + "/" + entry.name;
        const std::string id = runtime::text::format("{}-{}", _depth, position);
        Value item = Value::new_map();
        item["file_name"] = entry.name;
        item["file_size"] = entry.size;
        item["is_dir"] = entry.is_dir;
        item["id"] = id;
        item["parent_id"] = _parent_id;
        item["item_path"] = item_path;
        out.as_list().push_back(std::move(item));
        if (entry.descend) {
            Value nested = co_await listdir(item_path, _depth + 1, Value(id));
            for (auto& child : nested.as_list()) out.as_list().push_back(std::move(child));
        }
    }
    co_return out;
}

Task<Value> FileHandler::read_file(std::string filename, bool /*read_lines*/) {
    const fs::path full = dir / filename;
    const auto guess = runtime::fs::guess_type(full.filename().string());
    if (guess && guess->find("text") == std::string::npos && guess->find("xml") == std::string::npos) {
        Value out = Value::new_map();
        out["filename"] = filename;
        out["file_content"] = "Could not read file.";
        co_return out;
    }
    auto check = [base = dir, full, filename] {
        if (!lexically_inside(base, filename)) return false;
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) runtime::raise_os_error(full.string(), errno);
        return resolves_inside(base, full);
    };
    const bool inside = co_await runtime::aio::offload(std::move(check));
    if (!inside) raise_outside(filename);
    Value lines = co_await read_lines(full.string());
    Value out = Value::new_map();
    out["file_name"] = filename;
    out["file_content"] = lines.at("file_content");
    out["content_type"] = guess ? *guess : std::string("text/plain");
    co_return out;
}

Task<Value> FileHandler::read_bytes(std::string logfile, int64_t log_start, int64_t log_size, int64_t offset,
                                    int64_t limit) {
    auto work = [=] { return read_byte_window(logfile, log_start, log_size, offset, limit); };
    auto bytes = co_await runtime::aio::offload(std::move(work));
    co_return page(bytes.count, std::move(bytes.text));
}

Task<Value> FileHandler::read_lines(std::string logfile, std::optional<int64_t> offset, std::optional<int64_t> limit,
                                    int64_t log_start, int64_t log_size) {
    if (offset.has_value() != limit.has_value())
        throw runtime::TypeError("read_lines needs both offset and limit, or neither");
    if ((offset && *offset < 0) || (limit && *limit < 0))
        throw runtime::ValueError(runtime::text::format("offset and limit must not be negative: {}, {}", *offset, *limit));
    auto work = [=] {
        const int64_t first = offset.value_or(0);
        const int64_t end = offset && *limit <= INT64_MAX - first ? first + *limit : INT64_MAX;
        std::string text;
        bool full = false;  // the page stops before the line that would take it past its bound
        const int64_t count = scan_window_lines(logfile, log_start, log_size, first, end, [&](int64_t, std::string_view line) {
            full = full || static_cast<int64_t>(text.size() + line.size()) > kMaxPageBytes;
            if (!full) text.append(line);
        });
        return std::pair<int64_t, std::string>(count, std::move(text));
    };
    auto [count, text] = co_await runtime::aio::offload(std::move(work));
    co_return page(count, std::move(text));
}

}  // namespace korvex::log::commands
