#pragma once
// Starts a program that must outlive this process (the installer of the
// service's own update, which restarts the service): from its argument list,
// never through a shell, in a new session (double fork, setsid), with
// standard input, output and error on /dev/null, the signal mask cleared and
// no other descriptor inherited. Returns once the program has been executed.

#include <string>
#include <vector>

namespace quillon {

// True when the program was started; otherwise false and `why` says why
// (not found, not executable, ...). argv[0] without "/" is looked up in PATH.
bool launchDetached(const std::vector<std::string>& argv, std::string& why);

// The words of a configured command (split at blanks), with every
// "{placeholder}" in a word replaced by the value; the word stays one
// argument whatever the value holds.
std::vector<std::string> commandWords(const std::string& command, const std::string& placeholder,
                                      const std::string& value);

}  // namespace quillon
