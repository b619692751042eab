#pragma once
// The command program the menu starts (corvana-shell-command): which web page
// a command word opens, with which parameter, and how the address is opened.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillon::shellext {

struct PortalRequest {
    bool website = false;   // goto_corvanasys: the product's site, no portal page
    std::string page;       // "files" or "search"
    std::string parameter;  // the clicked path relative to the sync folder
};

// The search page's parameter for the whole sync folder: the name the tray's
// "Search" sends (a folder inside is its path relative to the sync folder).
inline constexpr const char* SYNC_ROOT_SEARCH_PARAMETER = "Corvana";

// The request for the program's words. `marker` is the content of the marker
// the word names (fileClickedIn.txt for "1" and the file commands,
// backGrndClickedIn.txt for "2"); `syncFolder` the folder it is relative to.
// Unset for an unknown word.
std::optional<PortalRequest> requestFor(const std::vector<std::string>& words, const std::optional<std::string>& marker,
                                        const std::string& syncFolder);

// Which marker the words read: "fileClickedIn.txt", "backGrndClickedIn.txt"
// or nothing.
std::optional<std::string> markerFor(const std::vector<std::string>& words);

// "application/x-www-form-urlencoded" of UTF-8 bytes: unreserved bytes kept,
// a blank "+", every other byte "%XX".
std::string formUrlEncode(const std::string& text);

// The portal address for a page: a seam, so the tray's own builder can take
// its place. The default builds it from the settings without a portal token.
using PortalAddressBuilder = std::string (*)(const std::string& page, const std::string& parameter);
PortalAddressBuilder portalAddressBuilder();
void setPortalAddressBuilder(PortalAddressBuilder builder);

// The opener's argument vector for an address.
std::vector<std::string> openerArgv(const std::string& address);

// How long the program watches the opener: the desktop's opener hands the
// address to the browser and ends at once; one still running after this
// runs the browser itself and is left to it.
inline constexpr std::chrono::seconds OPENER_WATCH{5};

// Starts the opener (a name looked up in PATH) without a shell, its output
// and error output to /dev/null (its messages name the address, which holds
// a token), and waits at most `watch` for its end. Empty when it ended with
// exit code 0 or is still running then; else how it ended ("exit code 3",
// "signal 9"). Throws std::system_error when it cannot be started.
std::optional<std::string> openAndWatch(const std::vector<std::string>& argv, std::chrono::milliseconds watch);

}  // namespace quillon::shellext
