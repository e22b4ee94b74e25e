#include "cli/commands.h"

namespace qk::cli {

void addBackupCommand(CLI::App& app, int& exitCode) {
    auto* command = app.add_subcommand("backup", "Back up a blog or web site into a folder");
    command->callback([&exitCode] { exitCode = 1; });
}

}  // namespace qk::cli
