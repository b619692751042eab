#pragma once
// A PolicyFixture whose device is registered with the process's test cloud:
// the cloud's records and scenario cleared, its authority trusted through a
// key store, the "acme" cloud at the test cloud's address, the device "dev-1"
// ("laptop") of "alice" with a token, 5 s time-outs (scaled) and no
// installation settings file.

#include <chrono>
#include <cstdlib>

#include "api/BaseAdapter.h"
#include "api/HttpClient.h"
#include "model/InstallSettings.h"
#include "status/PolicyFixture.h"
#include "support/FakeCloud.h"
#include "support/TimeScale.h"

namespace quillon::testing {

class CloudPolicyFixture : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        BaseAdapter::resetSchemeForTesting();
        HttpClient::setDefaultTimeouts(scaled(std::chrono::milliseconds(5000)),
                                       scaled(std::chrono::milliseconds(5000)));
        ::unsetenv(InstallSettings::PATH_ENV);
        InstallSettings::reload();
        cloud().reset();
        const auto keystore = writeFile(dir / "resource" / "keystore.pem", readFile(cloud().caFile()));
        SettingHelper::setKeystorePath(keystore.string());
        SettingHelper::setCloudName("acme");
        SettingHelper::setCurrentCloudIpAddress(cloud().host());
        SettingHelper::setDeviceUUId("dev-1");
        SettingHelper::setDeviceName("laptop");
        SettingHelper::setUserName("alice");
        SettingHelper::createTokenFile("tok-12345");
    }

    void TearDown() override {
        PolicyFixture::TearDown();
        HttpClient::restoreDefaultTimeouts();
        BaseAdapter::resetSchemeForTesting();
    }

    static FakeCloud& cloud() { return FakeCloud::instance(); }
};

}  // namespace quillon::testing
