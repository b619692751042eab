// The account page's texts: the labels, the about text, the subject encoding
// and the support mail link.
#include <gtest/gtest.h>

#include <regex>

#include "model/PropertyHelper.h"
#include "settings/SettingHelper.h"
#include "settings/VersionHelper.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "windows/model/AccountModel.h"

namespace quillon {
namespace {

// Checks the texts that AccountModel builds: values go in through the static setters of
// SettingHelper and VersionHelper, and the finished strings are compared letter by letter. The
// fixture restores the settings before and after its tests and drops the product version
// afterwards, since both outlive a single test and would change the texts seen by the next one.
// The encoding and mail link tests pass their input as arguments, so they do without the fixture.
class AccountModelTest : public ::testing::Test {
  protected:
    void SetUp() override { SettingHelper::restoreInitialValues(); }
    void TearDown() override {
        SettingHelper::restoreInitialValues();
        VersionHelper::setProductVersion(std::nullopt);
    }
};

TEST_F(AccountModelTest, LabelsShowNullForAbsentValues) {
    struct Case {
        Text cloud, user, device, address;
        AccountLabels expected;
    };
    // Absent and empty differ: std::nullopt is written out as "null", while the empty device name
    // of the last case leaves nothing after "Device registered as ".
    const Case cases[] = {
        {"acme",
         "alice",
         "alice-laptop",
         "203.0.113.7",
         {"Connected to acme", "Connected as alice", "Device registered as alice-laptop",
          "Last known Server is 203.0.113.7"}},
        {"acme",
         std::nullopt,
         "alice-laptop",
         std::nullopt,
         {"Connected to acme", "Connected as null", "Device registered as alice-laptop", "Last known Server is null"}},
        {std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"Connected to null", "Connected as null", "Device registered as null", "Last known Server is null"}},
        // Shown as plain text by the page: markup stays as it is.
        {"<b>acme</b>",
         "a&b",
         "",
         "x",
         {"Connected to <b>acme</b>", "Connected as a&b", "Device registered as ", "Last known Server is x"}},
    };
    for (const auto& c : cases) {
        SettingHelper::setCloudName(c.cloud);
        SettingHelper::setUserName(c.user);
        SettingHelper::setDeviceName(c.device);
        SettingHelper::setPublicIpAddress(c.address);
        EXPECT_EQ(AccountModel::labels(), c.expected) << orNull(c.cloud);
    }
}

TEST_F(AccountModelTest, AboutTextWithAndWithoutAProductVersion) {
    VersionHelper::setProductVersion(Text("3.1.4"));
    EXPECT_EQ(AccountModel::aboutText(), std::string("Corvana EPA\nVersion 3.1.4\n\n") + AccountModel::COPYRIGHT_LINE);
    VersionHelper::setProductVersion(std::nullopt);
    // Without an installed version the build's own is shown, never "null".
    const std::string built = AccountModel::buildVersion();
    // The number itself changes from build to build, so just its shape is checked. regex_match
    // must cover the whole string: "3.1" passes, while "3" or "3.1-x" fails.
    EXPECT_TRUE(std::regex_match(built, std::regex(R"(\d+(\.\d+)+)"))) << built;
    EXPECT_EQ(AccountModel::aboutText(), "Corvana EPA\nVersion " + built + "\n\n" + AccountModel::COPYRIGHT_LINE);

    // The text has to be appended: the preset "before:" would be lost if the function assigned to
    // the string instead.
    std::string builder = "before:";
    AccountModel::readAboutStringFromFile(builder);
    EXPECT_EQ(builder, "before:" + AccountModel::aboutText());
}

TEST_F(AccountModelTest, DecoupleCaptionComesFromTheWhiteLabelProperties) {
    testing::TempDir dir;
    auto wl = testing::writeFile(dir / "WL.properties", "Decouple-Msg-Label=Leave this cloud.\n");
    // Destruction runs in reverse order, so env ends before reload fires. Declared the other way
    // round, the values would be reloaded while the variable still names this test's file.
    testing::AtScopeEnd reload([] { PropertyHelper::reloadValues(); });
    testing::ScopedEnv env(PropertyHelper::WL_PATH_ENV, wl.string());
    PropertyHelper::reloadValues();
    EXPECT_EQ(AccountModel::decoupleCaption(), "Leave this cloud.");
}

TEST(AccountModelEncode, FormEncodingWithBlanksAsPercentTwenty) {
    // A blank becomes %20, so a plus sign can only come from the input and is written %2B. Text
    // outside ASCII is encoded byte by byte, which gives two groups for one letter in the \xc3\xa4
    // case. An absent text encodes like an empty one, not as "null".
    const std::pair<Text, std::string> cases[] = {
        {"SR 12", "SR%2012"},
        {"A+B", "A%2BB"},
        {"", ""},
        {std::nullopt, ""},
        {"\xc3\xa4", "%C3%A4"},
        {"a*b.c-d_e", "a*b.c-d_e"},
        {"x?y&z=1#", "x%3Fy%26z%3D1%23"},
        {"100%", "100%25"},
        {"a~b/c", "a%7Eb%2Fc"},
        {"line\nbreak", "line%0Abreak"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(AccountModel::encode(in), out) << orNull(in);
}

TEST(AccountModelEncode, MailLinkAppendsTheSubjectToTheLinkAsItIs) {
    // Without a subject the parameter still appears, with nothing after the equals sign.
    EXPECT_EQ(AccountModel::mailLink("mailto:help@example.invalid", std::nullopt),
              "mailto:help@example.invalid?subject=");
    EXPECT_EQ(AccountModel::mailLink("mailto:help@example.invalid", Text("SR 12")),
              "mailto:help@example.invalid?subject=SR%2012");
    // A link that already holds "?" is used unchanged.
    EXPECT_EQ(AccountModel::mailLink("mailto:help@example.invalid?cc=x@example.invalid", Text("A+B")),
              "mailto:help@example.invalid?cc=x@example.invalid?subject=A%2BB");
}

}  // namespace
}  // namespace quillon
