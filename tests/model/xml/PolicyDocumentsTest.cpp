// Policy documents, read from the group-policy fixture that the test cloud
// also serves, and from variants of it.
#include <gtest/gtest.h>

#include "XmlTestSupport.h"
#include "model/xml/Xmlparser.h"
#include "platform/Log.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

// Read from the source tree on each call, so a caller gets its own copy to alter.
std::string fixture() {
    return testing::readFile(testing::sourceDir() / "tests/fixtures/group-policy.xml");
}

// The fixture with the first occurrence of `from` replaced by `to`.
std::string variant(const std::string& from, const std::string& to) {
    std::string text = fixture();
    const std::size_t at = text.find(from);
    // Without this check, a changed fixture would leave the text as it was, and a case would
    // quietly test the unmodified policy.
    if (at == std::string::npos) throw std::runtime_error("not in the fixture: " + from);
    return text.replace(at, from.size(), to);
}

// The result includes both tags, so it can be handed to variant() to replace or remove a whole
// element. The closing tag is searched from the opening one, which skips earlier occurrences. A
// missing opening tag makes substr throw std::out_of_range.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t a = text.find(open);
    const std::size_t b = text.find(close, a);
    return text.substr(a, b + close.size() - a);
}

TEST(PolicyDocumentsTest, TheFixtureReadsWithEveryNestedRecord) {
    auto policy = Xmlparser::parseGroupPolicyElementResponse(fixture());
    // The result is an optional that is dereferenced throughout, so the test has to stop here if
    // parsing failed. The size assertions further down guard indexed access in the same way.
    ASSERT_TRUE(policy);
    ASSERT_EQ(policy->folderPathElement.size(), 1u);
    // Folder paths sit two levels deep: the policy holds a list of folder elements, and each of
    // those holds its own list of paths.
    const auto& folders = policy->folderPathElement[0].folderPathList;
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].folderPath, "{user.home}/Documents");
    EXPECT_EQ(folders[1].folderPath, "{user.home}/Pictures");

    ASSERT_TRUE(policy->gatewayElement);
    ASSERT_EQ(policy->gatewayElement->gatewayList.size(), 2u);
    EXPECT_EQ(policy->gatewayElement->gatewayList[1].name, "10.0.0.7");
    EXPECT_EQ(policy->gatewayElement->name, "office");
    ASSERT_TRUE(policy->dunmereMappingListElements);
    EXPECT_EQ(policy->dunmereMappingListElements->kdmxList.size(), 2u);

    ASSERT_EQ(policy->schedulesElement.size(), 1u);
    ASSERT_EQ(policy->schedulesElement[0].scheduleList.size(), 1u);
    // The days arrive as one number per element and keep their document order, here 1 and then 3.
    const auto& days = policy->schedulesElement[0].scheduleList[0].dayArrayElementList->dayArray;
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].dayArrays, 1);
    EXPECT_EQ(days[1].dayArrays, 3);

    ASSERT_EQ(policy->calloutScriptElement->calloutScriptList.size(), 1u);
    // Comparing the whole vector checks the order and number of the arguments as well as their
    // text, which matters for a command line.
    EXPECT_EQ(policy->calloutScriptElement->calloutScriptList[0].scriptArgsList,
              (std::vector<std::string>{"--quiet", "/var/backup/pre.log"}));

    // From here on, at() is used in place of a size assertion: a missing entry throws and fails
    // the test instead of reading out of range.
    EXPECT_EQ(policy->networkThrottleElement.at(0).throttlingList.at(0).uploadSpeed, "512");
    EXPECT_EQ(policy->inclusionFilterElement->extensions, "doc,docx,pdf");
    EXPECT_TRUE(policy->compressionEnabled);
    EXPECT_EQ(policy->maxVersions, 5);
    EXPECT_EQ(policy->excludedFolderPathElement.at(0).folderPathList.at(0).folderPath, "{user.home}/Documents/tmp");
    EXPECT_EQ(policy->crawlLimit, "500");
    // This value does not fit in 32 bits, so the field must be held in a wider integer.
    EXPECT_EQ(policy->fullBackupStartDate, 1700000000000);
    EXPECT_EQ(policy->zantrexSelectionAlgorithm, "NEAREST");
}

