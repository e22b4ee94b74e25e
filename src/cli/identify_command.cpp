/*
 * Adds the identify subcommand, which names the blog service and user behind an address or, with
 * --list, prints the start pages a backup would begin with. CLI11 fills a shared IdentifyOptions
 * while parsing, and the subcommand's callback passes it to runIdentify. runIdentify looks the
 * address up in a ProviderRegistry, then either prints the provider's description of the user or
 * hands over to listStartPages. Both report through the exit status the callback stores: 0 on
 * success, 1 when the lookup or the listing failed.
 */
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "http/http_client.h"
#include "platform/url_util.h"
#include "platform/exception.h"
#include "platform/text.h"
#include "providers/provider_registry.h"

namespace qk::cli {
namespace {


// An empty string means the option was not given, so the defaults of EnumerationOptions stay in
// place.
struct IdentifyOptions {
    std::string address;
    bool list = false;
    std::string proxy;
    int maxPages = providers::DefaultMaxListPages;
    std::string caFile;
    std::string userAgent;
};

// A start page's name on one line: tabs and line breaks become spaces.
std::wstring oneLine(std::wstring text) {
    for (wchar_t& c : text)
        if (c == L'\t' || c == L'\n' || c == L'\r') c = L' ';
    return text;
}

int listStartPages(const providers::BlogProvider& provider, const std::wstring& typed,
                   const std::wstring& userName, const IdentifyOptions& options) {
    providers::EnumerationOptions enumeration;
    enumeration.maxListPages = options.maxPages;
    if (!options.proxy.empty()) enumeration.http.proxy = options.proxy;
    if (!options.caFile.empty()) enumeration.http.caFile = fromUtf8(options.caFile);
    if (!options.userAgent.empty()) enumeration.http.userAgent = options.userAgent;
    // Notes and waits are told as they come; they do not end the listing.
    enumeration.note = [](const std::wstring& note) { std::cerr << toUtf8(note) << std::endl; };
    // The wait is rounded up to whole seconds, so a wait of 1.2 s is reported as 2 s.
    enumeration.http.onServerBusy = [](const http::ServerBusy& busy) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(busy.wait).count();
        std::cerr << toUtf8(format(L"服务器繁忙（%d），%d 秒后第 %d 次重试：%s", busy.status, seconds, busy.attempt,
                                   busy.url))
                  << std::endl;
    };

    // Declared outside the try so that links enumerate added before throwing can still be printed.
    std::vector<providers::ArticleLink> articles;
    std::wstring failure;
    // Both exception kinds become one message; exceptions of any other type leave the command
    // uncaught.
    try {
        provider.enumerate(typed, userName, articles, enumeration);
    } catch (const Exception& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = fromUtf8(e.what());
    }
    // What was found before a failure is shown too.
    for (const providers::ArticleLink& article : articles) {
        std::cout << toUtf8(oneLine(article.name)) << '\t' << toUtf8(article.url);
        // The third, tab-separated column appears only when the link records the list it came
        // from; other lines have two columns.
        if (!article.source.empty()) std::cout << '\t' << toUtf8(article.source);
        std::cout << '\n';
    }
    // Standard output is flushed before the error goes to standard error, so the listing comes out
    // ahead of the error when both share one terminal.
    std::cout.flush();
    if (failure.empty()) return 0;
    std::cerr << toUtf8(failure) << '\n';
    return 1;
}

int runIdentify(const IdentifyOptions& options) {
    // The address as typed goes to enumerate; only the lookup gets the http scheme put in front.
    const std::wstring typed = fromUtf8(options.address);
    const providers::ProviderRegistry registry;
    std::wstring userName;
    const providers::BlogProvider* provider = nullptr;
    try {
        // findProvider also fills userName. The pointer refers into the local registry, so it is
        // used only inside this function.
        provider = &registry.findProvider(UrlUtil::withHttpScheme(typed), userName);
    } catch (const Exception& e) {
        std::cerr << toUtf8(e.message()) << '\n';
        return 1;
    }
    if (options.list) return listStartPages(*provider, typed, userName, options);
    std::cout << toUtf8(provider->describeUser(userName)) << '\n';
    return 0;
}

}  // namespace

void addIdentifyCommand(CLI::App& app, int& exitCode) {
    // Shared so the option storage outlives this function: CLI11 writes into it during parsing,
    // and the callback reads it afterwards.
    auto options = std::make_shared<IdentifyOptions>();
    auto* command = app.add_subcommand("identify", "Name the blog service and user of an address");
    command->description(
        "Name the blog service and user of an address.\n"
        "Prints one line, the description the window shows for the address (UTF-8).\n"
        "An address without the http scheme is looked up with \"http://\" in front.\n"
        "With --list, prints instead the start pages a backup of the address would\n"
        "begin with, one per line: NAME, a tab, ADDRESS (tabs and line breaks in a\n"
        "name become spaces), and for a page found in a sitemap, a feed or an article\n"
        "list page a tab and that list's address. NetEase, Sina, CSDN, BlogCN and\n"
        "Tianya blogs are read from the network for this, and for any other site its\n"
        "robots.txt, sitemaps and the feeds its start page announces. What could not\n"
        "be read of a sitemap or feed is noted on standard error. If reading a blog's\n"
        "list fails, the pages found so far are printed, the error goes to standard\n"
        "error and the exit status is 1.");
    command->add_option("ADDRESS", options->address, "Address of a blog or web site")->required();
    command->add_flag("--list", options->list,
                      "Print the start pages of a backup (NAME<TAB>ADDRESS per line)");
    command->add_option("--proxy", options->proxy, "HTTP proxy for --list, e.g. http://127.0.0.1:8080")
        ->option_text("URL");
    command
        ->add_option("--max-pages", options->maxPages,
                     "Read at most N list pages of a paged blog, or sitemaps and feeds of a site (default 10000)")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    command->add_option("--ca-file", options->caFile, "Also trust the certificate authority in this PEM file")
        ->check(CLI::ExistingFile);
    command->add_option("--user-agent", options->userAgent, "Name sent to servers (default: Quillkeep/VERSION)")
        ->option_text("TEXT");
    // exitCode is captured by reference, so it must outlive parsing; only the subcommand that runs
    // sets it.
    command->callback([options, &exitCode] { exitCode = runIdentify(*options); });
}

}  // namespace qk::cli
