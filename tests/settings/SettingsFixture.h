#pragma once
// A user profile in a temporary folder: a fake Linux platform whose home and
// application-data folders lie inside it, the facade back at its initial
// values, and the settings file paths set as the agent's start sets them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "model/PropertyHelper.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"

namespace quillon::testing {

class SettingsFixture : public ::testing::Test {
  protected:
    SettingsFixture() {
        fake.home = (dir / "home").string();
        fake.appData = (dir / "home" / ".local" / "share").string();
        fake.env[PropertyHelperEnv] = (testing::sourceTree() / "resources/WL.properties").string();
    }

    void SetUp() override {
        // The white-label values as shipped, whatever an earlier test read.
        PropertyHelper::reloadValues();
        SettingHelper::restoreInitialValues();
        SettingHelper::setCorvanaQuillonAppDataFolderUrl(product());
        SettingHelper::setSharedPreferencesUrl(settingsDir() + "/usersettings");
        SettingHelper::setIpSettingsUrl(settingsDir() + "/ipsettings");
        SettingHelper::setTokenFileUrl(settingsDir() + "/token.cvs");
        std::filesystem::create_directories(settingsDir());
    }

    std::string product() const { return fake.appData + "/Corvana/Quillon"; }
    std::string settingsDir() const { return product() + "/settings"; }
    std::filesystem::path userFile() const { return settingsDir() + "/usersettings"; }
    std::filesystem::path addressFile() const { return settingsDir() + "/ipsettings"; }
    std::filesystem::path tokenFile() const { return settingsDir() + "/token.cvs"; }

    static constexpr const char* PropertyHelperEnv = "QUILLON_WL_PROPERTIES";

    TempDir dir;
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    logging::Capture logs;
};

}  // namespace quillon::testing
