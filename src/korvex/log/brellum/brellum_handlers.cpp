// The screen handler and the managed handlers.
#include <cstdlib>
#include <mutex>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/error.hpp"

namespace korvex::log::brellum {

namespace logging = runtime::logging;

// The base starts with no stream, and a null `stream` leaves `stream_` empty, which `stream()`
// reads as "follow standard output". `set_coloured` then installs the first formatter.
ScreenHandler::ScreenHandler(std::shared_ptr<logging::Stream> stream, bool coloured) : StreamHandler(NoStream{}) {
    set_stream(std::move(stream));
    set_coloured(coloured);
}

std::shared_ptr<logging::Stream> ScreenHandler::stream() {
    std::lock_guard lock(mutex());
    // Standard output is looked up on each call and not stored, so a later replacement of it takes
    // effect at the next record.
    return stream_ ? stream_ : logging::stdout_stream();
}

void ScreenHandler::set_stream(std::shared_ptr<logging::Stream> stream) {
    std::lock_guard lock(mutex());
    stream_ = std::move(stream);
}

void ScreenHandler::emit_prepared(std::string& text) {
    // This shared pointer keeps the stream alive through the write and flush even if `set_stream`
    // replaces it meanwhile.
    auto s = stream();
    if (!s) throw runtime::ValueError("I/O operation on closed file.");
    s->write(text);
    s->flush();
}

void ScreenHandler::set_coloured(bool coloured) {
    coloured_ = coloured;
    // Replaces whatever formatter was set before, even when the flag is unchanged; building one
    // also installs the Brellum record factory again.
    if (coloured) set_formatter(std::make_shared<ColouredScreenFormatter>());
    else set_formatter(std::make_shared<ScreenFormatter>());
}

std::string ScreenHandler::text() { return std::string("< ") + class_name() + " - " + stream()->name() + " >"; }

namespace {
std::once_flag managed_once;
ManagedHandlers* managed = nullptr;
}  // namespace

void init() {
    // Concurrent first callers wait here until `managed` is set; if construction throws, the flag
    // stays unset and the next call tries again.
    std::call_once(managed_once, [] {
        // Never destroyed: the exit hook and late loggers may still use them.
        managed = new ManagedHandlers{std::make_shared<TaskLogHandler>(std::nullopt), std::make_shared<ScreenHandler>()};
        std::atexit(&closeManagedHandlers);
    });
}

ManagedHandlers& managed_handlers() {
    init();
    return *managed;
}

void closeManagedHandlers() {
    if (!managed) return;
    auto out = logging::stdout_stream();
    auto err = logging::stderr_stream();
    for (logging::StreamHandler* handler : {static_cast<logging::StreamHandler*>(managed->tasklog.get()),
                                           static_cast<logging::StreamHandler*>(managed->screen.get())}) {
        try {
            auto stream = handler->stream();
            // Compares pointers: a screen handler without its own stream returns standard output
            // itself and is skipped, so that stays open.
            if (stream == out || stream == err) continue;
            handler->close();
        } catch (...) {
            // At exit a failing close must not keep the other handler from being closed.
        }
    }
}

}  // namespace korvex::log::brellum
