#pragma once
// The route table behind Application (internal to runtime::web).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/web/application.hpp"

namespace re2 {
class RE2;
}

namespace runtime::web {

// Template text to an anchored RE2 pattern: literal text quoted (in the form paths are matched
// in, see Router::match), `{name}` one segment, `{name:regex}` the expression. Raises ValueError
// for unbalanced braces or a bad name.
std::string template_to_pattern(std::string_view path_template);

class Router {
public:
    Router();
    ~Router();

    void add_get(std::string path_template, Handler handler, std::string name);
    void add_static(std::string prefix, std::string directory, std::string name);

    struct Match {
        const Handler* handler = nullptr;  // null: the static route matched
        std::string name;
        Fields params;
    };
    // First route whose template matches the decoded `path` (the static route when its prefix
    // does). Templates see "%" and white space percent-encoded ("%25", "%20"), everything else
    // decoded, so `\S+` takes a name with a blank; parameter values come back decoded.
    std::optional<Match> match(const std::string& path) const;
    // The regular file of the static directory that `path` names, or nothing.
    std::optional<std::string> static_file(const std::string& path) const;
    std::vector<std::string> names() const;

private:
    struct Route {
        std::string name;
        std::unique_ptr<re2::RE2> regex;
        std::vector<std::pair<int, std::string>> params;  // group index, name
        Handler handler;
        // The template as (is literal, literal text) pieces, and whether each parameter is one
        // whole segment ("[^/]+" followed by "/" or the end): then an ASCII path is matched
        // without the regex.
        std::vector<std::pair<bool, std::string>> pieces;
        // A path without the template's literal texts in order (the first at its start, the last
        // at its end when the template begins or ends with one) cannot match, so most routes are
        // passed over without running their regex.
        bool may_match(std::string_view path) const;
        bool segments_only = false;
        // With segments only, a matching path holds exactly the template's literal slashes.
        size_t slashes = 0;
        bool match_segments(std::string_view path, Fields& found) const;
    };
    struct Static {
        std::string prefix, directory, name;
    };
    std::vector<Route> routes_;
    std::optional<Static> static_;
};

}  // namespace runtime::web
