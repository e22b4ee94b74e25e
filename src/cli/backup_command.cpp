/*
 * Implements the backup subcommand. The command-line options are checked and turned into the same
 * settings the options dialog stores, and then a BackupRun is driven from a poll loop on the main
 * thread until it has no work left. Workers ring wake pipes; the loop gathers their messages for
 * up to GatherTime, acts on Ctrl-C through the InterruptWatcher, drains the run's messages and
 * refreshes the terminal front end. At the end the outcome is summarised and mapped to an exit
 * status.
 */
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <csignal>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/interrupt_watcher.h"
#include "cli/terminal_front_end.h"
#include "output/result_page.h"
#include "platform/files.h"
#include "platform/text.h"
#include "providers/provider_registry.h"
#include "run/backup_run.h"

namespace qk::cli {
namespace {

// Exit statuses of `quillkeep backup`.
constexpr int ExitCompleted = 0;
constexpr int ExitRefused = 1;        // an input or the analysis failed: no run
constexpr int ExitBadOption = 2;
constexpr int ExitWithFailures = 3;   // completed, some downloads failed
constexpr int MaxListedFailures = 10;
// How long messages are let gather before the main loop takes them.
constexpr auto GatherTime = std::chrono::milliseconds(10);

// Filled by CLI11 from the arguments; the defaults here are the ones the help shows through
// capture_default_str.
struct BackupOptions {
    std::string address;
    std::string destination;
    int threads = 5;
    int layout = 0;
    bool noImages = false;
    bool noMedia = false;
    std::string save = "html";
    std::string proxy;
    // Set from the option's count, so --proxy "" can be told apart from no --proxy at all.
    bool proxyGiven = false;
    std::string user;
    bool userGiven = false;
    bool yes = false;
    bool quiet = false;
    bool open = false;
    bool insecure = false;
    std::string caFile;
    std::string userAgent;
    double waitSeconds = 0;
    std::string limitRate;
    bool robots = false;
};

// Trims only spaces and tabs; all-blank text gives an empty string, which the save-kind parser
// skips.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void printError(const std::string& text) { std::cerr << text << '\n'; }

// Bytes per second from "N", "Nk" or "NM" (1024 and 1024 * 1024 bytes; a
// fraction allowed); nothing for any other text or a rate below one byte.
std::optional<std::int64_t> parseRate(const std::string& text) {
    std::size_t end = 0;
    double value = 0;
    try {
        // stod skips leading whitespace and reads the longest number, and end marks where the unit
        // starts. Text with no number at the front throws and is refused.
        value = std::stod(text, &end);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string unit = text.substr(end);
    double factor = 1;
    if (unit == "k" || unit == "K") {
        factor = 1024;
    } else if (unit == "m" || unit == "M") {
        factor = 1024.0 * 1024.0;
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    const double rate = value * factor;
    // 1.5M gives 1.5 * 1048576 = 1572864 bytes per second; 0.5 or 0 fall below one byte and are
    // refused, as are infinities and anything over 1e15.
    if (!std::isfinite(rate) || rate < 1 || rate > 1e15) return std::nullopt;
    // Truncated toward zero, so 200.9 gives 200.
    return static_cast<std::int64_t>(rate);
}

// The settings the options dialog would store, or the exit status of a refusal.
std::optional<run::BackupSettings> settingsFrom(const BackupOptions& options, int& refusal) {
    run::BackupSettings settings;
    settings.saveKinds = 0;
    std::string rest = options.save;
    // Splits on commas: "html, chm" sets both bits, an empty piece such as the one after "html,"
    // is skipped, and any other word refuses the command.
    for (;;) {
        const auto comma = rest.find(',');
        const std::string kind = trimmed(rest.substr(0, comma));
        if (kind == "html") {
            settings.saveKinds |= run::SAVE_HTML;
        } else if (kind == "chm") {
            settings.saveKinds |= run::SAVE_CHM;
        } else if (!kind.empty()) {
            printError("--save: unknown output kind '" + kind + "' (html, chm or html,chm)");
            refusal = ExitBadOption;
            return std::nullopt;
        }
        if (comma == std::string::npos) break;
        rest = rest.substr(comma + 1);
    }
    settings.threadCount = options.threads;
    settings.downloadImages = !options.noImages;
    settings.downloadMultimedia = !options.noMedia;
    settings.layout = options.layout;
    settings.checkCertificates = !options.insecure;
    // --wait seconds become whole milliseconds, rounded, so 0.25 gives 250.
    settings.requestInterval = std::chrono::milliseconds(std::llround(options.waitSeconds * 1000));
    settings.obeyRobots = options.robots;
    // A non-empty message from settingsError is printed as UTF-8, and nothing runs.
    if (const auto error = run::settingsError(settings); !error.empty()) {
        printError(toUtf8(error));
        refusal = ExitBadOption;
        return std::nullopt;
    }
    // Without the HTML folder only one layout is used, as in the options dialog.
    settings = run::confirmedSettings(settings);
    return settings;
}

// The destination as an absolute path, so the run's folder can be printed as one.
std::wstring absoluteDestination(const std::string& destination) {
    if (destination.empty()) return {};
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(std::filesystem::path(destination), ec);
    // If absolute() fails the path is used as typed; lexically_normal removes . and .. parts. The
    // same conversion is applied to the CA file.
    return ec ? fromUtf8(destination) : fromFsPath(absolute.lexically_normal());
}

// What the main loop does with an interrupt: Stop, as the Stop button would
// (asking first while downloading), or the end of the analysis.
// Returns true when the run is being ended by it.
bool handleInterrupt(run::BackupRun& backup, InterruptWatcher& watcher, TerminalFrontEnd& front) {
    // During analysis an interrupt cancels the analysis outright, without asking.
    if (backup.isAnalysing()) {
        backup.cancelAnalysis();
        return true;
    }
    if (backup.state() != run::BackupRun::State::Idle) {
        // A further interrupt after a confirmed Stop only marks the run as interrupted.
        if (backup.stopRequested()) return true;
        // onStop may ask the user first, so stopRequested() is checked again to learn whether the
        // answer was yes.
        backup.onStop();
        if (backup.stopRequested()) return true;
        watcher.disarm();  // answered No: the next Ctrl-C asks again
        return false;
    }
    // The run has completed; a CHM build may still be running and is waited
    // for, unless the next interrupt ends the process at once.
    if (backup.isBuildingChm()) front.printError(L"正在等待 CHM 文件生成完毕；再按一次 Ctrl-C 立即退出。");
    return false;
}

void summarise(TerminalFrontEnd& front, const run::RunOutcome& outcome, bool chmWanted) {
    front.endLiveLine();
    if (!outcome.resultPage.empty()) front.printLine(L"Result page: " + outcome.resultPage);
    if (!outcome.chmFile.empty()) front.printLine(L"CHM file: " + outcome.chmFile);
    if (chmWanted && outcome.chmFile.empty()) front.printError(L"The CHM file was not built.");
    if (!outcome.failures.empty()) {
        front.printError(std::to_wstring(outcome.failures.size()) + L" download(s) failed" +
                         (outcome.resultPage.empty() ? L"" : L", listed in " + outcome.resultPage) + L":");
        int listed = 0;
        // Prints the first MaxListedFailures failures, then one ellipsis line: with 12 failures,
        // 10 lines and then "...".
        for (const auto& failure : outcome.failures) {
            if (++listed > MaxListedFailures) {
                front.printError(L"  ...");
                break;
            }
            front.printError(L"  " + failure.url + L": " + failure.message);
        }
    }
    // The folder's path comes last, as the help promises for the final line of standard output.
    front.printLine(outcome.outputFolder, true);
}

// Returns at `deadline`, or before it when `bell` rings.
void waitForRing(const WakePipe& bell, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounded up so that a remainder under a millisecond waits 1 ms instead of returning with
        // 0 left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd fd{bell.fd(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        // On EINTR the loop polls again with the time still left; a ring or any other poll error
        // returns at once.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return;
    }
}

int runBackup(const BackupOptions& options) {
    int refusal = ExitCompleted;
    const auto settings = settingsFrom(options, refusal);
    // Settings, rate and user are all checked before the terminal front end exists, so a refusal
    // prints only its error.
    if (!settings) return refusal;
    std::optional<std::int64_t> rate;
    if (!options.limitRate.empty() && !(rate = parseRate(options.limitRate))) {
        printError("--limit-rate: expected bytes per second, e.g. 50000, 200k or 1.5M");
        return ExitBadOption;
    }
    std::optional<http::Credentials> user;
    if (options.userGiven) {
        const auto colon = options.user.find(':');
        if (colon == std::string::npos) {
            printError("--user: expected USER:PASSWORD");
            return ExitBadOption;
        }
        // Splits at the first colon only, so the password may itself contain colons.
        user = http::Credentials{fromUtf8(options.user.substr(0, colon)), fromUtf8(options.user.substr(colon + 1))};
    }

    WakePipe wake;
    WakePipe interruptBell;
    TerminalFrontEnd front(fromUtf8(options.address), absoluteDestination(options.destination), *settings,
                           {options.quiet, options.yes, options.open, user, interruptBell.fd()});
    // The callback puts the terminal back as it was before an interrupt ends the process.
    InterruptWatcher watcher(wake, interruptBell, [&front] { front.restoreTerminal(); });

    const providers::ProviderRegistry registry;
    run::BackupRun backup(front, registry);
    http::HttpOptions http;
    if (options.proxyGiven) http.proxy = options.proxy;
    if (!options.caFile.empty()) http.caFile = absoluteDestination(options.caFile);
    if (!options.userAgent.empty()) http.userAgent = options.userAgent;
    if (rate) http.maxBytesPerSecond = *rate;
    backup.setHttpOptions(http);
    WakePipe wakeNow;  // for the messages that end a stage, which do not wait for others to gather
    backup.setWakeUp([&wake] { wake.notify(); }, [&wakeNow] { wakeNow.notify(); });

    bool interrupted = false;
    backup.onBackup();
    // Starting GatherTime in the past means the first pass does not wait.
    auto lastLook = std::chrono::steady_clock::now() - GatherTime;
    while (backup.hasWork()) {
        pollfd fd{wake.fd(), POLLIN, 0};
        // With a live progress line the poll times out every 200 ms so the line is redrawn even
        // without messages; otherwise it sleeps until rung.
        if (::poll(&fd, 1, front.hasLiveLine() ? 200 : -1) < 0 && errno != EINTR) break;
        // The workers post a message or two for every file: looked at one by
        // one, each would wake this thread. Those of a moment are taken
        // together, unless one comes that ends a stage, such as the run's end.
        waitForRing(wakeNow, lastLook + GatherTime);
        lastLook = std::chrono::steady_clock::now();
        // Both pipes are cleared before drain(). A message posted during the drain rings again and
        // wakes the next poll, whereas clearing after the drain could lose that ring.
        wake.clear();
        wakeNow.clear();
        // Pending interrupts are handled once per pass, before draining, so the run's reaction is
        // taken in by the same drain.
        if (watcher.takePending() > 0 && handleInterrupt(backup, watcher, front)) interrupted = true;
        backup.drain();
        front.refresh();
    }
    // A last drain takes the messages posted after hasWork() turned false.
    backup.drain();

    const auto& outcome = backup.lastOutcome();
    // 128 plus the signal number, using SIGINT when the watcher saw none, which gives 130 for
    // Ctrl-C.
    const int interruptStatus = 128 + (watcher.lastSignal() != 0 ? watcher.lastSignal() : SIGINT);
    if (!outcome) {
        front.endLiveLine();
        // No outcome means the run ended before producing one, such as after refused input or a
        // failed analysis; an interrupt then gives the interrupt status instead of 1.
        return interrupted ? interruptStatus : ExitRefused;
    }
    summarise(front, *outcome, (settings->saveKinds & run::SAVE_CHM) != 0);
    // A stop caused by Ctrl-C takes precedence over failures when choosing the status.
    if (interrupted && outcome->stopped) return interruptStatus;
    const bool chmMissing = (settings->saveKinds & run::SAVE_CHM) && outcome->chmFile.empty();
    // Any failed download, or a CHM that was asked for but not built, gives status 3.
    return outcome->failures.empty() && !chmMissing ? ExitCompleted : ExitWithFailures;
}

}  // namespace

void addBackupCommand(CLI::App& app, int& exitCode) {
    // Shared ownership: CLI11 stores references into the options, and the callback's copy keeps
    // them alive after this function returns.
    auto options = std::make_shared<BackupOptions>();
    auto* command = app.add_subcommand("backup", "Back up a blog or web site into a folder");
    command->description(
        "Back up a blog or web site into a new folder under DESTINATION.\n"
        "The last line on standard output is the path of that folder; info.html in it\n"
        "lists what was saved and what failed.\n"
        "Exit status: 0 done, 1 refused input or failed analysis, 2 bad option,\n"
        "3 done with failed downloads, 130 stopped by Ctrl-C (a second Ctrl-C leaves at once).");
    command->add_option("ADDRESS", options->address, "Address of the blog or web site");
    command->add_option("DESTINATION", options->destination, "Folder that receives the run's folder");
    command->add_option("--threads", options->threads, "Download threads, 1 to 10")->capture_default_str();
    // CLI11 refuses a layout outside 0..3 before the callback runs.
    command->add_option("--layout", options->layout,
                        "Folder layout: 0, 1 or 2 (numbered files), 3 (the server's own names)")
        ->check(CLI::Range(0, 3))
        ->capture_default_str();
    command->add_flag("--no-images", options->noImages, "Leave images on the web");
    command->add_flag("--no-media", options->noMedia, "Leave multimedia files on the web");
    command->add_option("--save", options->save, "What to keep: html, chm or html,chm")->capture_default_str();
    auto* proxy = command->add_option("--proxy", options->proxy,
                                      "HTTP proxy, e.g. http://127.0.0.1:8080 (default: $http_proxy; \"\" for none)");
    auto* user = command->add_option("--user", options->user, "USER:PASSWORD offered when a server answers 401");
    command->add_flag("--insecure", options->insecure, "Accept https sites whatever their certificate");
    command->add_option("--ca-file", options->caFile, "Also trust the certificate authority in this PEM file")
        ->check(CLI::ExistingFile);
    command->add_option("--user-agent", options->userAgent, "Name sent to servers (default: Quillkeep/VERSION)")
        ->option_text("TEXT");
    command
        ->add_option("--wait", options->waitSeconds,
                     "Pause between two requests to the same host, for servers that throttle")
        ->option_text("SECONDS")
        ->check(CLI::Range(0.0, 3600.0));
    command->add_option("--limit-rate", options->limitRate, "Download at most RATE bytes per second in all (200k, 1.5M)")
        ->option_text("RATE");
    command->add_flag("--robots", options->robots, "Obey the sites' robots.txt (a personal backup does not by default)");
    command->add_flag("--yes", options->yes, "Answer every question with yes");
    command->add_flag("--quiet", options->quiet, "No progress; only errors and the folder's path");
    command->add_flag("--open", options->open, "Open info.html and the CHM when done");
    // exitCode is captured by reference and written only when the subcommand actually runs, so it
    // must outlive the app's parsing.
    command->callback([options, proxy, user, &exitCode] {
        options->proxyGiven = proxy->count() > 0;
        options->userGiven = user->count() > 0;
        exitCode = runBackup(*options);
    });
}

}  // namespace qk::cli
