/*
 * Turns declared arguments into CLI11 options and a parsed command line back into one value per
 * destination. Every subcommand is constructed and bound to its own CLI11 app before parsing;
 * afterwards the binding of the parsed one collects its values, and its `run` receives them.
 * Computed defaults travel unevaluated inside Args until something asks for them. Command line
 * errors are answered by CLI11's own exit, while anything else thrown climbs to `main`.
 */
#include "korvex/cli/base.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <map>

#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::cli {

using runtime::Value;
using runtime::text::format;

namespace {

std::string dest_of(const Argument& argument) {
    if (!argument.dest.empty()) return argument.dest;
    // The last flag names the destination, so {"-p", "--port"} gives "port"; messages use the
    // first one instead.
    std::string flag = argument.flags.empty() ? std::string() : argument.flags.back();
    while (!flag.empty() && flag.front() == '-') flag.erase(0, 1);
    for (char& c : flag) {
        if (c == '-') c = '_';
    }
    return flag;
}

std::string display_name(const Argument& argument) {
    return argument.flags.empty() ? dest_of(argument) : argument.flags.front();
}

// As a typed option converts a given word; defaults that are texts go the same way.
Value convert(const Argument& argument, const std::string& word) {
    if (argument.type != Argument::Type::Integer) return Value(word);
    try {
        return Value(runtime::to_int(Value(word)));
    } catch (const runtime::Error&) {
        // A CLI11 error rather than a runtime one, so a bad number is reported as a command line
        // error with status 2.
        throw CLI::ValidationError(format("argument {}: invalid int value: '{}'", display_name(argument), word));
    }
}

Value default_of(const Argument& argument) {
    // Null means no default was declared. An unused "append" option then yields an empty list,
    // which `run` can walk without a null check.
    if (argument.default_value.is_null()) {
        if (argument.action == "store_true") return false;
        if (argument.action == "store_false") return true;
        if (argument.action == "append") return Value::new_list();
        return {};
    }
    if (argument.default_value.is_text()) return convert(argument, argument.default_value.as_text());
    return argument.default_value;
}

std::string replace_prog(std::string text, const std::string& prog) {
    // The search resumes behind the inserted text, so a program name that itself contains "{prog}"
    // is not expanded again and the loop ends. The 6 is the length of "{prog}".
    for (size_t at = text.find("{prog}"); at != std::string::npos; at = text.find("{prog}", at + prog.size())) {
        text.replace(at, 6, prog);
    }
    return text;
}

// Usage lines as the subcommand writes them ("{prog} [archive] [options]").
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        // Apps without an entry, such as the top level and the commands, keep CLI11's generated
        // usage.
        auto hit = usages.find(app);
        if (hit == usages.end()) return CLI::Formatter::make_usage(app, std::move(name));
        return "Usage: " + hit->second + "\n";
    }
    std::map<const CLI::App*, std::string> usages;
};

// One subcommand's options on a CLI11 app; `collect` turns the parse into Args.
class Binding {
public:
    Binding(CLI::App& app, const Subcommand& subcommand) : subcommand_(subcommand) {
        for (const auto& argument : subcommand.parser.arguments()) {
            CLI::Option* option;
            std::string names;
            // CLI11 takes all names of an option in one string, for example "-p,--port".
            for (const auto& flag : argument.flags) names += (names.empty() ? "" : ",") + flag;
            if (argument.action == "store_true" || argument.action == "store_false") {
                option = app.add_flag(names, argument.help);
            } else {
                option = app.add_option(names, argument.help);
                if (!argument.metavar.empty()) option->type_name(argument.metavar);
                // Repeatable, one word each time.
                if (argument.action == "append") option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->expected(1);
            }
            // Kept in the order of the parser's arguments: `collect` pairs the two lists by index,
            // so no argument may be added once the binding exists.
            options_.push_back(option);
        }
    }

    Args collect() const {
        Args args;
        const auto& arguments = subcommand_.parser.arguments();
        for (size_t i = 0; i < arguments.size(); ++i) {
            const Argument& argument = arguments[i];
            const CLI::Option& option = *options_[i];
            Value value;
            // Only the computation is stored here; it takes precedence over `default_value` and is
            // not even registered when the option was given.
            if (option.count() == 0 && argument.default_from) {
                args.set_default_from(dest_of(argument), argument.default_from);
                continue;
            }
            if (option.count() == 0) {
                value = default_of(argument);
            } else if (argument.action == "store_true") {
                value = true;
            } else if (argument.action == "store_false") {
                value = false;
            } else if (argument.action == "append") {
                value = Value::new_list();
                for (const auto& word : option.results()) value.as_list().push_back(convert(argument, word));
            } else {
                value = convert(argument, option.results().back());
            }
            args.set(dest_of(argument), std::move(value));
        }
        return args;
    }

private:
    const Subcommand& subcommand_;
    std::vector<CLI::Option*> options_;
};

}  // namespace

