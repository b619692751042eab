// Whom the adapters trust: the system's authorities plus the certificates of
// the agent's key store, always with the host name checked.
#include <fstream>
#include <sstream>

#include "CloudFixture.h"
#include "api/BackupAdapter.h"
#include "model/Exceptions.h"
#include "platform/Log.h"

namespace quillon {
namespace {

// Pings listeners with different certificates through adapters built on different key stores, and
// reads the outcome from the ping result and the number of requests that got through. Trust is
// held in a scheme that BaseAdapter shares: building an adapter sets it up if needed, and the
// adapter then keeps the trust it was built with. Settings and key store files must therefore be
// in place before an adapter is constructed, and the table test resets the shared scheme for each
// row.
enum class Store { TestCaPem, TestCaPkcs12, OtherCaPem, Missing, Garbage };
enum class Listener { Cloud, UnknownCa, WrongHost };

struct TrustCase {
    const char* name;
    Store store;
    std::string settings;  // installation settings lines
    Listener listener;
    const char* hostName;
    int expected;  // ping result: 200, or 0 when the connection is refused
};

class Trust : public CloudFixture {
  protected:
    // Returns the path of a key store of the wanted kind. Apart from the fixture's own PEM file,
    // the stores are written to the same file in the test folder, so a later call overwrites an
    // earlier one. The name has no extension that would tell PEM from PKCS#12. Missing gives a
    // path in a folder this method does not create.
    std::string storeFile(Store store) {
        auto file = dir / "keystore";
        switch (store) {
            case Store::TestCaPem:
                return keystore;
            case Store::TestCaPkcs12:
                return testing::writeFile(file, testing::readFile(cloud().pkcs12File())).string();
            case Store::OtherCaPem:
                return testing::writeFile(file, testing::readFile(cloud().otherCaFile())).string();
            case Store::Garbage:
                return testing::writeFile(file, "not a key store").string();
            case Store::Missing:
                break;
        }
        return (dir / "absent" / "keystore.pem").string();
    }