TEST(PolicyDocumentsTest, GatewayRecordExistsOnlyWhenTheElementDoes) {
    // The exact text of the element, taken from the fixture, becomes the search string for the
    // variants, so they keep working when the gateways in the fixture change, except for the
    // expected count of 2.
    const std::string gateways =
        between(fixture(), "<qnPrivacyGatewayMappingElement>", "</qnPrivacyGatewayMappingElement>");
    struct Case {
        const char* what;
        std::string xml;
        bool record;
        std::size_t gateways;
    };
    // Absence and emptiness are different results. A missing element leaves the optional unset,
    // while an empty element, or one with an empty list, gives a record with zero gateways. Code
    // that uses the policy can therefore tell the two apart.
    const std::vector<Case> cases = {
        {"as served", fixture(), true, 2},
        {"element missing", variant(gateways, ""), false, 0},
        {"element empty", variant(gateways, "<qnPrivacyGatewayMappingElement/>"), true, 0},
        {"list empty",
         variant(gateways,
                 "<qnPrivacyGatewayMappingElement><qnPrivacyGatewayElementsList/>"
                 "</qnPrivacyGatewayMappingElement>"),
         true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto policy = Xmlparser::parseGroupPolicyElementResponse(c.xml);
        ASSERT_TRUE(policy);
        // Must be an assertion, because the record is dereferenced next whenever the case expects
        // one.
        ASSERT_EQ(policy->gatewayElement.has_value(), c.record);
        if (c.record) {
            EXPECT_EQ(policy->gatewayElement->gatewayList.size(), c.gateways);
        }
    }
}

TEST(PolicyDocumentsTest, MissingRequiredValuesMakeThePolicyUnreadable) {
    struct Case {
        const char* what;
        std::string xml;
        bool readable;
    };
    // Removing pft-size is accepted, but giving it text that is not a number is refused, so an
    // optional number may be absent but not malformed. A day is stricter: both a missing and a
    // non-numeric value fail. One bad value deep in the document makes the whole policy
    // unreadable, with no partial result.
    const std::vector<Case> cases = {
        {"unknown child", fixture(), true},
        {"no dunmere-name", variant("<dunmere-name>vault-a.example.test</dunmere-name>", ""), false},
        {"no day", variant("<day>3</day>", ""), false},
        {"day not a number", variant("<day>3</day>", "<day>Wed</day>"), false},
        {"pft-size not a number", variant("<pft-size>100</pft-size>", "<pft-size>big</pft-size>"), false},
        {"no integers at all", variant("<pft-size>100</pft-size>", ""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logging::Capture capture;
        EXPECT_EQ(Xmlparser::parseGroupPolicyElementResponse(c.xml).has_value(), c.readable);
        // Checked in both directions: a refused policy must leave an exception line in the log,
        // and a readable one must not.
        EXPECT_EQ(capture.containsFragment("Exception :"), !c.readable);
    }
}

TEST(PolicyDocumentsTest, PolicyListHoldsEachPolicy) {
    std::string policy = fixture();
    // Whatever comes before the root element is cut off, since an XML declaration may stand only
    // at the very start of a document and the policy is about to be nested inside a list.
    policy = policy.substr(policy.find("<qn-group-policy-element>"));
    auto list = Xmlparser::parseGroupPolicyElementListResponse("<qn-group-policy-element-list>" + policy + policy +
                                                               "</qn-group-policy-element-list>");
    ASSERT_TRUE(list);
    // The same policy appears twice and both copies are kept, so the list neither merges nor drops
    // duplicates.
    ASSERT_EQ(list->groupPolicyElement.size(), 2u);
    EXPECT_EQ(list->groupPolicyElement[1].policygroupName, "Engineering");
}

TEST(PolicyDocumentsTest, SyncPolicyNeedsANumericInterval) {
    const std::string common = "<policygroupName>Sync</policygroupName><maxVersions>3</maxVersions>";
    // The interval is converted to a number, while the share flag is kept as the text that was
    // sent. The gateway element is left out, so its optional stays unset without making the policy
    // unreadable.
    auto sync = Xmlparser::parseSyncPolicyElementResponse(
        "<quillon-group-sync-policyelement>" + common +
        "<share-enabled>true</share-enabled><sync-interval>15</sync-interval></quillon-group-sync-policyelement>");
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->syncInterval, 15);
    EXPECT_EQ(sync->shareEnabled, "true");
    EXPECT_EQ(sync->maxVersions, 3);
    EXPECT_FALSE(sync->gatewayElement);
    // The non-numeric interval gives an empty result; no default takes its place.
    EXPECT_FALSE(Xmlparser::parseSyncPolicyElementResponse(
        "<quillon-group-sync-policyelement><sync-interval>abc</sync-interval></quillon-group-sync-policyelement>"));
}

TEST(PolicyDocumentsTest, OlderBackupPolicyShapeIsRead) {
    // The older element names are mapped onto the same fields as the current shape:
    // backupFolderPaths fills folderPathElement and destination fills policyDestination. Code that
    // uses a policy can then read folders the same way for both.
    auto policy = Xmlparser::parseBackupPolicyElementResponse(
        "<backup-policy-element><backupFolderList><backupFolderPaths><folderPath>/a</folderPath></backupFolderPaths>"
        "</backupFolderList><destination>cloud</destination><maxVersions>2</maxVersions></backup-policy-element>");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->folderPathElement.at(0).folderPathList.at(0).folderPath, "/a");
    EXPECT_EQ(policy->policyDestination, "cloud");
    EXPECT_EQ(policy->maxVersions, 2);
}

TEST(PolicyDocumentsTest, TheFixtureIsWellFormedForOtherReaders) {
    // A second reader, independent of Xmlparser, vouches for the fixture. Otherwise the other
    // tests could rest on malformed text that the project's own parser happens to tolerate.
    const auto reads = testing::readIndependently({testing::sourceDir() / "tests/fixtures/group-policy.xml"});
    EXPECT_EQ(reads.at(0).error, "");
    EXPECT_EQ(reads.at(0).root, "qn-group-policy-element");
}

}  // namespace
}  // namespace quillon
