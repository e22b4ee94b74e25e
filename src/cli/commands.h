#pragma once

#include <CLI/CLI.hpp>

namespace qk::cli {

// Each subcommand registers itself on the program's parser; its callback
// stores the process exit status in `exitCode`.
void addIdentifyCommand(CLI::App& app, int& exitCode);
void addBackupCommand(CLI::App& app, int& exitCode);

}  // namespace qk::cli
