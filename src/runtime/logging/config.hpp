#pragma once
// Dictionary configuration, version 1, in the subset the package's settings use:
//   version (must be 1), disable_existing_loggers (default true), formatters {id: {format,
//   datefmt}}, handlers {id: {class, level, formatter, stream, filename, mode}}, loggers
//   {name: {level, propagate, handlers}}, root {level, handlers}.
// Handler classes: "logging.StreamHandler" (stream "ext://sys.stdout" or "ext://sys.stderr"),
// "logging.FileHandler", "logging.NullHandler".
//
// Applying a configuration never closes a handler: handlers it does not name keep working, and
// a logger it configures is given exactly the handlers it lists (the others are detached).
// Errors (bad version, unknown level or class, a missing formatter or handler id) raise
// ValueError before any logger is changed.
#include "runtime/value/value.hpp"

namespace runtime::logging {

void dict_config(const Value& config);

}  // namespace runtime::logging
