// The policy gateway chooser with a scripted pinger and a fake steady clock.
#include <set>

#include "GatewayChoiceTestSupport.h"

namespace quillon {
namespace {

using H = PolicyManagementServerHelper;
using testing::gatewayRow;
using testing::PingAnswer;

// Calls the nearest rule directly with a list, so no stored policy is needed.
class NearestRuleTest : public testing::GatewayChoiceFixture {};

// Each case is checked in three ways: the address chosen, the addresses pinged in order, and the
// times left in the table. The last two show how the choice was made and not just its result.
TEST_F(NearestRuleTest, Table) {
    struct Case {
        const char* what;
        std::vector<GatewayTO> rows;  // all in group "grp"
        // Keyed by address; each answer holds a status, a time and optionally a flag that makes
        // the ping raise.
        std::map<std::string, PingAnswer> answers;
        Text type;
        Text expected;
        std::vector<std::string> pinged;
        // One "name=time" line per row, with nothing after the sign where no time was stored.
        std::string hitTimes;  // the sqlite3 shell's view afterwards
    };
    // A local gateway is looked for before any ping, hence the empty ping list in the first case.
    // Otherwise each row is pinged, and rows answering 503 or 0 drop out. The type filter comes
    // next: for INCREMENTAL, "both" with 50 beats "full" with 5, because no row has the requested
    // type and BOTH rows come second. With neither kind present, the answering rows all compete,
    // so f3 with 12 beats f1 with 30.
    const std::vector<Case> cases = {
        {"a local gateway after two remote ones wins unmeasured, whatever its type",
         {gatewayRow("10.0.0.1", "BOTH", "grp"), gatewayRow("10.0.0.2", "BOTH", "grp"),
          gatewayRow("localhost:8443", "FULL", "grp")},
         {{"10.0.0.1", {200, 5}}, {"10.0.0.2", {200, 1}}},
         "INCREMENTAL",
         "localhost:8443",
         {},
         "10.0.0.1=\n10.0.0.2=\nlocalhost:8443="},
        {"a name that only begins with localhost is pinged like any other",
         {gatewayRow("localhost.example.org", "FULL", "grp"), gatewayRow("LOCALHOST:1", "FULL", "grp"),
          gatewayRow("localhostx", "FULL", "grp"), gatewayRow("10.0.0.9", "FULL", "grp")},
         {{"localhost.example.org", {200, 40}},
          {"LOCALHOST:1", {200, 30}},
          {"localhostx", {200, 20}},
          {"10.0.0.9", {200, 10}}},
         "FULL",
         "10.0.0.9",
         {"localhost.example.org", "LOCALHOST:1", "localhostx", "10.0.0.9"},
         "localhost.example.org=40\nLOCALHOST:1=30\nlocalhostx=20\n10.0.0.9=10"},
        {"INCREMENTAL with FULL and BOTH rows: only BOTH, though FULL is faster",
         {gatewayRow("full", "FULL", "grp"), gatewayRow("both", "Both", "grp")},
         {{"full", {200, 5}}, {"both", {200, 50}}},
         "INCREMENTAL",
         "both",
         {"full", "both"},
         "full=5\nboth=50"},
        {"INCREMENTAL with FULL rows only: every answering row",
         {gatewayRow("f1", "FULL", "grp"), gatewayRow("f2", "FULL", "grp"), gatewayRow("f3", "FULL", "grp")},
         {{"f1", {200, 30}}, {"f2", {503, 1}}, {"f3", {200, 12}}},
         "INCREMENTAL",
         "f3",
         {"f1", "f2", "f3"},
         "f1=30\nf2=\nf3=12"},
        {"the requested type matches ignoring case; a down gateway of that type does not count",
         {gatewayRow("inc", "incremental", "grp"), gatewayRow("down", "INCREMENTAL", "grp"),
          gatewayRow("both", "BOTH", "grp")},
         {{"inc", {200, 90}}, {"down", {0, 1}}, {"both", {200, 1}}},
         "INCREMENTAL",
         "inc",
         {"inc", "down", "both"},
         "inc=90\ndown=\nboth=1"},
        {"all down: nothing, and no time written",
         {gatewayRow("a", "FULL", "grp"), gatewayRow("b", "FULL", "grp"), gatewayRow("c", "FULL", "grp")},
         {{"a", {503, 3}}, {"b", {200, 0, true}}, {"c", {0, 7}}},
         "FULL",
         std::nullopt,
         {"a", "b", "c"},
         "a=\nb=\nc="},
        {"an absent requested type matches no row directly: BOTH rows",
         {gatewayRow("full", "FULL", "grp"), gatewayRow("both", "BOTH", "grp")},
         {{"full", {200, 1}}, {"both", {200, 9}}},
         std::nullopt,
         "both",
         {"full", "both"},
         "full=1\nboth=9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows of the previous case would otherwise join the same group and change the candidates.
        testing::openDb(folder.files.backUpDb).exec("delete from GATEWAYLIST;");
        addGateways(c.rows);
        pinger->answers = c.answers;
        // The pinger goes on collecting addresses across calls, so the list must be emptied before
        // the call under test.
        pinger->clearPinged();
        EXPECT_EQ(H::getNearestPrivacyGateway(c.type, policies->getGatewayList(Text("grp"))), c.expected);
        // Comparing vectors checks the order too: gateways are pinged as they are listed, not by
        // type.
        EXPECT_EQ(pinger->pinged(), c.pinged);
        EXPECT_EQ(hitTimes(), c.hitTimes);
    }
}

// The time is stored by address, not by row or group. Only the "grp" list is passed in, yet the
// "shared" rows of the groups "second" and "third" get 25 as well. "other" answers 500 and keeps
// an empty time.
TEST_F(NearestRuleTest, AnAnsweringGatewayGetsItsTimeInEveryRowOfItsAddress) {
    addGateways({gatewayRow("shared", "FULL", "grp"), gatewayRow("other", "FULL", "grp"),
                 gatewayRow("shared", "FULL", "second"), gatewayRow("shared", "BOTH", "third")});
    pinger->answers = {{"shared", {200, 25}}, {"other", {500, 1}}};
    EXPECT_EQ(H::getNearestPrivacyGateway(Text("FULL"), policies->getGatewayList(Text("grp"))), "shared");
    EXPECT_EQ(hitTimes(), "shared=25\nother=\nshared=25\nshared=25");
    // Just "shared" survives the pings. With one candidate, any drawn number modulo 1 is 0, so the
    // logged start doesn't depend on the random draw.
    EXPECT_TRUE(logs.contains("GATEWAY SIZE AFTER PING : 1"));
    EXPECT_TRUE(logs.contains("MINIMUM TIME FOR PRIVACY GATEWAY IS : 25GATEWAY NAME IS : sharedRANDOM NO : 0"));
    EXPECT_TRUE(logs.contains("Gateway is:other"));
    EXPECT_TRUE(logs.contains("Error in ping Nearest privacy gateway"));
}

// Two gateways with equal times would always resolve to the first if the walk began at index 0;
// the random start spreads the load between them.
TEST_F(NearestRuleTest, EqualTimesAreSharedOutByTheRandomStart) {
    addGateways({gatewayRow("g0", "FULL", "grp"), gatewayRow("g1", "FULL", "grp")});
    pinger->answers = {{"g0", {200, 10}}, {"g1", {200, 10}}};
    auto list = policies->getGatewayList(Text("grp"));

    // Seeds whose draw starts the walk at index 0 and at index 1.
    std::optional<std::uint32_t> startAt0, startAt1;
    // With two candidates the start is the drawn number modulo 2, so an even draw starts at g0 and
    // an odd one at g1. The loop searches for one seed of each kind instead of relying on what a
    // given seed produces. A later seed may overwrite an earlier one of the same parity until both
    // are found.
    for (std::uint32_t seed = 1; seed < 1000 && !(startAt0 && startAt1); ++seed) {
        (drawStartNumber(seed) % 2 == 0 ? startAt0 : startAt1) = seed;
    }
    ASSERT_TRUE(startAt0 && startAt1);
    seedSeed(startAt0);
    EXPECT_EQ(H::getNearestPrivacyGateway(Text("FULL"), list), "g0");
    EXPECT_TRUE(logs.containsFragment("GATEWAY NAME IS : g0RANDOM NO : 0"));
    // The walk now begins at g1, whose time equals the minimum, so it is taken before g0 is looked
    // at.
    seedSeed(startAt1);
    EXPECT_EQ(H::getNearestPrivacyGateway(Text("FULL"), list), "g1");
    EXPECT_TRUE(logs.containsFragment("GATEWAY NAME IS : g1RANDOM NO : 1"));

    // Goes back to unseeded draws. If both parities are equally likely, the chance of missing one
    // gateway in 200 draws is 2 to the power of -199.
    seedSeed(std::nullopt);
    std::set<std::string> chosen;
    for (int i = 0; i < 200; ++i) chosen.insert(orNull(H::getNearestPrivacyGateway(Text("FULL"), list)));
    EXPECT_EQ(chosen, (std::set<std::string>{"g0", "g1"}));
}

// The start is the drawn number modulo the list size, and the walk takes the first entry equal to
// the minimum. For {9, 5, 3, 3} and 1001 the start is 1001 % 4 = 1; index 1 holds 5, so index 2
// with 3 is chosen. For {5, 3, 3} and 2 the walk starts on a minimum and stays there.
TEST_F(NearestRuleTest, TheTieBreakWalksOnFromTheStartToTheFirstFastest) {
    struct Case {
        std::vector<std::int64_t> times;
        int startNumber;
        std::size_t chosen, start;
    };
    for (const Case& c : {Case{{5, 3, 3}, 0, 1, 0}, Case{{5, 3, 3}, 2, 2, 2}, Case{{3, 5, 9}, 999, 0, 0},
                          Case{{9, 5, 3, 3}, 1001, 2, 1}, Case{{7}, 123, 0, 0}}) {
        // 99 is no valid index for these lists, so the check below proves that the function wrote
        // the start.
        std::size_t start = 99;
        EXPECT_EQ(firstFastestFrom(c.times, c.startNumber, start), c.chosen) << c.startNumber;
        EXPECT_EQ(start, c.start);
    }
    std::size_t start = 0;
    // An empty list must be caught before the modulo, which would divide by zero.
    EXPECT_EQ(firstFastestFrom({}, 5, start), std::nullopt);
    for (int i = 0; i < 50; ++i) {
        int n = drawStartNumber(std::nullopt);
        EXPECT_TRUE(n >= 0 && n <= 999) << n;
    }
    // The search for seeds in the tie test relies on this: the same seed gives the same draw.
    EXPECT_EQ(drawStartNumber(42u), drawStartNumber(42u));
}

// Sets up rows for which the two rules disagree on a FULL request: nearest gives "fast" with 5,
// while priority gives "slow", the first row that answers. The chosen name therefore tells which
// rule ran.
class RuleSelectionTest : public testing::GatewayChoiceFixture {
  protected:
    void SetUp() override {
        // The base set-up comes first, because the rows need the database and the answers need the
        // pinger.
        GatewayChoiceFixture::SetUp();
        // The slow one is listed first; the fast one serves another type.
        addGateways({gatewayRow("down", "FULL", "grp"), gatewayRow("slow", "INCREMENTAL", "grp"),
                     gatewayRow("fast", "FULL", "grp")});
        pinger->answers = {{"down", {503, 1}}, {"slow", {200, 80}}, {"fast", {200, 5}}};
    }
};

// NEAREST is recognised in any case, and an empty text, an absent rule or the text "null" counts
// as nearest too. Other texts select the priority rule, including "nearest " with its trailing
// space, since the text isn't trimmed.
TEST_F(RuleSelectionTest, TheFirstBackupPolicysRuleChoosesTheRule) {
    struct Case {
        Text rule;
        Text expected;
    };
    for (const Case& c :
         {Case{"NEAREST", "fast"}, Case{"nearest", "fast"}, Case{"Nearest", "fast"}, Case{"", "fast"},
          Case{std::nullopt, "fast"}, Case{"null", "fast"}, Case{"PRIORITY", "slow"}, Case{"nearest ", "slow"}}) {
        SCOPED_TRACE(orNull(c.rule));
        // Only the first stored policy is consulted, so without this the rule of the first case
        // would decide the later ones.
        testing::openDb(folder.files.backUpDb).exec("delete from BACKUP_POLICY;");
        addBackupPolicy("grp", c.rule);
        // The second argument chooses the policy: false reads the backup policy, true the sync
        // policy.
        EXPECT_EQ(H::getPrivacyGatewayIP(Text("FULL"), false), c.expected);
    }
}

// The walk stops at the first answer, so "fast" is never pinged. "slow" wins although its type is
// INCREMENTAL and FULL was asked for.
TEST_F(RuleSelectionTest, ThePriorityRuleTakesTheFirstAnsweringInListOrderWhateverItsType) {
    addBackupPolicy("grp", Text("PRIORITISED"));
    pinger->clearPinged();
    EXPECT_EQ(H::getPrivacyGatewayIP(Text("FULL"), false), "slow");
    EXPECT_EQ(pinger->pinged(), (std::vector<std::string>{"down", "slow"}));
    EXPECT_EQ(hitTimes(), "down=\nslow=\nfast=");  // the priority rule records no times

    pinger->answers["down"] = {200, 0, true};  // a ping that raises is logged and the walk goes on
    EXPECT_EQ(H::getPrioritisedPrivacyGateway(Text("FULL"), policies->getGatewayList(Text("grp"))), "slow");
    EXPECT_TRUE(logs.contains("Error in ping Prioretised privacy gatewayconnection refused"));

    // Nor does it take the local shortcut.
    std::vector<GatewayTO> withLocal = {gatewayRow("slow", "FULL", "grp"), gatewayRow("localhost", "FULL", "grp")};
    // The nearest rule would return "localhost" here without a ping; this rule takes "slow"
    // because it is listed earlier.
    EXPECT_EQ(H::getPrioritisedPrivacyGateway(Text("FULL"), withLocal), "slow");
}

// The backup policy asks for PRIORITY, which would give "slow", so "fast" shows that it was
// ignored. "ALL" matches no type and there is no BOTH row, so the answering rows compete and 5
// beats 80.
TEST_F(RuleSelectionTest, SyncAlwaysUsesTheNearestRuleWithTheSyncPolicysGroup) {
    addBackupPolicy("other", Text("PRIORITY"));
    addSyncPolicy("grp");
    EXPECT_EQ(H::getPrivacyGatewayIP(Text("ALL"), true), "fast");
}

// "second-fast" answers in 1 but belongs to the second policy's group, so it isn't even pinged.
TEST_F(RuleSelectionTest, OnlyTheFirstBackupPolicysGroupCounts) {
    addGateways({gatewayRow("second-fast", "FULL", "second")});
    pinger->answers["second-fast"] = {200, 1};
    addBackupPolicy("grp", Text("NEAREST"));
    addBackupPolicy("second", Text("PRIORITY"));
    pinger->clearPinged();
    EXPECT_EQ(H::getPrivacyGatewayIP(Text("FULL"), false), "fast");
    EXPECT_EQ(pinger->pinged(), (std::vector<std::string>{"down", "slow", "fast"}));

    // A first group without gateways: every stored gateway is a candidate.
    testing::openDb(folder.files.backUpDb).exec("delete from BACKUP_POLICY;");
    // "empty" has no gateways. The choice then widens to the whole table, not to the next policy's
    // group, and "second-fast" with 1 beats "fast" with 5.
    addBackupPolicy("empty", Text("NEAREST"));
    addBackupPolicy("grp", Text("NEAREST"));
    EXPECT_EQ(H::getPrivacyGatewayIP(Text("FULL"), false), "second-fast");
}

// An empty list and an absent list are treated alike: both rules fall back to the stored table. A
// missing policy is a different case, which ends without a ping.
TEST_F(RuleSelectionTest, AnEmptyListReadsEveryRowAndNoPolicyGivesNothing) {
    EXPECT_EQ(H::getNearestPrivacyGateway(Text("FULL"), std::vector<GatewayTO>{}), "fast");
    EXPECT_EQ(H::getNearestPrivacyGateway(Text("FULL"), std::nullopt), "fast");
    EXPECT_EQ(H::getPrioritisedPrivacyGateway(Text("FULL"), std::nullopt), "slow");

    pinger->clearPinged();
    EXPECT_EQ(H::getPrivacyGatewayIP(Text("FULL"), false), std::nullopt);
    EXPECT_EQ(H::getPrivacyGatewayIP(Text("FULL"), true), std::nullopt);
    EXPECT_TRUE(pinger->pinged().empty());

    // With the table empty as well, the fallback finds nothing and both rules return no gateway.
    testing::openDb(folder.files.backUpDb).exec("delete from GATEWAYLIST;");
    EXPECT_EQ(H::getNearestPrivacyGateway(Text("FULL"), std::nullopt), std::nullopt);
    EXPECT_EQ(H::getPrioritisedPrivacyGateway(Text("FULL"), std::nullopt), std::nullopt);
}

// The filter tries three steps: rows of the requested type ignoring case, then BOTH rows, then the
// whole list. An absent type doesn't match row "c", whose type is absent too; it goes on to the
// BOTH row "b".
TEST(PolicyGatewayHelpersTest, TypeFilterLocalNamesAndSortedTimes) {
    std::vector<GatewayTO> rows = {gatewayRow("a", "FULL", "g"), gatewayRow("b", "both", "g"),
                                   gatewayRow("c", std::nullopt, "g"), gatewayRow("d", "Full", "g")};
    auto names = [](const std::vector<GatewayTO>& list) {
        std::string out;
        for (const auto& g : list) out += *g.gatewayName;
        return out;
    };
    EXPECT_EQ(names(H::getPGTypeAndOrder(Text("full"), rows)), "ad");
    EXPECT_EQ(names(H::getPGTypeAndOrder(Text("INCREMENTAL"), rows)), "b");
    EXPECT_EQ(names(H::getPGTypeAndOrder(std::nullopt, rows)), "b");
    // Removes the only BOTH row, so an unknown type reaches the last step and gets the list back
    // in its order.
    rows.erase(rows.begin() + 1);
    EXPECT_EQ(names(H::getPGTypeAndOrder(Text("ANY"), rows)), "acd");

    rows[0].hitTime = 30;
    rows[1].hitTime = 4;
    rows[2].hitTime = 17;
    // Returns just the times in ascending order, without the gateways they belong to.
    EXPECT_EQ(H::sortOutMinimumTime(rows), (std::vector<std::int64_t>{4, 17, 30}));

    // Local means exactly "localhost", followed by the end of the text, a colon or a slash. The
    // comparison is case-sensitive and not trimmed, so "Localhost" and " localhost" count as
    // remote.
    for (const char* local : {"localhost", "localhost:8443", "localhost/gw"})
        EXPECT_TRUE(H::isLocalGateway(Text(local)));
    for (const Text& remote : {Text("localhost.example.org"), Text("Localhost"), Text("localhostx:1"),
                               Text(" localhost"), Text(""), Text()}) {
        EXPECT_FALSE(H::isLocalGateway(remote)) << orNull(remote);
    }
}

}  // namespace
}  // namespace quillon