    static int portOf(Listener l) {
        switch (l) {
            case Listener::UnknownCa:
                return cloud().unknownCaPort();
            case Listener::WrongHost:
                return cloud().wrongHostPort();
            case Listener::Cloud:
                break;
        }
        return cloud().port();
    }
};

TEST_F(Trust, TheKeyStoreAddsTrustAndHostNamesAreChecked) {
    // The unknown-CA listener appears twice: refused with the test CA in the store, accepted once
    // the other CA is there. The refusal thus comes from missing trust and not from the listener
    // itself. The wrong-host rows have the right CA, so only the name check can refuse them.
    const std::vector<TrustCase> cases = {
        {"test CA, localhost", Store::TestCaPem, "", Listener::Cloud, "localhost", 200},
        {"test CA, loopback address", Store::TestCaPem, "", Listener::Cloud, "127.0.0.1", 200},
        {"test CA in PKCS#12 with the default password", Store::TestCaPkcs12, "", Listener::Cloud, "localhost", 200},
        {"PKCS#12 with another password setting", Store::TestCaPkcs12, "keystore.password=other\n", Listener::Cloud,
         "localhost", 0},
        {"unknown CA", Store::TestCaPem, "", Listener::UnknownCa, "localhost", 0},
        {"wrong host name", Store::TestCaPem, "", Listener::WrongHost, "localhost", 0},
        {"wrong host name by address", Store::TestCaPem, "", Listener::WrongHost, "127.0.0.1", 0},
        {"the other CA in the key store", Store::OtherCaPem, "", Listener::UnknownCa, "localhost", 200},
        {"no key store: system trust only", Store::Missing, "", Listener::Cloud, "localhost", 0},
        {"unreadable key store: system trust only", Store::Garbage, "", Listener::Cloud, "localhost", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, the scheme built for one row would serve the next ones and their key
        // stores would not be read.
        BaseAdapter::resetSchemeForTesting();
        useInstallSettings(c.settings);
        // Starts the request count from zero, so the check below sees only this row's ping.
        cloud().reset();
        BackupAdapter adapter("acme", storeFile(c.store));
        EXPECT_EQ(adapter.pingOssory(std::string(c.hostName) + ":" + std::to_string(portOf(c.listener))), c.expected);
        // A refused certificate ends the connection before any request.
        EXPECT_EQ(cloud().requests().size(), c.expected == 200 ? 1u : 0u);
    }
}

TEST_F(Trust, AnUntrustedServerFailsThroughTheRequestsOwnFailurePath) {
    BackupAdapter adapter("acme", keystore);
    std::string unknown = "localhost:" + std::to_string(cloud().unknownCaPort());
    try {
        adapter.isBackupPolicyEnabled(unknown, "alice", "dev-1");
        FAIL() << "no CrawlAdapterException";
    } catch (const CrawlAdapterException& e) {
        // A refused certificate reaches the caller with the same prefix as other failures of this
        // request, such as a closed port.
        EXPECT_EQ(orEmpty(e.getMessage()).rfind("Exception :", 0), 0u);
    }
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(Trust, AMissingKeyStoreIsLoggedAndAKeyStoreMadeLaterIsUsed) {
    const auto later = dir / "later" / "keystore.pem";
    {
        // Must exist before the adapter, because the message is logged during construction.
        logging::Capture capture;
        BackupAdapter first("acme", later.string());
        EXPECT_TRUE(capture.containsFragment("Exception in initializeScheme: "));
        // The missing store does not stop the adapter from being built; it merely does not trust
        // the test cloud.
        EXPECT_EQ(first.pingOssory(host()), 0);
    }
    // A failed set-up does not count as done, which is why the second adapter, given the same
    // path, tries again and finds the file.
    EXPECT_FALSE(BaseAdapter::isSchemeInitialized());
    testing::writeFile(later, testing::readFile(cloud().caFile()));
    BackupAdapter second("acme", later.string());
    EXPECT_TRUE(BaseAdapter::isSchemeInitialized());
    EXPECT_EQ(second.pingOssory(host()), 200);
}

TEST_F(Trust, AStreamSchemeReplacesTheOneBuiltBefore) {
    BackupAdapter before("acme", storeFile(Store::OtherCaPem));
    EXPECT_EQ(before.pingOssory(host()), 0);

    // PKCS#12 is a binary format, so the stream must not translate line ends.
    std::ifstream pkcs12(cloud().pkcs12File(), std::ios::binary);
    BaseAdapter::registerSchemeForKeystoreStream("PKCS12", pkcs12);
    // Gets the same key store that failed above, yet reaches the cloud: the registered scheme
    // takes precedence over the adapter's own file.
    BackupAdapter after("acme", storeFile(Store::OtherCaPem));
    EXPECT_EQ(after.pingOssory(host()), 200);
    // An adapter keeps the trust it was built with.
    EXPECT_EQ(before.pingOssory(host()), 0);

    std::istringstream garbage("not a key store");
    logging::Capture capture;
    // An unreadable stream is logged rather than thrown, and adapters built afterwards can still
    // connect.
    BaseAdapter::registerSchemeForKeystoreStream("PKCS12", garbage);
    EXPECT_TRUE(capture.containsFragment("Exception in registerSchemeForKeystoreStream: "));
    BackupAdapter still("acme", keystore);
    EXPECT_EQ(still.pingOssory(host()), 200);
}

TEST_F(Trust, TheKeyStorePasswordIsMaskedInLogs) {
    useInstallSettings("keystore.password=s3cr3t-pass\n");
    BackupAdapter adapter("acme", testing::writeFile(dir / "ks.p12", testing::readFile(cloud().pkcs12File())).string());
    logging::Capture capture;
    // The password is written through an unrelated logger, so the masking must hold for log lines
    // in general and not just for those of the adapters.
    logging::get("Somewhere")->info("password s3cr3t-pass");
    EXPECT_TRUE(capture.contains("password ****"));
}

}  // namespace
}  // namespace quillon
