#pragma once
// HTTP errors a handler (or the framework itself) raises to end a request with a status.
#include <stdexcept>
#include <string>
#include <string_view>

namespace runtime::web {

// The standard reason phrase of `status` ("Not Found"); "Unknown" for codes without one.
std::string_view reason_phrase(int status) noexcept;

// Carries a status code and its reason phrase (the exception's message). Error middleware turns
// it into an answer; without middleware the framework answers "<status>: <reason>" as text.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(int status);
    HttpError(int status, std::string reason);
    int status() const noexcept { return status_; }
    const char* reason() const noexcept { return what(); }

private:
    int status_;
};

}  // namespace runtime::web
