// The portal call-back of `korvex logs view`: one JSON POST telling the results portal where the
// live view listens.
#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>

#include "korvex/log/commands/cli/logs.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::logs {

namespace {

constexpr long kCallbackTimeoutSeconds = 15;

// libcurl, loaded on the first call-back: linked in, it and the two dozen libraries it brings
// cost every start of the program some 20 ms, and most starts never call back.
struct CurlApi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

template <class F>
void load_symbol(void* library, const char* name, F& into) {
    into = reinterpret_cast<F>(::dlsym(library, name));
    if (!into) throw runtime::RuntimeError(runtime::text::format("libcurl lacks {}", name));
}

// Loaded and initialised once; a failure is raised at every call-back.
const CurlApi& curl_api() {
    static const CurlApi api = [] {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            throw runtime::RuntimeError(runtime::text::format("Cannot load libcurl: {}", why ? why : "unknown error"));
        }
        CurlApi loaded{};
        load_symbol(library, "curl_global_init", loaded.global_init);
        load_symbol(library, "curl_easy_init", loaded.easy_init);
        load_symbol(library, "curl_easy_setopt", loaded.easy_setopt);
        load_symbol(library, "curl_easy_perform", loaded.easy_perform);
        load_symbol(library, "curl_easy_cleanup", loaded.easy_cleanup);
        load_symbol(library, "curl_easy_strerror", loaded.easy_strerror);
        load_symbol(library, "curl_slist_append", loaded.slist_append);
        load_symbol(library, "curl_slist_free_all", loaded.slist_free_all);
        const CURLcode global = loaded.global_init(CURL_GLOBAL_DEFAULT);
        if (global != CURLE_OK)
            throw runtime::RuntimeError(runtime::text::format("curl_global_init: {}", loaded.easy_strerror(global)));
        return loaded;
    }();
    return api;
}

struct CurlDelete {
    void operator()(CURL* handle) const noexcept { curl_api().easy_cleanup(handle); }
};
struct SlistDelete {
    void operator()(curl_slist* list) const noexcept { curl_api().slist_free_all(list); }
};

// The answer is not examined; it is read and dropped so the connection ends cleanly.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

bool has_http_scheme(std::string_view url) {
    auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    std::string head = lower(url.substr(0, 8));
    return head.starts_with("http://") || head.starts_with("https://");
}

void check(CURLcode code, const char* what) {
    if (code != CURLE_OK)
        throw runtime::RuntimeError(runtime::text::format("{}: {}", what, curl_api().easy_strerror(code)));
}

}  // namespace

void ViewSubcommand::_post_host_port_to_zentrix(const std::string& host, int64_t port,
                                                 const std::string& callback_url,
                                                 const std::optional<std::string>& callback_token,
                                                 const std::string& job_uid) {
    runtime::Value body = runtime::Value::new_map();
    body["host"] = host;
    body["port"] = port;
    body["job_uid"] = job_uid;
    runtime::logging::get_logger("korvex.log.commands.logs")
        .info(runtime::text::format("Post data back to zentrix: {}", runtime::str(body)));

    // Without a scheme libcurl would guess one; a call-back URL must say http or https.
    if (!has_http_scheme(callback_url)) {
        throw runtime::ValueError(runtime::text::format("Invalid call-back URL {}: it must start with http:// or https://",
                                                        runtime::repr(runtime::Value(callback_url))));
    }
    const CurlApi& api = curl_api();
    std::unique_ptr<CURL, CurlDelete> curl(api.easy_init());
    if (!curl) throw runtime::RuntimeError("curl_easy_init failed");

    const std::string json = runtime::json::dumps(body);
    curl_slist* raw_headers = api.slist_append(nullptr, "Content-Type: application/json");
    // The token goes only into this header: never into a log line or an error message.
    if (callback_token && !callback_token->empty()) {
        raw_headers = api.slist_append(raw_headers, ("authorization: " + *callback_token).c_str());
    }
    std::unique_ptr<curl_slist, SlistDelete> headers(raw_headers);

    CURL* h = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    check(api.easy_setopt(h, CURLOPT_URL, callback_url.c_str()), "call-back URL");
    check(api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "call-back protocols");
    check(api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L), "call-back redirects");
    check(api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "call-back TLS");
    check(api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "call-back TLS");
    check(api.easy_setopt(h, CURLOPT_TIMEOUT, kCallbackTimeoutSeconds), "call-back time-out");
    check(api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "call-back signals");
    check(api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()), "call-back headers");
    check(api.easy_setopt(h, CURLOPT_POSTFIELDS, json.c_str()), "call-back body");
    check(api.easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size())), "call-back body");
    check(api.easy_setopt(h, CURLOPT_WRITEFUNCTION, discard), "call-back answer");
    check(api.easy_setopt(h, CURLOPT_ERRORBUFFER, error), "call-back errors");
    CURLcode code = api.easy_perform(h);
    if (code != CURLE_OK) {
        throw runtime::RuntimeError(runtime::text::format("Call-back to {} failed: {}", callback_url,
                                                          error[0] ? error : api.easy_strerror(code)));
    }
}

}  // namespace korvex::log::commands::logs
