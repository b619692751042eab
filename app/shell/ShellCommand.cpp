// corvana-shell-command: the program the menu extension starts with a command
// word (and for "search_folder" "1" or "2"). It opens the web page for the
// word with the clicked item's path, read from the marker the extension
// wrote, relative to the sync folder, signed in with the portal token the
// cloud gives. The address holds a token: it is never logged or printed.
#include "shellext/ShellCommand.h"

#include <filesystem>
#include <iostream>

#include "PortalAddress.h"
#include "model/PropertyHelper.h"
#include "model/StringLiterals.h"
#include "platform/CommandLine.h"
#include "platform/Files.h"
#include "platform/ForwardingPage.h"
#include "platform/ProcessRunner.h"
#include "settings/SettingHelper.h"
#include "settings/WindowsSettingsHelper.h"
#include "shellext/ContextMenu.h"

namespace {

const quillon::platform::ProgramUsage USAGE{
    "corvana-shell-command", "launch_portal|goto_corvanasys|show_website|share_link|show_versions|search_folder 1|2",
    "  opens the Corvana web page for the file-manager menu's command word (started by the menu)\n", QN_BUILD_VERSION};

std::optional<std::string> readText(const std::filesystem::path& file) {
    try {
        return quillon::platform::readWholeFile(file);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The program runs without a window: a failure is told on the desktop as
// well as on the error output (never with the address, which holds a token).
int failed(int code, const std::string& reason) {
    std::cerr << "corvana-shell-command: " << reason << "\n";
    try {
        quillon::platform::PosixProcessRunner().start(
            {"notify-send", "--app-name=Corvana", "Corvana", "The Corvana page cannot be opened: " + reason + "."});
    } catch (const std::exception&) {
        // No notification service: the error output is all there is.
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillon;
    using namespace quillon::shellext;
    const std::vector<std::string> words = platform::wordsOf(argc, argv);
    if (const auto answered = platform::answerHelpOrVersion(words, USAGE, std::cout)) return *answered;
    // A word the program does not know is refused before anything is read.
    if (!requestFor(words, std::nullopt, "")) {
        const int code = failed(2, "unknown command");
        std::cerr << platform::usageLine(USAGE);
        return code;
    }
    ExtensionPlaces places;
    places.dataFolder = dataFolderFromEnvironment();
    if (!places.dataFolder) {
        return failed(1, "no data folder (HOME or XDG_DATA_HOME)");
    }
    if (!WindowsSettingsHelper::initiateSettingsForShellExtension()) {
        return failed(1, "the settings cannot be read");
    }
    // The address the agent works with now, and its port, as the agent keeps
    // them in its address settings; without that file the user settings'
    // address stays, with no port.
    SettingHelper::setIpSettingsUrl(
        Text((places.settingsFolder() / StringLiterals::CONSTANTS_SETTINGS_IPPREFERENCES).string()));
    SettingHelper::readIpSettings();
    std::optional<std::string> marker;
    if (auto name = markerFor(words)) marker = readText(places.settingsFolder() / *name);
    const auto folderFile = readText(places.settingsFolder() / "CorvanaFolderPath.txt");
    std::string syncFolder;
    if (folderFile && !lastLineOf(*folderFile).empty()) syncFolder = lastLineOf(*folderFile) + "/Corvana";
    const auto request = requestFor(words, marker, syncFolder);
    if (!request) {
        return failed(2, "unknown command");
    }
    // The tray's builder, with the portal token the cloud gives.
    setPortalAddressBuilder(&menuPortalAddress);
    const std::string address = request->website ? PropertyHelper::values().APP_WEBSITE_URL_FOR_SHELLEXT
                                                 : portalAddressBuilder()(request->page, request->parameter);
    if (address.empty()) {
        return failed(1, "no address for the page");
    }
    // A portal address holds the token: the opener and the browser get a
    // page only the user can read, which forwards to it.
    std::optional<platform::ForwardingPage> page;
    std::error_code ignored;
    if (!request->website) {
        try {
            page = platform::writeForwardingPage(address);
        } catch (const std::exception& e) {
            return failed(1, std::string("the page cannot be written: ") + e.what());
        }
    }
    try {
        // An opener that ends at once with an error opened nothing (no
        // program for web addresses): the user is told.
        if (const auto end = openAndWatch(openerArgv(page ? page->url : address), OPENER_WATCH)) {
            if (page) std::filesystem::remove(page->file, ignored);
            return failed(1, "the browser cannot be started: xdg-open ended with " + *end);
        }
    } catch (const std::exception& e) {
        if (page) std::filesystem::remove(page->file, ignored);
        return failed(1, std::string("the browser cannot be started: ") + e.what());
    }
    // The browser reads the page after this program has ended.
    if (page) platform::removeForwardingPageAfterExit(page->file);
    return 0;
}
