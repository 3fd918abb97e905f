// The portal call-back of `korvex logs view`: one JSON POST telling the results portal where the
// live view listens.
#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <optional>

#include "korvex/log/commands/cli/logs.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/process/stop_signals.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::logs {

namespace {

constexpr long kCallbackTimeoutSeconds = 15;
// The longest the transfer waits without looking for a stop, should its wake-up be missed.
constexpr int kStopCheckMs = 250;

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
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_strerror) multi_strerror;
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
        load_symbol(library, "curl_multi_init", loaded.multi_init);
        load_symbol(library, "curl_multi_add_handle", loaded.multi_add_handle);
        load_symbol(library, "curl_multi_remove_handle", loaded.multi_remove_handle);
        load_symbol(library, "curl_multi_perform", loaded.multi_perform);
        load_symbol(library, "curl_multi_poll", loaded.multi_poll);
        load_symbol(library, "curl_multi_info_read", loaded.multi_info_read);
        load_symbol(library, "curl_multi_cleanup", loaded.multi_cleanup);
        load_symbol(library, "curl_multi_strerror", loaded.multi_strerror);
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
struct MultiDelete {
    void operator()(CURLM* multi) const noexcept { curl_api().multi_cleanup(multi); }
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

void check(CURLMcode code, const char* what) {
    if (code != CURLM_OK)
        throw runtime::RuntimeError(runtime::text::format("{}: {}", what, curl_api().multi_strerror(code)));
}

// Runs the transfer of `easy` to its end, unless a stop signal comes first: the portal's wait
// (a peer that takes the connection and never answers, a name lookup nobody answers) is the
// program's to end, not only the time-out's. The result of the transfer, or nothing when a stop
// abandoned it.
std::optional<CURLcode> perform_unless_stopped(CURL* easy) {
    const CurlApi& api = curl_api();
    std::unique_ptr<CURLM, MultiDelete> multi(api.multi_init());
    if (!multi) throw runtime::RuntimeError("curl_multi_init failed");
    check(api.multi_add_handle(multi.get(), easy), "call-back transfer");
    struct Detach {
        const CurlApi& api;
        CURLM* multi;
        CURL* easy;
        ~Detach() { api.multi_remove_handle(multi, easy); }
    } detach{api, multi.get(), easy};

    // The wake-up turns readable when a stop signal is caught; none before the program catches them.
    int stop_fd = runtime::process::stop_wake_fd();
    for (;;) {
        if (runtime::process::stop_pending()) return std::nullopt;
        int running = 0;
        check(api.multi_perform(multi.get(), &running), "call-back transfer");
        if (running == 0) break;
        curl_waitfd stop{stop_fd, CURL_WAIT_POLLIN, 0};
        check(api.multi_poll(multi.get(), &stop, stop_fd >= 0 ? 1 : 0, kStopCheckMs, nullptr), "call-back transfer");
        // Left readable by a wake-up that marked no stop, it would turn this loop into a spin.
        if (stop_fd >= 0 && (stop.revents & CURL_WAIT_POLLIN) && !runtime::process::stop_pending()) stop_fd = -1;
    }
    int queued = 0;
    while (CURLMsg* message = api.multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    }
    throw runtime::RuntimeError("call-back transfer: libcurl reported no result");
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
    // A transfer abandoned in its name lookup leaves the lookup's thread to finish on its own
    // rather than waiting for it. Older libcurl lacks the option; its lookups are then waited for.
    (void)api.easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    const std::optional<CURLcode> result = perform_unless_stopped(h);
    if (!result) return;  // stopped: the program is ending, the portal need not hear of it
    const CURLcode code = *result;
    if (code != CURLE_OK) {
        throw runtime::RuntimeError(runtime::text::format("Call-back to {} failed: {}", callback_url,
                                                          error[0] ? error : api.easy_strerror(code)));
    }
}

}  // namespace korvex::log::commands::logs
