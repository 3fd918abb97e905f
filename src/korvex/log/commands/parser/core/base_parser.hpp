#pragma once
// What a results reader derives from: `BaseResultsParser` and the options it is built with.
#include "korvex/log/commands/parser/core/results_core.hpp"
