/*
 * Sets up settings first, then the parser, then the logs command; one that throws stops the rest.
 */
#include "korvex/log/init.hpp"

#include "korvex/log/commands/cli/logs.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "korvex/log/commands/settings.hpp"

namespace korvex::log {

void init() {
    commands::settings::init();
    commands::parser::init();
    commands::logs::init();
}

}  // namespace korvex::log
