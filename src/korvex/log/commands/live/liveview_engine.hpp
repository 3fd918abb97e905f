#pragma once
// The live view's application: a running job's run directory followed over Socket.IO.
//
// The combined service `LoopbackServer` joins this class and `LogViewerServer` in one
// application, so both derive *virtually* from runtime::web::Application and the combined class
// lists `LiveViewSIO` first among its bases: C++ then builds the one Application, this class, and
// the web service in that order, which is the order the live view needs (its endpoint and hooks
// are installed before the web service adds its routes and middleware).
//
// Without a run directory (archive mode) the object adds nothing to the application. Following a
// running job (the reporter subscription, Socket.IO namespace "/liveview", tails) is not part of
// this build: constructing with a run directory raises RuntimeError saying so.
#include <filesystem>
#include <optional>

#include "runtime/web/application.hpp"

namespace korvex::log::commands {

struct LiveViewOptions {
    std::filesystem::path runinfo_dir;  // empty: archive mode
    bool keep_alive = false;
};

class LiveViewSIO : public virtual runtime::web::Application {
public:
    explicit LiveViewSIO(LiveViewOptions options = {});

    // Set only in live mode.
    std::optional<std::filesystem::path> runinfo_dir;
    bool keep_alive = false;
};

}  // namespace korvex::log::commands
