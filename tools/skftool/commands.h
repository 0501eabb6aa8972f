// The command groups of skftool; each adds its subcommands to the parser.
#pragma once

#include <CLI/CLI.hpp>

#include "session.h"

namespace skftool {

// list, info, label, transmit, random, devauth, change-devauth-key, wait
void AddDeviceCommands(CLI::App &app, Dispatch &dispatch);
// app create|list|delete, pin verify|info|change|unblock|logout|state
void AddApplicationCommands(CLI::App &app, Dispatch &dispatch);
// file ..., container ..., cert import|export, pubkey
void AddStoreCommands(CLI::App &app, Dispatch &dispatch);
// encrypt, decrypt, mac
void AddCipherCommands(CLI::App &app, Dispatch &dispatch);
// demo
void AddDemoCommand(CLI::App &app, Dispatch &dispatch);

}  // namespace skftool
