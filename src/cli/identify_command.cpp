#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "engine/url_util.h"
#include "platform/text.h"
#include "providers/provider_registry.h"

namespace qk::cli {
namespace {

namespace UrlUtil = engine::UrlUtil;

struct IdentifyOptions {
    std::string address;
};

// The address as the window looks it up: "http://" in front unless it is http.
std::wstring normalisedAddress(const std::wstring& typed) {
    return UrlUtil::getScheme(typed) == UrlUtil::UrlScheme::Http ? typed : L"http://" + typed;
}

int runIdentify(const IdentifyOptions& options) {
    const std::wstring typed = fromUtf8(options.address);
    const providers::ProviderRegistry registry;
    std::wstring userName;
    const providers::BlogProvider& provider = registry.findProvider(normalisedAddress(typed), userName);
    std::cout << toUtf8(provider.describeUser(userName)) << '\n';
    return 0;
}

}  // namespace

void addIdentifyCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<IdentifyOptions>();
    auto* command = app.add_subcommand("identify", "Name the blog service and user of an address");
    command->description(
        "Name the blog service and user of an address.\n"
        "Prints one line, the description the window shows for the address (UTF-8).\n"
        "An address without the http scheme is looked up with \"http://\" in front.");
    command->add_option("ADDRESS", options->address, "Address of a blog or web site")->required();
    command->callback([options, &exitCode] { exitCode = runIdentify(*options); });
}

}  // namespace qk::cli
