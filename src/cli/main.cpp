/*
 * Registers the identify and backup subcommands, runs the one given and returns its exit status.
 */
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "platform/version.h"

int main(int argc, char** argv) {
    CLI::App app{"Quillkeep: a local, browsable copy of a blog or web site"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(qk::ProductName) + " " + qk::Version,
                         "Print the program's version and exit");
    int exitCode = 0;
    qk::cli::addIdentifyCommand(app, exitCode);
    qk::cli::addBackupCommand(app, exitCode);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests make app.exit return 0; any other parse error leaves with
        // status 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    return exitCode;
}
