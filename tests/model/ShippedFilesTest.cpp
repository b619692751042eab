// The properties files shipped in resources/ load with the values the agent
// relies on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "model/InstallSettings.h"
#include "model/PropertyHelper.h"
#include "platform/Files.h"
#include "support/SourceTree.h"

namespace quillon {
namespace {

std::filesystem::path resources() {
    return testing::sourceTree() / "resources";
}

TEST(ShippedFiles, WhiteLabelValues) {
    auto w = WhiteLabel::fromProperties(parseProperties(platform::readWholeFile(resources() / "WL.properties")));
    EXPECT_EQ(w.REGVIEW_CONNECT_TO_LABEL, "Login Credentials ");
    EXPECT_EQ(w.REGVIEW_CLOUD_NAME, "Corvana Installation\n Name");
    EXPECT_EQ(w.STATUS_CLOUD_UNREACHABLE, "Cloud Not Reachable");
    EXPECT_EQ(w.STATUS_FINISHED_SYNC, "File synchronization complete.");
    EXPECT_EQ(w.AGENT_LISTNER_PORT, "5555");
    EXPECT_TRUE(w.commandListenerEnabled());
    EXPECT_EQ(w.BACKUP_CRAWL_LIMIT, "500");
    EXPECT_EQ(w.REG_VIEW_SEARCH_GIF, "");
}

TEST(ShippedFiles, InstallSettingsEqualTheBuiltInDefaults) {
    auto props = parseProperties(platform::readWholeFile(resources() / "quillon.properties"));
    for (const auto& [key, value] : props) EXPECT_EQ(InstallSettings::defaultValue(key), value) << key;
    EXPECT_EQ(props.count(InstallSettings::REGISTRATION_AES_KEY), 1u);
}

}  // namespace
}  // namespace quillon
