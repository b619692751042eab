#pragma once
// Opening a web address that holds a secret (a sign-in token) in the
// browser. A program's arguments are readable by every user of the machine
// (/proc/<pid>/cmdline), and the desktop's opener hands the address on as an
// argument to the browser, which keeps it there for its whole life. So the
// address goes into a small page that forwards the browser to it, in a file
// only the user can read, and the opener is given the file instead.
//
// The pages live in a folder of ours, "corvana-pages", made 0700 in
// $XDG_RUNTIME_DIR (the user's own folder, emptied at logout); without a
// usable one in $XDG_CACHE_HOME or ~/.cache. A page is removed once
// FORWARDING_PAGE_LIFETIME has passed: by the remover its writer starts,
// and, should the writer end before that, by the next page written.

#include <chrono>
#include <filesystem>
#include <string>

namespace quillon::platform {

// How long a page stays: long enough for a browser that is not running yet
// to start and read it.
inline constexpr std::chrono::seconds FORWARDING_PAGE_LIFETIME{60};

// The folder's name in the base folder.
inline constexpr const char* FORWARDING_PAGE_FOLDER = "corvana-pages";

struct ForwardingPage {
    std::filesystem::path file;
    std::string url;  // "file://" and the file's path, percent-encoded
};

// The page's HTML for an http or https address. Every byte of the address
// that could end the attribute or start markup ('"', '<', '>', '\'', '\\',
// blanks, control and non-ASCII bytes) is percent-encoded and '&' is written
// "&amp;": the address cannot add markup or script to the page. Throws
// std::invalid_argument for another scheme.
std::string forwardingPageText(const std::string& address);

// Writes the page for the address into a new file (mode 0600, the name made
// at once with its whole content) in the pages' folder, which is made when
// missing, opened without following a link, and refused when another user
// owns it. Pages older than `lifetime` are removed first. Throws
// std::system_error (or std::invalid_argument as above); the message names
// no part of the address.
ForwardingPage writeForwardingPage(const std::string& address,
                                   std::chrono::seconds lifetime = FORWARDING_PAGE_LIFETIME);

// Removes the page once `after` has passed, from a thread of this process:
// for a program that lives on (the agent).
void removeForwardingPageLater(const std::filesystem::path& file,
                               std::chrono::milliseconds after = FORWARDING_PAGE_LIFETIME);

// The same from a process of its own, which outlives this one: for a
// program that ends before the browser may have read the page. It holds no
// descriptor of ours and leaves our process group. Never throws: without
// a remover the next page written removes this one.
void removeForwardingPageAfterExit(const std::filesystem::path& file,
                                   std::chrono::milliseconds after = FORWARDING_PAGE_LIFETIME);

}  // namespace quillon::platform
