#pragma once
// Loads the package the way the command line needs it: every module's one-time set-up, in
// dependency order. Idempotent; call once at program start, before the event loop runs.
namespace korvex::log {

void init();

}  // namespace korvex::log
