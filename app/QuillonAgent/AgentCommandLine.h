#pragma once
// The command line of QuillonAgent and of its starter, which runs the agent
// with its own words:
//
//   (no words)                               the agent starts (its login window when not registered)
//   silent <cloud name> <certificate alias>  registers as the logged-on user without the login window
//
// Any other words start the agent as no words do, as they always have; Qt's
// own options (-platform ...) go to the agent's toolkit. A first word with
// "--" that neither program knows is refused (exit 2): the starter refuses
// it itself, so that it never starts an agent that would only refuse it.
// "silent" without its two words gets the usage line, and the agent ends
// with 1 as it always has, before it sets anything up (the starter refuses
// it so too).

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/CommandLine.h"

namespace quillon {

enum class AgentWords { Run, SilentTooShort, UnknownOption };

inline AgentWords judgeAgentWords(const std::vector<std::string>& words) {
    if (words.empty()) return AgentWords::Run;
    if (words[0].starts_with("--")) return AgentWords::UnknownOption;
    if (words[0] == "silent" && words.size() < 3) return AgentWords::SilentTooShort;
    return AgentWords::Run;
}

// The exit code of words either program refuses (their usage on the error
// output), before anything is set up; none for words that run the agent.
inline std::optional<int> refusedAgentWords(const std::vector<std::string>& words,
                                            const platform::ProgramUsage& usage) {
    switch (judgeAgentWords(words)) {
        case AgentWords::UnknownOption:
            return platform::refuseCommandLine(usage, "unknown option: " + words[0], std::cerr);
        case AgentWords::SilentTooShort:
            std::cerr << platform::usageLine(usage);
            return 1;
        case AgentWords::Run:
            break;
    }
    return std::nullopt;
}

inline platform::ProgramUsage agentUsage(const char* name, const char* what) {
    return {name, "[silent <cloud name> <certificate alias>]",
            std::string(what) +
                "  without words: starts as registered, or opens the login window of an unregistered agent\n"
                "  silent: registers as the logged-on user without the login window\n",
            QN_BUILD_VERSION};
}

}  // namespace quillon
