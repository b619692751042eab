#pragma once
// The words every program answers before it starts anything: "--help" (or
// "-h") prints its usage and "--version" the build's version, on the
// standard output with exit 0; a command line the program cannot take gets
// the reason and the usage line on the error output and exit 2 (or the
// code the program documents for it).

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::platform {

struct ProgramUsage {
    std::string name;      // as the usage line names the program
    std::string synopsis;  // the words after the name ("[-u] [-s] <library>"); may be empty
    std::string details;   // further lines of the help, each ending in a newline; may be empty
    std::string version;   // the build's version
};

inline constexpr int EXIT_USAGE = 2;

// "usage: <name> <synopsis>\n".
std::string usageLine(const ProgramUsage& usage);

// When the first word is "--help", "-h" or "--version": the help (usage
// line, details, the two options) or "<name> <version>\n" written to `out`,
// and 0. Otherwise nothing is written and nothing given.
std::optional<int> answerHelpOrVersion(const std::vector<std::string>& words, const ProgramUsage& usage,
                                       std::ostream& out);

// "<name>: <why>\n" and the usage line written to `err`; gives `code`.
int refuseCommandLine(const ProgramUsage& usage, std::string_view why, std::ostream& err, int code = EXIT_USAGE);

// The words of a main's argument vector after the program's name.
std::vector<std::string> wordsOf(int argc, char** argv);

}  // namespace quillon::platform
