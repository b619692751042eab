// Where the service finds the desktop user's folder when the installation
// settings and the environment do not name it: the one local account whose
// agent keeps its data in its home.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/ServiceConfig.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;

// Checks how agentUserFolder() picks one home from a list of accounts, and that localPeople()
// lists no system uid. The fixture gives each test a fresh directory on the real file system,
// home() builds homes in it, and the table test pairs their paths with uids to form the account
// lists. The last test reads the machine's own accounts and needs no fixture.
class AgentUserFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep runs going on at the same time out of each other's
        // folders.
        root_ = stdfs::temp_directory_path() / ("agent-user-folder-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed before TearDown() may have left a folder under a reused process
        // id.
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
    }
    void TearDown() override { stdfs::remove_all(root_); }

    // A home with the agent's data folder in it (or a link in its place).
    std::string home(const std::string& name, bool withAgentData = true, bool asLink = false) {
        const stdfs::path h = root_ / name;
        stdfs::create_directories(h / ".local" / "share");
        if (withAgentData && !asLink) stdfs::create_directories(h / ".local" / "share" / "Corvana");
        if (withAgentData && asLink) {
            // The link's target is a real directory made by the same user, so only the link itself
            // can be the reason for refusal.
            stdfs::create_directories(root_ / "elsewhere");
            stdfs::create_directory_symlink(root_ / "elsewhere", h / ".local" / "share" / "Corvana");
        }
        return h.string();
    }

    stdfs::path root_;
};

TEST_F(AgentUserFolderTest, OnlyTheOneAccountThatOwnsItsAgentDataFolderIsChosen) {
    const uid_t me = ::getuid();
    // The folders belong to the user running the test, so a different uid in the account gives the
    // wrong-owner case without a chown or root.
    const uid_t someoneElse = me + 1;
    struct Case {
        const char* what;
        std::vector<LocalAccount> accounts;
        std::optional<std::string> chosen;
        const char* why;
    };
    const std::string alice = home("alice");
    const std::string bob = home("bob");
    const std::string carol = home("carol", false);
    const std::string linked = home("linked", true, true);
    const Case cases[] = {
        {"no accounts", {}, std::nullopt, "no local user has the agent's data folder"},
        {"one with the folder", {{me, alice}}, alice + "/.local/share", ""},
        {"a home given with a trailing slash", {{me, alice + "/"}}, alice + "/.local/share", ""},
        {"one without the folder beside one with it", {{me, carol}, {me, bob}}, bob + "/.local/share", ""},
        {"the folder owned by another account", {{someoneElse, alice}}, std::nullopt, "no local user"},
        {"a link in the folder's place", {{me, linked}}, std::nullopt, "no local user"},
        {"a relative home", {{me, "relative/home"}}, std::nullopt, "no local user"},
        {"two with the folder", {{me, alice}, {me, bob}}, std::nullopt, "2 local users have the agent's data folder"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(agentUserFolder(c.accounts, why), c.chosen) << c.what;
        // An empty c.why is found in every string, so for rows with a chosen folder the check
        // below is the one that counts.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        if (c.chosen) {
            EXPECT_TRUE(why.empty()) << c.what;
        }
    }
}

TEST(LocalPeople, ListsNoSystemAccount) {
    // With no accounts listed the loop checks nothing and the test passes.
    for (const LocalAccount& account : localPeople()) {
        EXPECT_GE(account.uid, 1000u) << account.home;
        // 65534 is above 1000, so the check before this one would let it through.
        EXPECT_NE(account.uid, 65534u) << account.home;
    }
}

}  // namespace
}  // namespace quillon
