/*
 * Handles the start of a command line: wordsOf gives the words, answerHelpOrVersion may answer
 * them, and refuseCommandLine reports those that cannot be used. None of them ends the process;
 * the caller returns the code it is given, and an empty optional means that the program should
 * carry on.
 */
#include "platform/CommandLine.h"

namespace quillon::platform {

std::string usageLine(const ProgramUsage& usage) {
    std::string line = "usage: " + usage.name;
    if (!usage.synopsis.empty()) line += " " + usage.synopsis;
    return line + "\n";
}

std::optional<int> answerHelpOrVersion(const std::vector<std::string>& words, const ProgramUsage& usage,
                                       std::ostream& out) {
    // Only the first word counts, so "-u --help" is not answered here.
    if (words.empty()) return std::nullopt;
    if (words[0] == "--help" || words[0] == "-h") {
        out << usageLine(usage) << usage.details << "  --help     this text\n"
            << "  --version  the version of this build\n";
        out.flush();
        return 0;
    }
    if (words[0] == "--version") {
        out << usage.name << " " << usage.version << "\n";
        out.flush();
        return 0;
    }
    return std::nullopt;
}

int refuseCommandLine(const ProgramUsage& usage, std::string_view why, std::ostream& err, int code) {
    err << usage.name << ": " << why << "\n" << usageLine(usage);
    err.flush();
    return code;
}

std::vector<std::string> wordsOf(int argc, char** argv) {
    // An argc of 0 must stop here too, since argv + 1 would then lie beyond argv + argc.
    if (argc <= 1 || argv == nullptr) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace quillon::platform
