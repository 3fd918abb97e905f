#pragma once
// The package's way to the live view's application class, `LiveViewSIO`.
#include "korvex/log/commands/live/liveview_engine.hpp"
