#pragma once
// A fresh user profile pointed at the test cloud, as a user who installed
// against it has it before the first login: the cloud's certificate
// authority as the keystore, an installation file naming its address, and
// the cloud name "acme" resolving to it. Shared by the login window's tests
// and its benchmark.

#include <cstdlib>
#include <optional>

#include "api/BaseAdapter.h"
#include "model/InstallSettings.h"
#include "model/PropertyHelper.h"
#include "platform/FakePlatform.h"
#include "settings/SettingHelper.h"
#include "settings/WindowsSettingsHelper.h"
#include "support/FakeCloud.h"
#include "support/TempDir.h"

namespace quillon::testing {

// Empties the test cloud, writes the files into `dir` and starts the
// settings of the profile `fake` serves. Returns the white label with the
// cloud's domain and name emptied (so the login page asks for the cloud),
// or nothing when the settings did not start. The installation file's
// variable stays set in the process: unset it and reload InstallSettings
// when the profile is done with.
inline std::optional<WhiteLabel> profileOnTestCloud(const TempDir& dir, platform::FakePlatform& fake) {
    BaseAdapter::resetSchemeForTesting();
    auto& cloud = FakeCloud::instance();
    cloud.reset();
    const auto keystore = writeFile(dir / "keystore.pem", readFile(cloud.caFile()));
    const auto install = writeFile(dir / "install.properties", "api.host.address=" + cloud.host() + "\n");
    fake.env[InstallSettings::PATH_ENV] = install.string();
    ::setenv(InstallSettings::PATH_ENV, install.c_str(), 1);
    InstallSettings::reload();
    if (!WindowsSettingsHelper::initiateSettings()) return std::nullopt;
    SettingHelper::setKeystorePath(Text(keystore.string()));
    cloud.setState(R"({"dns": {"acme": {"PUBLIC_IP": ")" + cloud.host() + R"("}}})");
    WhiteLabel whiteLabel = PropertyHelper::values();
    whiteLabel.MAIN_KDMX_DOMAIN.clear();
    whiteLabel.CLOUD_NAME.clear();
    return whiteLabel;
}

}  // namespace quillon::testing
