#pragma once
// The framework's command line: commands with subcommands, each subcommand registering its
// options on `parser` in its constructor and doing its work in `run(args)`.
//
// Options follow the usual option-parser model: flags (`--port`) or one optional positional
// (nargs "?"), actions "store", "store_true" and "store_false", text or integer values, a default
// per destination. A text default of an integer option is converted like a given word. A default
// may instead be computed when the subcommand first asks for it (`default_from`: a configured
// value), so that neither `--help` nor an option given on the command line reads what it comes
// from. Parse errors print the usage and exit with status 2; an error raised while building a
// subcommand, computing a default or in `run` is printed as "Error: <message>" and exits with
// status 1.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value/value.hpp"

namespace korvex::cli {

// The parsed command line: one value per destination (no value when absent without default).
// A default computed on demand is computed by the first `get` of its destination (or `values`),
// which raises what the computation raises; later calls give the value it gave.
class Args {
public:
    runtime::Value get(std::string_view dest) const;
    void set(std::string_view dest, runtime::Value value);
    void set_default_from(std::string_view dest, std::function<runtime::Value()> compute);
    const runtime::Map& values() const;

private:
    mutable runtime::Map values_;
    mutable std::map<std::string, std::function<runtime::Value()>, std::less<>> deferred_;
};

struct Argument {
    enum class Type { Text, Integer };
    std::vector<std::string> flags;  // {"--port"}, or {"archive"} for a positional
    std::string action = "store";    // "store", "store_true", "store_false", "append" (repeatable: a list)
    std::string dest;                // derived from the flag when empty ("--no-browser" -> "no_browser")
    Type type = Type::Text;
    std::string nargs;               // "" (one value) or "?" (positional: zero or one)
    std::string metavar;
    runtime::Value default_value;    // store_true/store_false default to false/true when unset
    std::function<runtime::Value()> default_from;  // when set, the default, computed on demand
    std::string help;
};

class ArgumentParser {
public:
    void add_argument(Argument argument);
    const std::vector<Argument>& arguments() const noexcept { return arguments_; }

private:
    std::vector<Argument> arguments_;
};

class Subcommand {
public:
    virtual ~Subcommand() = default;
    virtual std::string name() const = 0;
    virtual std::string help() const = 0;
    // "{prog}" is replaced by the command path ("korvex logs view").
    virtual std::string usage() const { return "{prog} [options]"; }
    virtual std::string description() const { return {}; }
    virtual void run(const Args& args) = 0;

    ArgumentParser parser;
};

using SubcommandFactory = std::function<std::unique_ptr<Subcommand>()>;

class CommandWithSubcommands {
public:
    virtual ~CommandWithSubcommands() = default;
    virtual std::string name() const = 0;
    virtual std::string help() const = 0;
    virtual std::vector<SubcommandFactory> SUBCOMMANDS() const = 0;
    virtual std::string SUBCMDS_ENTRYPOINT() const { return {}; }
};

// Parses `argv` (argv[0] is the program) against the commands, constructs the chosen
// subcommand and runs it. Returns the process's exit status.
int main(int argc, const char* const* argv, const std::vector<std::shared_ptr<CommandWithSubcommands>>& commands);

// Parses the words after the subcommand against its parser alone (for tests and callers that
// already chose the subcommand). Raises runtime::ValueError with the parser's message.
Args parse_args(const Subcommand& subcommand, const std::vector<std::string>& words);

}  // namespace korvex::cli
