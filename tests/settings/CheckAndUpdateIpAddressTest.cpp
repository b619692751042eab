#include "SettingsFixture.h"
#include "model/Exceptions.h"
#include "settings/SharedPreferences.h"
#include "support/DeployedWhiteLabel.h"

namespace quillon {
namespace {

using H = SettingHelper;

// The default values stand for a lookup that found nothing and left its texts unset, so answer({},
// vault) leads to the vault fallback.
struct LookupAnswer {
    bool found = false;
    Text publicIp, localIp, httpPort, httpsPort;
    bool throws = false;
};

class FakeLookup final : public CloudAddressLookup {
  public:
    explicit FakeLookup(LookupAnswer answer) : answer_(std::move(answer)) {}
    bool searchForPublicIpOfCloud() override {
        // A scripted failure wins over found, which is not looked at in that case.
        if (answer_.throws) throw CrawlAdapterException(Text("lookup failed on the network"));
        return answer_.found;
    }
    Text getCloudPublicIP() const override { return answer_.publicIp; }
    Text getGaeCloudLocalIP() const override { return answer_.localIp; }
    Text getHttpPort() const override { return answer_.httpPort; }
    Text getHttpsPort() const override { return answer_.httpsPort; }

  private:
    LookupAnswer answer_;
};

class FakeVaults final : public VaultChooser {
  public:
    explicit FakeVaults(Text answer) : answer_(std::move(answer)) {}
    Text getNearestDunmereByResponseTime() override {
        ++calls;
        return answer_;
    }
    int calls = 0;

  private:
    Text answer_;
};

class CheckAndUpdateIpAddressTest : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        // A deployment's white-label file: a default vault server is set.
        fake.env[PropertyHelperEnv] = testing::writeDeployedWhiteLabel(dir / "deployed-WL.properties").string();
        testing::SettingsFixture::SetUp();
        H::setCloudName(Text("acme"));
        H::setKeystorePath(Text("/ks.jks"));
        H::setCurrentCloudIpAddress(Text("10.0.0.1"));
        H::setPublicIpAddress(Text("10.0.0.1"));
    }
    // The factory makes a new FakeLookup from a copy of a whenever it is called. It also captures
    // this to record its arguments in askedFor, so it must not be called once the fixture is gone.
    void answer(LookupAnswer a, Text vault) {
        vaults = std::make_shared<FakeVaults>(std::move(vault));
        H::setCloudAddressServices(
            [this, a](const Text& cloud, const Text& keystore) {
                askedFor = orNull(cloud) + " " + orNull(keystore);
                return std::make_unique<FakeLookup>(a);
            },
            vaults);
    }
    SettingsMap savedAddresses() { return SharedPreferences(addressFile()).readAllDataUnencrypted(); }

    std::shared_ptr<FakeVaults> vaults;
    std::string askedFor;
};

TEST_F(CheckAndUpdateIpAddressTest, AnAnswerIsSavedButTheCurrentAddressStays) {
    // The braces fill LookupAnswer in declaration order: found, public address, local address,
    // HTTP port, HTTPS port. throws stays false.
    answer({true, Text("203.0.113.5"), Text("192.168.1.5"), Text("8080"), Text("8443")}, Text("vault"));
    H::checkAndUpdateIpAddress();
    EXPECT_EQ(askedFor, "acme /ks.jks");
    EXPECT_EQ(H::getPublicIpAddress(), "203.0.113.5");
    EXPECT_EQ(H::getGaeLocalIpAddress(), "192.168.1.5");
    EXPECT_EQ(H::getHttpPort(), "8080");
    EXPECT_EQ(H::getHttpsPort(), "8443");
    EXPECT_EQ(H::getCurrentCloudIpAddress(), "10.0.0.1");
    EXPECT_EQ(savedAddresses()["public_ip"], "203.0.113.5");
    EXPECT_EQ(savedAddresses()["working_cloud_ip"], "10.0.0.1");
    // A vault was on offer, but the successful lookup left it unasked.
    EXPECT_EQ(vaults->calls, 0);
}

TEST_F(CheckAndUpdateIpAddressTest, NoAnswerFallsBackToTheNearestVault) {
    answer({}, Text("vault-2.example.invalid"));
    H::checkAndUpdateIpAddress();
    for (const Text& field : {H::getPublicIpAddress(), H::getGaeLocalIpAddress(), H::getCurrentCloudIpAddress()}) {
        EXPECT_EQ(field, "vault-2.example.invalid");
    }
    EXPECT_EQ(savedAddresses()["working_cloud_ip"], "vault-2.example.invalid");
}

TEST_F(CheckAndUpdateIpAddressTest, NoVaultChangesNothing) {
    // An empty and an absent vault name must end alike; the missing address file shows that
    // nothing was saved.
    for (const Text& vault : {Text(""), Text()}) {
        answer({}, vault);
        EXPECT_NO_THROW(H::checkAndUpdateIpAddress());
        EXPECT_EQ(H::getCurrentCloudIpAddress(), "10.0.0.1");
        EXPECT_EQ(H::getGaeLocalIpAddress(), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(addressFile()));
    }
}

TEST_F(CheckAndUpdateIpAddressTest, LookupFailuresPassThrough) {
    LookupAnswer failing;
    failing.throws = true;
    answer(failing, Text("vault"));
    EXPECT_THROW(H::checkAndUpdateIpAddress(), CrawlAdapterException);
    EXPECT_EQ(H::getCurrentCloudIpAddress(), "10.0.0.1");
}

TEST_F(CheckAndUpdateIpAddressTest, NoDefaultCloudServerRaises) {
    // White-label properties without "Main-KDMX-domain".
    fake.env[PropertyHelperEnv] = testing::writeFile(dir / "WL.properties", "Main-KDMX-domain=\n").string();
    // The changed environment entry takes effect through this reload.
    PropertyHelper::reloadValues();
    answer({}, Text("vault"));
    try {
        H::checkAndUpdateIpAddress();
        // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
        FAIL() << "no exception";
    } catch (const CrawlAdapterException& e) {
        EXPECT_EQ(e.getMessage(), "Http Exception occurred,probrably no internet connection");
    }
    EXPECT_TRUE(logs.contains("Cloud Error; Searching For Public IP Of Cloud"));
    // Zero calls show that the error comes before the vault fallback.
    EXPECT_EQ(vaults->calls, 0);
    EXPECT_EQ(H::getCurrentCloudIpAddress(), "10.0.0.1");
}

}  // namespace
}  // namespace quillon
