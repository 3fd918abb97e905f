/*
 * Turns a configuration value into logger settings in two phases. The first builds the formatters,
 * then the handlers that refer to them by id, then one plan for each listed logger, and throws on
 * the bad entries it finds. The second disables loggers the configuration leaves out and then
 * carries out the plans, which hold resolved levels and handlers and need no further look-ups.
 * Opening a log file belongs to the first phase, since a file handler opens it when constructed.
 */
#include "runtime/logging/config.hpp"

#include <map>
#include <memory>

#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"

namespace runtime::logging {

namespace {

// An integer is taken as the level itself, and text goes to check_level. A level that is present
// but neither of these, null included, throws; callers skip this function only when the key is
// absent.
int level_of(const Value& v) {
    if (v.is_int()) return static_cast<int>(v.as_int());
    if (v.is_text()) return check_level(v.as_text());
    throw ValueError("Unknown level: " + value_text(v, true));
}

// An absent or null section reads as an empty mapping, so the caller's loop simply does nothing.
// The result refers into config or to the static empty map, so config must outlive its use.
const Map& section(const Value& config, std::string_view key) {
    static const Map empty;
    const Value* v = config.find(key);
    if (!v || v->is_null()) return empty;
    if (!v->is_map()) throw ValueError("Unable to configure '" + std::string(key) + "': not a mapping");
    return v->as_map();
}

std::shared_ptr<Stream> stream_of(const Value& v) {
    if (!v.is_text() || v.as_text() == "ext://sys.stderr") return stderr_stream();
    if (v.as_text() == "ext://sys.stdout") return stdout_stream();
    throw ValueError("Unable to configure stream " + value_text(v, true));
}

std::shared_ptr<Handler> make_handler(const std::string& id, const Map& spec,
                                      const std::map<std::string, std::shared_ptr<Formatter>>& formatters) {
    std::string cls = spec.get("class", "logging.StreamHandler").is_text() ? spec.get("class").as_text() : "";
    std::shared_ptr<Handler> handler;
    if (cls == "logging.StreamHandler") {
        handler = std::make_shared<StreamHandler>(stream_of(spec.get("stream")));
    } else if (cls == "logging.FileHandler") {
        // A filename must be text, while a mode that is not text falls back to appending.
        Value filename = spec.get("filename");
        if (!filename.is_text()) throw ValueError("Unable to configure handler '" + id + "': no filename");
        Value mode = spec.get("mode", "a");
        handler = std::make_shared<FileHandler>(filename.as_text(), mode.is_text() ? mode.as_text() : "a");
    } else if (cls == "logging.NullHandler") {
        handler = std::make_shared<NullHandler>();
    } else {
        throw ValueError("Unable to configure handler '" + id + "': unknown class '" + cls + "'");
    }
    handler->set_name(id);
    if (const Value* level = spec.find("level")) handler->set_level(level_of(*level));
    if (const Value* f = spec.find("formatter")) {
        // A value that is not text is sent to end() so that it shares the error for an unknown id.
        auto it = f->is_text() ? formatters.find(f->as_text()) : formatters.end();
        if (it == formatters.end()) throw ValueError("Unable to configure handler '" + id + "': unknown formatter " + value_text(*f, true));
        handler->set_formatter(it->second);
    }
    return handler;
}

// An empty optional leaves that setting of the logger alone. An empty handler list is different:
// it detaches every handler.
struct LoggerPlan {
    Logger* logger;
    std::optional<int> level;
    bool propagate;
    std::optional<std::vector<std::shared_ptr<Handler>>> handlers;
};

// Ids resolve to shared pointers, so two loggers that list the same id get the same handler
// object.
std::optional<std::vector<std::shared_ptr<Handler>>> handlers_of(
    const Map& spec, const std::map<std::string, std::shared_ptr<Handler>>& handlers) {
    const Value* ids = spec.find("handlers");
    if (!ids) return std::nullopt;
    std::vector<std::shared_ptr<Handler>> out;
    if (ids->is_list()) {
        for (const auto& id : ids->as_list()) {
            auto it = id.is_text() ? handlers.find(id.as_text()) : handlers.end();
            if (it == handlers.end()) throw ValueError("Unable to add handler " + value_text(id, true));
            out.push_back(it->second);
        }
    }
    return out;
}

}  // namespace

void dict_config(const Value& config) {
    if (!config.is_map()) throw ValueError("logging configuration must be a mapping");
    Value version = config.get("version");
    if (!version.is_int() || version.as_int() != 1) throw ValueError("Unsupported version: " + value_text(version));
    if (truthy(config.get("incremental", false))) throw ValueError("incremental configuration is not supported");

    std::map<std::string, std::shared_ptr<Formatter>> formatters;
    for (const auto& [id, spec] : section(config, "formatters")) {
        std::optional<std::string> fmt, datefmt;
        if (const Value* f = spec.find("format"); f && f->is_text()) fmt = f->as_text();
        if (const Value* d = spec.find("datefmt"); d && d->is_text()) datefmt = d->as_text();
        formatters[id] = std::make_shared<Formatter>(fmt, datefmt);
    }
    std::map<std::string, std::shared_ptr<Handler>> handlers;
    for (const auto& [id, spec] : section(config, "handlers")) {
        if (!spec.is_map()) throw ValueError("Unable to configure handler '" + id + "'");
        handlers[id] = make_handler(id, spec.as_map(), formatters);
    }

    // Everything is checked before the first logger changes.
    std::vector<LoggerPlan> plans;
    auto plan = [&](Logger& logger, const Value& spec, bool is_root) {
        if (!spec.is_map()) throw ValueError("Unable to configure logger '" + logger.name() + "'");
        const Map& m = spec.as_map();
        LoggerPlan p{&logger, std::nullopt, true, handlers_of(m, handlers)};
        if (const Value* level = m.find("level")) p.level = level_of(*level);
        // The root keeps its present flag whatever its entry says; other loggers propagate unless
        // told not to.
        p.propagate = is_root ? logger.propagate() : truthy(m.get("propagate", true));
        plans.push_back(std::move(p));
    };
    std::vector<std::string> named;
    for (const auto& [name, spec] : section(config, "loggers")) {
        plan(get_logger(name), spec, false);
        named.push_back(name);
    }
    if (const Value* root = config.find("root"); root && !root->is_null()) plan(get_logger(), *root, true);

    if (truthy(config.get("disable_existing_loggers", true))) {
        for (Logger* l : all_loggers()) {
            // With app configured, app.db is kept and apple is not, because the prefix test adds
            // the dot.
            bool kept = false;
            for (const auto& n : named)
                if (l->name() == n || l->name().starts_with(n + ".")) kept = true;
            if (!kept) l->set_disabled(true);
        }
    }
    for (auto& p : plans) {
        // This follows the disabling pass, so a planned logger ends enabled even if an earlier
        // configuration had disabled it.
        p.logger->set_disabled(false);
        if (p.level) p.logger->set_level(*p.level);
        p.logger->set_propagate(p.propagate);
        if (p.handlers) {
            p.logger->clear_handlers();
            for (auto& h : *p.handlers) p.logger->add_handler(h);
        }
    }
}

}  // namespace runtime::logging
