// skftool --spy and skftool spy -- COMMAND: the spy (libVexaSKFSpy) in front
// of the SKF library, logging every call without secrets.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "session.h"

namespace skftool {

// The library skftool loads: --lib, else VEXASKF_LIBRARY, else ours. With
// spy, the spy is loaded instead and forwards to that library (its log goes
// where SKF_SPY_OUTPUT says, standard error by default).
std::string LibraryToLoad(const std::string &lib_option, bool spy);

// spy [--output FILE] [--json] [--show-secrets] -- COMMAND [ARG...]
void AddSpyCommand(CLI::App &app, Dispatch &dispatch);

}  // namespace skftool
