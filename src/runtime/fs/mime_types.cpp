/*
 * Guesses a MIME type from the text of a file name alone; the file need not exist. The name is cut
 * to its last path component, then to its last dot and what follows, and that extension is looked
 * up in a fixed table, first as written and then in lower case. A name with no extension or an
 * unlisted one gives no type, so the caller has to choose its own default.
 */
#include "runtime/fs/mime_types.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace runtime::fs {

namespace {

// Keys carry their dot and must be in lower case, or the second lookup in guess_type cannot find
// them. Both sides are views of string literals, which live as long as the program; views of
// temporary strings would dangle.
const std::unordered_map<std::string_view, std::string_view>& table() {
    static const std::unordered_map<std::string_view, std::string_view> types = {
        {".txt", "text/plain"}, {".text", "text/plain"}, {".conf", "text/plain"}, {".def", "text/plain"},
        {".list", "text/plain"}, {".in", "text/plain"}, {".ini", "text/plain"},
        {".c", "text/plain"}, {".h", "text/plain"}, {".pl", "text/plain"}, {".bat", "text/plain"},
        {".csv", "text/csv"}, {".tsv", "text/tab-separated-values"},
        {".html", "text/html"}, {".htm", "text/html"}, {".css", "text/css"},
        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".md", "text/markdown"},
        {".markdown", "text/markdown"}, {".py", "text/x-python"}, {".sh", "application/x-sh"},
        {".rtx", "text/richtext"}, {".sgml", "text/x-sgml"}, {".vcf", "text/x-vcard"},
        {".etx", "text/x-setext"}, {".xml", "text/xml"}, {".xsl", "application/xml"},
        {".rdf", "application/xml"}, {".wsdl", "application/xml"}, {".xpdl", "application/xml"},
        {".svg", "image/svg+xml"}, {".xhtml", "application/xhtml+xml"}, {".xht", "application/xhtml+xml"},
        {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
        {".pdf", "application/pdf"}, {".zip", "application/zip"}, {".gz", "application/gzip"},
        {".tar", "application/x-tar"}, {".bin", "application/octet-stream"}, {".exe", "application/octet-stream"},
        {".so", "application/octet-stream"}, {".o", "application/octet-stream"}, {".a", "application/octet-stream"},
        {".pyc", "application/x-python-code"}, {".pyo", "application/x-python-code"},
        {".doc", "application/msword"}, {".xls", "application/vnd.ms-excel"},
        {".ppt", "application/vnd.ms-powerpoint"}, {".wasm", "application/wasm"},
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".bmp", "image/bmp"}, {".ico", "image/vnd.microsoft.icon"}, {".tif", "image/tiff"},
        {".tiff", "image/tiff"}, {".webp", "image/webp"}, {".avif", "image/avif"},
        {".mp3", "audio/mpeg"}, {".wav", "audio/x-wav"}, {".mp4", "video/mp4"}, {".mpeg", "video/mpeg"},
        {".avi", "video/x-msvideo"}, {".webm", "video/webm"}, {".eml", "message/rfc822"},
        {".mht", "message/rfc822"}, {".mhtml", "message/rfc822"}, {".woff", "font/woff"},
        {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
    };
    return types;
}

}  // namespace

std::optional<std::string> guess_type(std::string_view filename) {
    // Without this cut a directory's dot would count: "conf.d/readme" would give ".d/readme".
    const auto slash = filename.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    // A leading dot alone starts no extension: ".html" has no type, while "a.tar.gz" gives ".gz"
    // and so application/gzip.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(base.substr(dot));
    if (auto it = table().find(ext); it != table().end()) return std::string(it->second);
    // The lambda takes unsigned char because tolower on a negative char is undefined. "A.PNG" is
    // found after this step, as ".png".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (auto it = table().find(ext); it != table().end()) return std::string(it->second);
    return std::nullopt;
}

}  // namespace runtime::fs
