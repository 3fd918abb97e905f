#pragma once
// The runtime's warnings: categories, an ordered filter list, `warn` with a per-location
// registry, and a replaceable display hook.
//
// The first filter that matches a warning decides its action: "always" (show every time),
// "default" (once per location), "module" (once per module), "once" (once per text and
// category), "ignore", or "error" (raise WarningError). Message patterns (case-insensitive)
// and module patterns are regular expressions matched at the start of the text only:
// "korvex\..*" matches "korvex.x", not "korvexx".
//
// Thread-safe: one lock guards filters, registries and the hook; the hook itself runs outside
// it, on the thread that warned.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace runtime::logging {
class Stream;
}

namespace runtime::warnings {

// A category; `parent` makes subclass matching work (a filter for Warning matches every
// category). Categories live for the whole process.
class Category {
public:
    Category(std::string name, const Category* parent) : name_(std::move(name)), parent_(parent) {}
    const std::string& name() const noexcept { return name_; }
    bool is_subclass_of(const Category& other) const noexcept;

private:
    std::string name_;
    const Category* parent_;
};

const Category& Warning();
const Category& UserWarning();
const Category& DeprecationWarning();
const Category& PendingDeprecationWarning();
const Category& RuntimeWarning();
const Category& FutureWarning();
const Category& ImportWarning();
const Category& ResourceWarning();

// What the "error" action raises; kind() is the category's name.
class WarningError : public Error {
public:
    WarningError(const Category& category, const std::string& message) : Error(message), category_(&category) {}
    const char* kind() const noexcept override { return category_->name().c_str(); }
    const Category& category() const noexcept { return *category_; }

private:
    const Category* category_;
};

struct Filter {
    std::string action;
    std::string message;  // pattern text; empty matches every message
    const Category* category = nullptr;
    std::string module;   // pattern text; empty matches every module
    int lineno = 0;       // 0 matches every line
    friend bool operator==(const Filter& a, const Filter& b) {
        return a.action == b.action && a.message == b.message && a.category == b.category &&
               a.module == b.module && a.lineno == b.lineno;
    }
};

// Adds a filter at the front (or the end with `append`), after removing an identical one.
// Raises ValueError for an unknown action or an invalid pattern.
void filterwarnings(std::string_view action, std::string_view message = "", const Category& category = Warning(),
                    std::string_view module = "", int lineno = 0, bool append = false);
void simplefilter(std::string_view action, const Category& category = Warning(), int lineno = 0, bool append = false);
// The filter list, and its replacement as a whole (patterns are checked; ValueError on error).
std::vector<Filter> filters();
void set_filters(const std::vector<Filter>& filters);
void resetwarnings();

// The display hook: message, category, file name, line number, an output stream or none, and
// the source line or none. A plain function, so hooks compare by identity.
using ShowWarning = void (*)(const std::string& message, const Category& category, const std::string& filename,
                             int lineno, runtime::logging::Stream* file, const std::optional<std::string>& line);
ShowWarning showwarning();
void set_showwarning(ShowWarning hook);
// The default hook: formatwarning() written to the standard error stream.
void default_showwarning(const std::string& message, const Category& category, const std::string& filename,
                         int lineno, runtime::logging::Stream* file, const std::optional<std::string>& line);
// "file:lineno: Category: message\n", then "  line\n" when a source line is known.
std::string formatwarning(const std::string& message, const Category& category, const std::string& filename,
                          int lineno, const std::optional<std::string>& line = std::nullopt);

// Issues a warning attributed to `module` at `filename`:`lineno`.
void warn_explicit(const std::string& message, const Category& category, const std::string& filename, int lineno,
                   const std::string& module);

// Line `lineno` (from 1) of a text file, with its line feed; empty when unavailable.
std::string getline(const std::string& filename, int lineno);

}  // namespace runtime::warnings