Value Args::get(std::string_view dest) const {
    if (auto deferred = deferred_.find(dest); deferred != deferred_.end()) {
        // If the computation throws, its entry stays, and the next `get` tries again.
        Value value = deferred->second();
        values_.set(dest, value);
        // Erased last, because `values` passes a view of this entry's own key as `dest`.
        deferred_.erase(deferred);
        return value;
    }
    return values_.get(dest);
}

void Args::set(std::string_view dest, Value value) {
    // An explicit value drops a pending computation, which would otherwise overwrite it on the
    // next `get`.
    if (auto deferred = deferred_.find(dest); deferred != deferred_.end()) deferred_.erase(deferred);
    values_.set(dest, std::move(value));
}

void Args::set_default_from(std::string_view dest, std::function<Value()> compute) {
    values_.set(dest, Value());  // holds the destination's place in the order
    deferred_.insert_or_assign(std::string(dest), std::move(compute));
}

// Each `get` removes the entry it computed, so the loop ends with nothing pending or with the
// first exception.
const runtime::Map& Args::values() const {
    while (!deferred_.empty()) get(deferred_.begin()->first);
    return values_;
}

void ArgumentParser::add_argument(Argument argument) {
    if (argument.flags.empty()) throw runtime::ValueError("an argument needs a flag or a name");
    arguments_.push_back(std::move(argument));
}

Args parse_args(const Subcommand& subcommand, const std::vector<std::string>& words) {
    CLI::App app(subcommand.description(), subcommand.name());
    Binding binding(app, subcommand);
    std::vector<std::string> reversed(words.rbegin(), words.rend());  // CLI11 takes them reversed
    try {
        app.parse(reversed);
        return binding.collect();
    } catch (const CLI::Error& e) {
        throw runtime::ValueError(e.what());
    }
}

namespace {

// Binding refers to the subcommand and the subcommand sits behind a pointer, so its address holds
// while the vector of these grows and moves them.
struct Chosen {
    CLI::App* app;
    std::unique_ptr<Subcommand> subcommand;
    std::unique_ptr<Binding> binding;
};

// Parses and runs; errors of the command line itself are CLI11's, the rest reach `main`.
int parse_and_run(int argc, const char* const* argv, const std::vector<std::shared_ptr<CommandWithSubcommands>>& commands) {
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "korvex";
    CLI::App app("korvex command line", program);
    app.require_subcommand(1);
    auto formatter = std::make_shared<UsageFormatter>();
    // Must precede the add_subcommand calls, since a CLI11 app takes over its parent's formatter
    // on creation. The usages can be filled in later because the formatter is shared.
    app.formatter(formatter);

    std::vector<Chosen> all;
    for (const auto& command : commands) {
        CLI::App* command_app = app.add_subcommand(command->name(), command->help());
        command_app->require_subcommand(1);
        for (const auto& make : command->SUBCOMMANDS()) {
            // Runs for all subcommands whatever was typed, so a constructor that throws ends even
            // `--help` with status 1.
            std::unique_ptr<Subcommand> subcommand = make();
            CLI::App* sub_app = command_app->add_subcommand(subcommand->name(), subcommand->help());
            sub_app->footer(subcommand->description());
            formatter->usages[sub_app] =
                replace_prog(subcommand->usage(), program + " " + command->name() + " " + subcommand->name());
            auto binding = std::make_unique<Binding>(*sub_app, *subcommand);
            all.push_back({sub_app, std::move(subcommand), std::move(binding)});
        }
    }

    Chosen* chosen = nullptr;
    Args args;
    try {
        app.parse(argc, argv);
        for (auto& candidate : all) {
            // Each level requires exactly one subcommand, so at most one candidate matches.
            if (candidate.app->parsed()) chosen = &candidate;
        }
        if (!chosen) throw CLI::RequiredError("a subcommand");
        args = chosen->binding->collect();
    } catch (const CLI::CallForHelp& e) {
        // The help exceptions derive from ParseError and have to be caught before it, or asking
        // for help would return 2.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    // Outside the try block, so that errors of the work itself reach `main` and give status 1, not
    // 2.
    chosen->subcommand->run(args);
    return 0;
}

}  // namespace

int main(int argc, const char* const* argv, const std::vector<std::shared_ptr<CommandWithSubcommands>>& commands) {
    // Whatever a subcommand does before it runs (its defaults may come from a configuration
    // file) fails the same way as its run: one line, status 1, never an abort.
    try {
        return parse_and_run(argc, argv, commands);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace korvex::cli
