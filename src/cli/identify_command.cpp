#include "cli/commands.h"

namespace qk::cli {

void addIdentifyCommand(CLI::App& app, int& exitCode) {
    auto* command = app.add_subcommand("identify", "Name the blog service and user of an address");
    command->callback([&exitCode] { exitCode = 1; });
}

}  // namespace qk::cli
