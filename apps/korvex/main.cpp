// The `korvex` command line: `korvex logs view [archive]` and `korvex logs list`.
#include <memory>

#include "korvex/cli/base.hpp"
#include "korvex/log/commands/cli/logs.hpp"
#include "korvex/log/init.hpp"
#include "runtime/value/heap_growth.hpp"

int main(int argc, char** argv) {
    runtime::exec_with_huge_page_heaps(argv);
    runtime::set_heap_growth();
    korvex::log::init();
    return korvex::cli::main(argc, argv, {std::make_shared<korvex::log::commands::logs::LogsCommand>()});
}
