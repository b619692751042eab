// The properties files shipped in resources/ load with the values the agent
// relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "model/InstallSettings.h"
#include "model/PropertyHelper.h"
#include "platform/Files.h"
#include "support/SourceTree.h"

namespace quillon {
namespace {

// Points into the source tree, so the tests read the shipped files themselves and not a copy made
// for testing.
std::filesystem::path resources() {
    return testing::sourceTree() / "resources";
}

TEST(ShippedFiles, WhiteLabelValues) {
    auto w = WhiteLabel::fromProperties(parseProperties(platform::readWholeFile(resources() / "WL.properties")));
    // The trailing blank belongs to the value; the parser keeps blanks at the end of a line.
    EXPECT_EQ(w.REGVIEW_CONNECT_TO_LABEL, "Login Credentials ");
    // The line feed comes from an escape in the file and is part of the label.
    EXPECT_EQ(w.REGVIEW_CLOUD_NAME, "Corvana Installation\n Name");
    EXPECT_EQ(w.STATUS_CLOUD_UNREACHABLE, "Cloud Not Reachable");
    EXPECT_EQ(w.STATUS_FINISHED_SYNC, "File synchronization complete.");
    EXPECT_EQ(w.AGENT_LISTNER_PORT, "5555");
    EXPECT_TRUE(w.commandListenerEnabled());
    EXPECT_EQ(w.BACKUP_CRAWL_LIMIT, "500");
    EXPECT_EQ(w.REG_VIEW_SEARCH_GIF, "");
}

// Every key of the shipped white-label file, and the field the agent reads it
// into (none for a key the agent does not read).
struct WhiteLabelKey {
    const char* key;
    // A pointer to member lets one test body reach a different field for each row, through
    // object.*field; null marks a key without a field.
    std::string WhiteLabel::*field;
};

// A new key in the shipped file or a new field in WhiteLabel needs a row here, or the completeness
// test below fails. The order of rows does not matter, but the keys must differ, also after their
// dashes become underscores, since they name the test instances.
const std::vector<WhiteLabelKey> kWhiteLabelKeys = {
    {"Cloud-Name", &WhiteLabel::CLOUD_NAME},
    {"App-Name", &WhiteLabel::REGVIEW_APPNAME},
    {"Connect-to-Vault", &WhiteLabel::REGVIEW_CONNECT_TO_LABEL},
    {"Cloud-details", &WhiteLabel::REGVIEW_CLOUD_DETAILS},
    {"Cloud-Name-Label", &WhiteLabel::REGVIEW_CLOUD_NAME},
    {"Connecting-Label", &WhiteLabel::REGVIEWPROGRESS_CONNECTING_LABEL},
    {"Success-Label", &WhiteLabel::REGVIEWPROGRESS_SUCCESSFULL_LABEL},
    {"Configure-Folder-Label", &WhiteLabel::REGVIEWPROGRESS_CONFIGURE_FOLDER_LABEL},
    {"Systray-Balloon-Label", &WhiteLabel::SYSTRAY_BALLOONTIP_LABEL},
    {"Systray-Balloon-Below-Label", &WhiteLabel::SYSTRAY_BALLOONTIP_BELOW_LABEL},
    {"Systray-Tooltip-Label", &WhiteLabel::SYSTRAY_TOOLTIP_LABEL},
    {"Systray-Open-Folder-Label", &WhiteLabel::SYSTRAY_OPEN_SHORTCUT_FOLDER_LABEL},
    {"Exit-Msg-Label", &WhiteLabel::EXIT_MSG_CONFIRMATION_LABEL},
    {"Decouple-Msg-Label", &WhiteLabel::DECOUPLE_CONFIRMATION_LABEL},
    {"No-Internet-Icon", &WhiteLabel::NO_INTERNET_ICON},
    {"Sys-Tray-Icon", &WhiteLabel::SYS_TRAY_ICON},
    {"Task-Bar-Icon", &WhiteLabel::TASK_BAR_ICON},
    {"Reg-ViewSearch-Gif", &WhiteLabel::REG_VIEW_SEARCH_GIF},
    {"Reg-View-Validate-Icon", &WhiteLabel::REG_VIEW_VALIDATE_ICON},
    {"Sys-Tray-Current-Syncing-Icon", &WhiteLabel::SYS_TRAY_CURRENT_SYNCING_ICON},
    {"Shortcut-Folder-Name", &WhiteLabel::SHORTCUT_FOLDER_NAME},
    {"Shortcut-Folder-Image", &WhiteLabel::SHORTCUT_FOLDER_IMAGE},
    {"No-Permissions-Error", &WhiteLabel::USER_SYNC_BACK_DISABLED_ERROR_MESSAGE},
    {"Device-Registration-Error", &WhiteLabel::DEVICE_REGISTRATION_ERROR_MESSAGE},
    {"Device-Registration-Error-Title", &WhiteLabel::DEVICE_REGISTRATION_ERROR_TITLE},
    {"Mail-Link", &WhiteLabel::HELP_LINK_SEND_MAIL},
    {"Cloud-Unreachable", &WhiteLabel::STATUS_CLOUD_UNREACHABLE},
    {"Sync-Finished-Status", &WhiteLabel::STATUS_FINISHED_SYNC},
    {"Device-Blocked-From-Access", &WhiteLabel::DEVICE_BLOCKED_FROM_ACCESS},
    {"No-Clouds-Attached-Error", &WhiteLabel::NO_CLOUDS_ATTACHED_ERROR_MESSAGE},
    {"InSync-Label", &WhiteLabel::INSYNC_LABEL},
    {"UserName-Tooltip", &WhiteLabel::USERNAME_TOOLTIP_LABEL},
    {"CloudName-Tooltip", &WhiteLabel::CLOUD_NAME_TOOL_TIP},
    {"App-Website-Url", &WhiteLabel::APP_WEBSITE_URL_FOR_SHELLEXT},
    {"Device-Blocked-Tooltip", &WhiteLabel::DEVICE_BLOCKED_MESSAGE_TOOLTIP},
    {"Sync-CompleteMsg-Tooltip", &WhiteLabel::SYNC_COMPLETE_MESSAGE_TOOLTIP},
    {"Login-Credentials-Expired-Tooltip", &WhiteLabel::LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP},
    {"Quillon-Version-Label", &WhiteLabel::QUILLON_VERSION_LABEL},
    {"Main-KDMX-domain", &WhiteLabel::MAIN_KDMX_DOMAIN},
    {"Sub-KDMX-domain", &WhiteLabel::SUB_KDMX_DOMAIN},
    {"Cert-File-Alias", &WhiteLabel::CERT_FILE_ALIAS},
    {"Sub-KDMX-domain-1", &WhiteLabel::SUB_KDMX_DOMAIN_1},
    {"ZX-domain-sync", &WhiteLabel::ZANTREX_DOMAIN_FOR_SYNC},
    {"Backup-Crawl-Limit", &WhiteLabel::BACKUP_CRAWL_LIMIT},
    {"Agent-Listner-Port", &WhiteLabel::AGENT_LISTNER_PORT},
    {"Comand-Listner-Enabled", &WhiteLabel::COMMAND_LISTNER_ENABLED},
    {"invalid-credentials", nullptr},
    {"device-blocked", nullptr},
    {"Agent-Listner-Enabled", nullptr},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const WhiteLabelKey& k, std::ostream* out) {
    *out << k.key;
}

// Reads and parses the file at each call, so a caller may change the map it gets without affecting
// another test.
std::map<std::string, std::string> shippedWhiteLabel() {
    return parseProperties(platform::readWholeFile(resources() / "WL.properties"));
}

// Carries no state; it ties the table to the test body, so that each row runs and fails as a test
// of its own.
class ShippedWhiteLabelKey : public ::testing::TestWithParam<WhiteLabelKey> {};

// The field holds the file's value under the key, also where the shipped
// value is empty: each key given a value of its own must land in its field.
TEST_P(ShippedWhiteLabelKey, ReadsIntoItsField) {
    const WhiteLabelKey& k = GetParam();
    auto props = shippedWhiteLabel();
    // Has to be a fatal check, because at() below throws when the key is missing.
    ASSERT_EQ(props.count(k.key), 1u) << k.key << " is in the shipped file";
    // For a key without a field, being present in the file is the whole check.
    if (k.field == nullptr) return;
    EXPECT_EQ(WhiteLabel::fromProperties(props).*k.field, props.at(k.key));
    // Gives each key a text found nowhere else, such as "value of App-Name". With the shipped
    // values alone, two fields that are both empty could be swapped unnoticed.
    for (auto& [key, value] : props) value = "value of " + key;
    EXPECT_EQ(WhiteLabel::fromProperties(props).*k.field, std::string("value of ") + k.key);
}

INSTANTIATE_TEST_SUITE_P(Keys, ShippedWhiteLabelKey, ::testing::ValuesIn(kWhiteLabelKeys),
                         [](const ::testing::TestParamInfo<WhiteLabelKey>& param) {
                             // GoogleTest accepts letters, digits and underscores in a parameter
                             // name, so Cloud-Name becomes Cloud_Name.
                             std::string name = param.param.key;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The table holds every key of the shipped file and every field.
TEST(ShippedFiles, EveryWhiteLabelKeyAndFieldHasARow) {
    std::set<std::string> keys;
    std::size_t fields = 0;
    for (const auto& k : kWhiteLabelKeys) {
        // insert reports false when the key was already there, which catches a row entered twice.
        EXPECT_TRUE(keys.insert(k.key).second) << k.key << " twice";
        if (k.field != nullptr) ++fields;
    }
    // Looks from the file to the table; the opposite direction, from a row to the file, is covered
    // by the parameterized test.
    for (const auto& [key, value] : shippedWhiteLabel()) EXPECT_EQ(keys.count(key), 1u) << key << " has no row";
    // Works because WhiteLabel consists of std::string members, so its size divided by that of a
    // string is the number of its fields. The 46 rows with a field must therefore account for the
    // whole struct. A member of another type would upset this sum even if the table were complete.
    EXPECT_EQ(fields * sizeof(std::string), sizeof(WhiteLabel)) << "a field without a row";
}

TEST(ShippedFiles, InstallSettingsEqualTheBuiltInDefaults) {
    auto props = parseProperties(platform::readWholeFile(resources() / "quillon.properties"));
    // Goes through the keys in the file, so a default that the file does not mention is not
    // compared.
    for (const auto& [key, value] : props) EXPECT_EQ(InstallSettings::defaultValue(key), value) << key;
    // The loop above says nothing about a key that is missing from the file, so this one is asked
    // for by name.
    EXPECT_EQ(props.count(InstallSettings::REGISTRATION_AES_KEY), 1u);
}

}  // namespace
}  // namespace quillon
