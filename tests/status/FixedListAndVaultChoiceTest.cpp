// The fixed-list gateway chooser and the storage-vault chooser with a
// scripted pinger and a fake steady clock.
#include <set>

#include "GatewayChoiceTestSupport.h"
#include "status/DunmereIPHelper.h"
#include "status/GetPrivacyGateway.h"

namespace quillon {
namespace {

using testing::PingAnswer;

// Feeds the static gateway chooser one property text and scripted ping answers.
class FixedListTest : public ::testing::Test {
  protected:
    // The text is captured by value, because the chooser calls the supplier after this parameter
    // is gone.
    void use(const std::string& property) {
        GetPrivacyGateway::setServices({pinger, [property] { return property; }});
    }
    // The services are static and would otherwise carry this test's pinger into the next test.
    void TearDown() override { GetPrivacyGateway::resetServices(); }

    // Declared before scoped and pinger, which hold on to it: members are built in this order and
    // destroyed in reverse.
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    std::shared_ptr<testing::FakePinger> pinger = std::make_shared<testing::FakePinger>(fake.fakeClock);
    logging::Capture logs;
};

TEST_F(FixedListTest, Table) {
    struct Case {
        const char* what;
        std::string property;
        std::map<std::string, PingAnswer> answers;
        Text expected;
        std::vector<std::string> pinged;
    };
    // A gateway is up only with status 200. In the case with down gateways, g2 answers 503 and g4
    // throws, so g1, g3, g5, g6 and g7 make up the five and g6 wins with 7 ms. The answer for g8
    // is never used, as the property does not name it.
    const std::vector<Case> cases = {
        {"two items and two empty ones at the end: two candidates",
         "a,b,,",
         {{"a", {200, 9}}, {"b", {200, 4}}},
         "b",
         {"a", "b"}},
        {"seven up: only the first five are measured",
         "g1,g2,g3,g4,g5,g6,g7",
         {{"g1", {200, 50}},
          {"g2", {200, 40}},
          {"g3", {200, 30}},
          {"g4", {200, 20}},
          {"g5", {200, 10}},
          {"g6", {200, 1}},
          {"g7", {200, 1}}},
         "g5",
         {"g1", "g2", "g3", "g4", "g5"}},
        {"a down gateway does not count towards the five",
         "g1,g2,g3,g4,g5,g6,g7",
         {{"g1", {200, 50}},
          {"g2", {503, 1}},
          {"g3", {200, 30}},
          {"g4", {0, 0, true}},
          {"g5", {200, 10}},
          {"g6", {200, 7}},
          {"g7", {200, 12}},
          {"g8", {200, 1}}},
         "g6",
         {"g1", "g2", "g3", "g4", "g5", "g6", "g7"}},
        {"equal times: the first in the list",
         "x,y,z",
         {{"x", {200, 20}}, {"y", {200, 10}}, {"z", {200, 10}}},
         "y",
         {"x", "y", "z"}},
        {"items are not trimmed and inner empty items stay",
         " a,,b",
         {{"a", {200, 1}}, {"b", {200, 8}}},
         "b",
         {" a", "", "b"}},
        {"an empty property: no candidates", "", {}, std::nullopt, {}},
        {"only commas: no candidates", ",,,", {}, std::nullopt, {}},
        {"none answers", "a,b", {{"a", {400, 1}}, {"b", {0, 1}}}, std::nullopt, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use(c.property);
        pinger->answers = c.answers;
        pinger->clearPinged();
        // Repeated to show that the choice is steady, also for equal times, where "y" must win
        // over "z" each time.
        for (int repeat = 0; repeat < 10; ++repeat) EXPECT_EQ(GetPrivacyGateway::getPrivacyGatewayIP(), c.expected);
        std::vector<std::string> pinged = pinger->pinged();
        // For "a,b,," the ten calls log twenty pings, of which the first two are kept. The minimum
        // stops resize from padding a short log with empty names.
        pinged.resize(std::min(pinged.size(), c.pinged.size()));  // the first of the ten calls
        EXPECT_EQ(pinged, c.pinged);
    }
    use("a,b,,");
    GetPrivacyGateway::getPrivacyGatewayIP();
    EXPECT_TRUE(logs.contains("Length of the ipList is:2"));
    EXPECT_TRUE(logs.contains("Gateway size after ping:2"));
}

// Gives the vault chooser scripted properties, policy rows and ping answers, all in memory and
// without a database.
class VaultChoiceTest : public ::testing::Test {
  protected:
    // Builds a new helper on each call, while the pinger and its log are shared by all of them.
    // The arguments are captured by value, as the suppliers outlive this call. Without a seed the
    // random start is left open.
    DunmereIPHelper helper(DunmereIPHelper::VaultProperties props, std::vector<std::string> policyNames = {},
                           std::optional<std::uint32_t> seed = std::nullopt) {
        DunmereIPHelper::Services s;
        s.pinger = pinger;
        s.properties = [props] { return props; };
        s.policyVaults = [policyNames]() -> std::optional<std::vector<DunmereTO>> {
            std::vector<DunmereTO> rows;
            for (const auto& n : policyNames) rows.push_back(DunmereTO{n, 0});
            return rows;
        };
        s.randomSeed = seed;
        return DunmereIPHelper(std::move(s));
    }

    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    std::shared_ptr<testing::FakePinger> pinger = std::make_shared<testing::FakePinger>(fake.fakeClock);
    logging::Capture logs;
};

TEST_F(VaultChoiceTest, Table) {
    struct Case {
        const char* what;
        DunmereIPHelper::VaultProperties props;
        std::vector<std::string> policy;
        std::map<std::string, PingAnswer> answers;
        // The two results differ only when no vault answers: the first then falls back to the main
        // address, the second is empty.
        Text nearest;           // getNearestDunmereByResponseTime
        std::string answering;  // nearestAnsweringDunmere
    };
    // Here 400 means up and 200 means down, unlike the gateway list above. In the first case
    // "main" replies 200 after 1 ms and still loses to "sub" with 400 after 30 ms. Among several
    // that are up the shortest time wins, so "p1" with 20 ms beats "p2" with 25 ms.
    const std::vector<Case> cases = {
        {"200 is down, 400 is up", {"main", "sub", ""}, {}, {{"main", {200, 1}}, {"sub", {400, 30}}}, "sub", "sub"},
        {"none up: the main address, or nothing",
         {"main", "sub", "sub1"},
         {"p1"},
         {{"main", {200, 1}}, {"sub", {500, 1}}, {"sub1", {0, 1, true}}, {"p1", {0, 1}}},
         "main",
         ""},
        {"main down and Sub up: Sub",
         {"main", "sub", ""},
         {},
         {{"main", {0, 1, true}}, {"sub", {400, 3}}},
         "sub",
         "sub"},
        {"the fastest of several",
         {"main", "sub", "sub1"},
         {"p1", "p2"},
         {{"main", {400, 50}}, {"sub", {400, 40}}, {"sub1", {400, 30}}, {"p1", {400, 20}}, {"p2", {400, 25}}},
         "p1",
         "p1"},
        {"an empty main address is no answer; with nothing else the result is that empty address",
         {"", "", ""},
         {},
         {},
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pinger->answers = c.answers;
        EXPECT_EQ(helper(c.props, c.policy).getNearestDunmereByResponseTime(), c.nearest);
        EXPECT_EQ(helper(c.props, c.policy).nearestAnsweringDunmere(), c.answering);
    }
    // The log is kept over all cases; the refused connections come from those whose answer is set
    // to throw.
    EXPECT_TRUE(logs.containsFragment("Error in ping dunmere IP "));
    EXPECT_TRUE(logs.contains("Error in get dunmere IPconnection refused"));
    EXPECT_TRUE(logs.containsFragment("using the main address unverified: main"));
}

TEST_F(VaultChoiceTest, CandidatesComeInOrderWithoutPropertyDuplicates) {
    struct Case {
        DunmereIPHelper::VaultProperties props;
        std::vector<std::string> policy;
        std::vector<std::string> candidates;
    };
    // A policy name equal to a property address is dropped, but a name repeated within the policy
    // stays: "s, p, p, m, q" after "m, s" adds "p, p, q". The comparison is exact, so "M" and "m "
    // are not duplicates of "m". Empty addresses are left out, except that an empty main address
    // remains when there is nothing else.
    for (const Case& c : {
             Case{{"m", "s", "t"}, {}, {"m", "s", "t"}},
             Case{{"m", "", "t"}, {}, {"m", "t"}},
             Case{{"", "", ""}, {}, {""}},
             Case{{"m", "s", ""}, {"s", "p", "p", "m", "q"}, {"m", "s", "p", "p", "q"}},
             Case{{"m", "", ""}, {"M", "m "}, {"m", "M", "m "}},
         }) {
        // With no scripted answers each vault gives status 0, so this checks the order of
        // measuring and not the choice.
        pinger->answers.clear();
        pinger->clearPinged();
        auto h = helper(c.props, c.policy);
        EXPECT_EQ(h.candidates(), c.candidates);
        h.nearestAnsweringDunmere();
        EXPECT_EQ(pinger->pinged(), c.candidates);  // measured in that order
    }
    logs.clear();
    helper({"m", "", ""}, {"p"}).candidates();
    EXPECT_TRUE(logs.contains("Adding dunmere from policy to list"));
    logs.clear();
    helper({"m", "", ""}, {}).candidates();
    EXPECT_FALSE(logs.contains("Adding dunmere from policy to list"));
}

TEST_F(VaultChoiceTest, EqualTimesAreSharedOutByTheRandomStart) {
    pinger->answers = {{"v0", {400, 10}}, {"v1", {400, 10}}};
    std::optional<std::uint32_t> startAt0, startAt1;
    // Looks for one seed whose first draw is even and one whose draw is odd, so the test need not
    // know which number a seed gives. With two vaults tied at 10 ms, an even draw starts at v0 and
    // an odd one at v1.
    for (std::uint32_t seed = 1; seed < 1000 && !(startAt0 && startAt1); ++seed) {
        (drawStartNumber(seed) % 2 == 0 ? startAt0 : startAt1) = seed;
    }
    ASSERT_TRUE(startAt0 && startAt1);
    EXPECT_EQ(helper({"v0", "v1", ""}, {}, startAt0).nearestAnsweringDunmere(), "v0");
    EXPECT_TRUE(logs.contains("Minimum time for dunmere is:10 dunmere name is:v0 random no:0"));
    EXPECT_EQ(helper({"v0", "v1", ""}, {}, startAt1).nearestAnsweringDunmere(), "v1");
    std::set<std::string> chosen;
    // Without a seed both vaults must turn up. If each is equally likely, the chance that 200
    // draws miss one is 2 to the power of -199.
    for (int i = 0; i < 200; ++i) chosen.insert(helper({"v0", "v1", ""}).nearestAnsweringDunmere());
    EXPECT_EQ(chosen, (std::set<std::string>{"v0", "v1"}));
}

TEST_F(VaultChoiceTest, AFailingPolicyReadLeavesTheWhiteLabelVaults) {
    DunmereIPHelper::Services s;
    s.pinger = pinger;
    s.properties = [] { return DunmereIPHelper::VaultProperties{"main", "", ""}; };
    // The exception must stay inside the helper: the property vaults are still measured and its
    // text ends up in the log.
    s.policyVaults = []() -> std::optional<std::vector<DunmereTO>> { throw std::runtime_error("database gone"); };
    pinger->answers = {{"main", {400, 2}}};
    EXPECT_EQ(DunmereIPHelper(s).getNearestDunmereByResponseTime(), "main");
    EXPECT_EQ(DunmereIPHelper(s).nearestAnsweringDunmere(), "main");
    // One ping for each of the two calls above, so a result is not kept from one helper to the
    // next.
    EXPECT_EQ(pinger->pinged(), (std::vector<std::string>{"main", "main"}));
    EXPECT_TRUE(logs.contains("Error in get dunmere IPdatabase gone"));
}

}  // namespace
}  // namespace quillon
