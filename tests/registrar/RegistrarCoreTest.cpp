// The registrar's argument plan and the order of the file-manager stop.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "registrar/core/Registrar.h"

namespace quillon::registrar {
namespace {

// The number of arguments picks the kind of plan: none means nothing to do, one to four is a usage
// error, and from five on it is a run. The first three are the components and the fifth is the
// word that decides between installing and not; a sixth changes nothing.
TEST(RegistrarCore, ArgumentsDecideTheRun) {
    using K = RegistrarPlan::Kind;
    EXPECT_EQ(planRegistrar({}).kind, K::Nothing);
    for (std::size_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(planRegistrar(std::vector<std::string>(n, "x")).kind, K::Usage);
    }
    const RegistrarPlan install = planRegistrar({"/a b/e.so", "/i.so", "/n.so", "64", "install", "extra"});
    EXPECT_EQ(install.kind, K::Run);
    EXPECT_TRUE(install.install);
    EXPECT_EQ(install.components, (std::vector<std::string>{"/a b/e.so", "/i.so", "/n.so"}));
    // The word is compared exactly, so "Install" with a capital doesn't install, just like
    // "uninstall".
    EXPECT_FALSE(planRegistrar({"a", "b", "c", "64", "Install"}).install);
    EXPECT_FALSE(planRegistrar({"a", "b", "c", "64", "uninstall"}).install);
    // The path is passed as one list element, so its space needs no quoting.
    EXPECT_EQ(toolArguments(true, "/a b/e.so"), (std::vector<std::string>{"-s", "/a b/e.so"}));
    EXPECT_EQ(toolArguments(false, "/e.so"), (std::vector<std::string>{"-u", "-s", "/e.so"}));
}

// Records every call; a process ends after a given number of hasEnded calls.
class FakeControl : public ProcessControl {
  public:
    // Unset stands for a list that couldn't be had, which the stopper reports differently from an
    // empty one.
    std::optional<std::vector<ProcessEntry>> entries;
    std::map<std::uint32_t, int> endsAfterChecks;  // absent: never ends
    std::vector<std::string> calls;
    std::string output;

