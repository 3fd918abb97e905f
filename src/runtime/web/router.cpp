#include "runtime/web/router.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "runtime/error.hpp"
#include "runtime/fs/path.hpp"

namespace runtime::web {

namespace {

bool valid_name(std::string_view name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

// Paths are matched with "%" and white space percent-encoded, as a browser sends them: a name
// with a blank ("with%20space.txt") is then one `\S+`, while everything else (an encoded "/"
// above all) is matched decoded, as ever. "%" is encoded too, so that every "%" of the form
// starts an escape written here: a parameter is decoded exactly once, and a name that holds
// "%20" (asked for as "a%2520b") stays "a%20b".
bool kept_encoded(unsigned char c) { return c == '%' || c == ' ' || (c >= '\t' && c <= '\r'); }

bool needs_encoding(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return kept_encoded(static_cast<unsigned char>(c)); });
}

std::string match_form(std::string_view decoded) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string form;
    form.reserve(decoded.size() + 8);
    for (char c : decoded) {
        const auto byte = static_cast<unsigned char>(c);
        if (!kept_encoded(byte)) {
            form.push_back(c);
            continue;
        }
        form.push_back('%');
        form.push_back(kHex[byte >> 4]);
        form.push_back(kHex[byte & 0xF]);
    }
    return form;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes each value taken from the match form; false when one ends inside an escape (only an
// expression that cuts "%20" in two does that, and what it took names nothing).
bool decode_values(Fields& params) {
    for (auto& [name, value] : params) {
        if (value.find('%') == std::string::npos) continue;
        std::string decoded;
        decoded.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '%') {
                decoded.push_back(value[i]);
                continue;
            }
            if (i + 2 >= value.size() || hex_value(value[i + 1]) < 0 || hex_value(value[i + 2]) < 0) return false;
            decoded.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
            i += 2;
        }
        value = std::move(decoded);
    }
    return true;
}

}  // namespace

namespace {

// The template's pieces in order: literal text, and parameters as (name, expression).
struct Piece {
    bool literal = true;
    std::string text;  // the literal text, or the parameter's name
    std::string expr;  // the parameter's expression
};

std::vector<Piece> template_pieces(std::string_view tmpl) {
    std::vector<Piece> pieces;
    size_t i = 0;
    while (i < tmpl.size()) {
        size_t open = tmpl.find('{', i);
        if (tmpl.find('}', i) < open) throw ValueError("Unbalanced '}' in route template " + std::string(tmpl));
        auto text = tmpl.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
        if (!text.empty()) pieces.push_back({true, std::string(text), {}});
        if (open == std::string_view::npos) break;
        // The parameter ends at the brace that balances the opening one (regexes hold braces).
        int depth = 0;
        size_t close = open;
        for (; close < tmpl.size(); ++close) {
            if (tmpl[close] == '{') ++depth;
            if (tmpl[close] == '}' && --depth == 0) break;
        }
        if (close >= tmpl.size()) throw ValueError("Unbalanced '{' in route template " + std::string(tmpl));
        auto inner = tmpl.substr(open + 1, close - open - 1);
        auto colon = inner.find(':');
        auto name = inner.substr(0, colon);
        if (!valid_name(name)) throw ValueError("Bad parameter name in route template " + std::string(tmpl));
        auto expr = colon == std::string_view::npos ? std::string_view("[^/]+") : inner.substr(colon + 1);
        pieces.push_back({false, std::string(name), std::string(expr)});
        i = close + 1;
    }
    return pieces;
}

}  // namespace

std::string template_to_pattern(std::string_view tmpl) {
    std::string pattern;
    for (const auto& piece : template_pieces(tmpl)) {
        if (piece.literal) pattern += RE2::QuoteMeta(match_form(piece.text));
        else pattern += "(?P<" + piece.text + ">" + piece.expr + ")";
    }
    return pattern;
}

Router::Router() = default;
Router::~Router() = default;

void Router::add_get(std::string path_template, Handler handler, std::string name) {
    RE2::Options options;
    options.set_log_errors(false);
    auto regex = std::make_unique<RE2>(template_to_pattern(path_template), options);
    if (!regex->ok()) throw ValueError("Bad route template " + path_template + ": " + regex->error());
    Route route{std::move(name), std::move(regex), {}, std::move(handler)};
    for (const auto& [group, index] : route.regex->NamedCapturingGroups()) route.params.emplace_back(index, group);
    std::sort(route.params.begin(), route.params.end());  // template order
    const auto pieces = template_pieces(path_template);
    route.segments_only = true;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        // A one-segment parameter ends at the next "/" when the text after it begins with one.
        const bool ends_at_slash = k + 1 == pieces.size() || (pieces[k + 1].literal && pieces[k + 1].text[0] == '/');
        if (!piece.literal && (piece.expr != "[^/]+" || !ends_at_slash)) route.segments_only = false;
        route.pieces.push_back({piece.literal, piece.literal ? match_form(piece.text) : std::string()});
        if (piece.literal) route.slashes += static_cast<size_t>(std::count(piece.text.begin(), piece.text.end(), '/'));
    }
    routes_.push_back(std::move(route));
}