    std::optional<std::vector<ProcessEntry>> snapshot() override { return entries; }
    void askToEnd(std::uint32_t pid) override { calls.push_back("ask " + std::to_string(pid)); }
    bool hasEnded(std::uint32_t pid) override {
        auto it = endsAfterChecks.find(pid);
        if (it == endsAfterChecks.end()) return false;
        // Counts down on each check: with 2, the first call leaves 1 and gives false, the second
        // leaves 0 and gives true. Later calls go below zero and stay true, so an ended process
        // never comes back.
        return --it->second <= 0;
    }
    void nudge(std::uint32_t pid) override { calls.push_back("nudge " + std::to_string(pid)); }
    // Only notes the wait, so the rounds take no real time in the tests.
    void pause(std::chrono::milliseconds d) override { calls.push_back("pause " + std::to_string(d.count())); }
    void terminate(std::uint32_t pid) override { calls.push_back("kill " + std::to_string(pid)); }
    void print(std::string_view text) override { output += text; }
};

// Sets only the name match; the other rules keep their defaults, under which processes are ended
// and every entry is listed.
StopRules explorerRules() {
    StopRules rules;
    rules.isFileManager = isExplorer;
    return rules;
}

TEST(RegistrarCore, StopperAsksAllThenNudgesThenTerminatesSurvivors) {
    FakeControl control;
    control.entries =
        std::vector<ProcessEntry>{{4, "System"}, {10, "Explorer.EXE"}, {11, "notepad.exe"}, {12, "explorer.exe"}};
    control.endsAfterChecks[10] = 2;  // ends in the second round
    const StopOutcome out = stopFileManager(control, explorerRules());
    // Names match without regard to case, so "Explorer.EXE" is found too, and the ids keep the
    // order of the list.
    EXPECT_EQ(out.found, (std::vector<std::uint32_t>{10, 12}));
    EXPECT_EQ(out.terminated, (std::vector<std::uint32_t>{12}));
    // Both processes are asked before the first nudge. In round one neither has ended, so both are
    // nudged; in round two process 10 reports its end and only 12 is nudged. Each round closes
    // with one pause.
    std::vector<std::string> expected = {"ask 10",    "ask 12",   "nudge 10", "nudge 12",
                                         "pause 250", "nudge 12", "pause 250"};
    // Adds 18 rounds to the two spelled out above. That makes 20 rounds of 250 ms, so a process
    // that won't end has 5 seconds before it is terminated.
    for (int round = 2; round < 20; ++round) {
        expected.push_back("nudge 12");
        expected.push_back("pause 250");
    }
    expected.push_back("kill 12");
    EXPECT_EQ(control.calls, expected);
    // The text is compared to the letter, missing spaces and line breaks included. The first entry
    // of the list shows up as its bare id, here 4, while later ones get both the id and the name
    // line.
    EXPECT_EQ(control.output,
              "begin4 The process id is10\n The File name isExplorer.EXE\nsuccess for 10 The process id is11\n"
              " The File name isnotepad.exe\n The process id is12\n The File name isexplorer.exe\nsuccess for 12"
              "no other processes");
}

TEST(RegistrarCore, StopperListingEdges) {
    {
        FakeControl control;  // no list at all
        const StopOutcome out = stopFileManager(control, explorerRules());
        // Without a list the outcome says so in its listed flag, and no process is touched.
        EXPECT_FALSE(out.listed);
        EXPECT_EQ(control.output, "beginhere");
        EXPECT_TRUE(control.calls.empty());
    }
    {
        FakeControl control;
        control.entries = std::vector<ProcessEntry>{};
        stopFileManager(control, explorerRules());
        EXPECT_EQ(control.output, "beginprocess query failed");
        EXPECT_TRUE(control.calls.empty());
    }
    {
        FakeControl control;  // the first entry is the file manager; it ends at once
        control.entries = std::vector<ProcessEntry>{{7, "EXPLORER.exe"}};
        control.endsAfterChecks[7] = 1;
        const StopOutcome out = stopFileManager(control, explorerRules());
        // The "77" is two prints in a row: "success for 7" and then the bare id 7 of the first
        // entry.
        EXPECT_EQ(control.output, "beginsuccess for 77no other processes");
        // The process has ended by the first check, so neither a nudge nor a pause follows the
        // request.
        EXPECT_EQ(control.calls, (std::vector<std::string>{"ask 7"}));
        EXPECT_TRUE(out.terminated.empty());
    }
    {
        FakeControl control;  // none found: no round runs
        // The whole name has to match: "explorer" without ".exe" isn't taken for the file manager.
        control.entries = std::vector<ProcessEntry>{{1, "init"}, {2, "explorer"}};
        const StopOutcome out = stopFileManager(control, explorerRules());
        EXPECT_TRUE(out.found.empty());
        EXPECT_TRUE(control.calls.empty());
    }
}

// With endProcesses off, matching processes are still found and returned, but the stopper neither
// asks, nudges, waits nor terminates. The fake's processes would never end by themselves, so a
// wait for them would show up as recorded pauses.
TEST(RegistrarCore, ListingOnlyNeverAsksNorEnds) {
    FakeControl control;
    control.entries = std::vector<ProcessEntry>{{10, "explorer.exe"}, {12, "explorer.exe"}};
    StopRules rules = explorerRules();
    rules.endProcesses = false;
    const StopOutcome out = stopFileManager(control, rules);
    EXPECT_EQ(out.found, (std::vector<std::uint32_t>{10, 12}));
    EXPECT_TRUE(out.terminated.empty());
    EXPECT_TRUE(control.calls.empty());
}

// The Linux registrar runs from the service, whose log takes its output:
// only the file manager's processes are named there, not every process of
// every user.
TEST(RegistrarCore, ListingOnlyTheFileManagerNamesNoOtherProcess) {
    FakeControl control;
    control.entries = std::vector<ProcessEntry>{{4, "sshd"}, {10, "explorer.exe"}, {11, "notepad.exe"}};
    StopRules rules = explorerRules();
    rules.endProcesses = false;
    rules.listEveryProcess = false;
    const StopOutcome out = stopFileManager(control, rules);
    EXPECT_EQ(out.found, (std::vector<std::uint32_t>{10}));
    // "begin" is followed at once by the lines for process 10: the bare id of the first entry, 4,
    // is left out as well, and so is notepad.exe.
    EXPECT_EQ(control.output,
              "begin The process id is10\n The File name isexplorer.exe\nsuccess for 10no other processes");
    EXPECT_TRUE(control.calls.empty());
}

}  // namespace
}  // namespace quillon::registrar