bool Router::Route::match_segments(std::string_view path, Fields& found) const {
    size_t at = 0;
    size_t param = 0;
    found.reserve(params.size());
    for (const auto& [literal, text] : pieces) {
        if (literal) {
            if (path.compare(at, text.size(), text) != 0) return false;
            at += text.size();
            continue;
        }
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end == at) return false;
        found.emplace_back(params[param++].second, std::string(path.substr(at, end - at)));
        at = end;
    }
    return at == path.size();
}

bool Router::Route::may_match(std::string_view path) const {
    if (pieces.size() == 1 && pieces.front().first) return path == pieces.front().second;
    size_t at = 0, end = path.size();
    auto first = pieces.begin(), last = pieces.end();
    if (first != last && first->first) {
        if (!path.starts_with(first->second)) return false;
        at = first->second.size();
        ++first;
    }
    if (first != last && std::prev(last)->first) {
        const std::string& text = std::prev(last)->second;
        if (!path.ends_with(text) || path.size() - text.size() < at) return false;
        end = path.size() - text.size();
        --last;
    }
    // The texts between, each found after the one before it, all before the last one.
    for (; first != last; ++first) {
        if (!first->first) continue;
        at = path.find(first->second, at);
        if (at == std::string_view::npos || at + first->second.size() > end) return false;
        at += first->second.size();
    }
    return true;
}

void Router::add_static(std::string prefix, std::string directory, std::string name) {
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    static_ = Static{std::move(prefix), std::move(directory), std::move(name)};
}

std::optional<Router::Match> Router::match(const std::string& path) const {
    // Most paths hold neither "%" nor white space: their match form is the path itself.
    const bool encoded = needs_encoding(path);
    const std::string encoded_form = encoded ? match_form(path) : std::string();
    const std::string& form = encoded ? encoded_form : path;
    // A path of ASCII bytes is matched by segments where a route allows it: "[^/]+" then takes
    // exactly the bytes up to the next "/", as the regex does (other bytes go to the regex,
    // which judges their UTF-8). Encoding changes neither the bytes' range nor the slashes.
    const bool ascii = std::all_of(form.begin(), form.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const auto slashes = static_cast<size_t>(std::count(form.begin(), form.end(), '/'));
    Fields params;  // reused by the routes tried: a match is built only for the one that matches
    for (const auto& route : routes_) {
        if ((route.segments_only && route.slashes != slashes) || !route.may_match(form)) continue;
        params.clear();
        if (ascii && route.segments_only) {
            if (!route.match_segments(form, params)) continue;
        } else {
            int groups = route.regex->NumberOfCapturingGroups();
            std::vector<re2::StringPiece> found(groups + 1);
            if (!route.regex->Match(form, 0, form.size(), RE2::ANCHOR_BOTH, found.data(), groups + 1)) continue;
            params.reserve(route.params.size());
            for (const auto& [index, name] : route.params) params.emplace_back(name, std::string(found[index]));
        }
        if (encoded && !decode_values(params)) continue;
        return Match{&route.handler, route.name, std::move(params)};
    }
    // The static route names files by the decoded path: its prefix is plain text, and the file
    // below it is judged by where the decoded name resolves.
    if (static_ && path.compare(0, static_->prefix.size(), static_->prefix) == 0) {
        return Match{nullptr, static_->name, {{"filename", path.substr(static_->prefix.size())}}};
    }
    return std::nullopt;
}

std::optional<std::string> Router::static_file(const std::string& path) const {
    if (!static_ || path.compare(0, static_->prefix.size(), static_->prefix) != 0) return std::nullopt;
    auto relative = std::string_view(path).substr(static_->prefix.size());
    // An absolute remainder ("//etc/passwd") would restart the join: judge it, like "..", by
    // where it resolves.
    if (!fs::is_within(static_->directory, relative)) return std::nullopt;
    auto file = fs::join(static_->directory, relative);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file;
}

std::vector<std::string> Router::names() const {
    std::vector<std::string> out;
    for (const auto& route : routes_) out.push_back(route.name);
    if (static_) out.push_back(static_->name);
    return out;
}

}  // namespace runtime::web
