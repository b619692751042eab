// The update file's layout and signature checks.

#include <gtest/gtest.h>

#include "ServiceSupport.h"
#include "service/InstallerVerifier.h"

namespace quillon {
namespace {

using testing::Publisher;

class InstallerVerifierTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    Publisher publisher{dir / "keys"};
    const std::string package = std::string("!<arch>\ndebian-binary\0\x01\xff", 24) + std::string(5000, 'p');

    std::optional<VerifiedPackage> check(const std::string& bundle, std::string& why) {
        auto file = testing::writeFile(dir / "update.zip", bundle);
        auto verifier = InstallerVerifier::fromKeyFile(publisher.publicKey(), why);
        EXPECT_TRUE(verifier) << why;
        return verifier->verify(file, why);
    }
};

TEST_F(InstallerVerifierTest, ASignedPackageVerifiesAndComesBackWhole) {
    std::string why;
    auto verified = check(publisher.bundle("corvana-service_2.2_amd64", package), why);
    ASSERT_TRUE(verified) << why;
    EXPECT_EQ(verified->name, "corvana-service_2.2_amd64.deb");
    EXPECT_EQ(verified->bytes, package);
}

TEST_F(InstallerVerifierTest, RefusedLayoutsAndSignatures) {
    const std::string sig = publisher.sign(package);
    std::string tampered = package;
    tampered[100] ^= 1;
    Publisher stranger(dir / "stranger");
    struct Case {
        const char* what;
        std::string bundle;
    };
    const Case cases[] = {
        {"one tampered byte", publisher.zip({{"p.deb", tampered}, {"p.deb.sig", sig}})},
        {"signed by another key", stranger.bundle("p", package)},
        {"no signature", publisher.zip({{"p.deb", package}})},
        {"a third entry", publisher.zip({{"p.deb", package}, {"p.deb.sig", sig}, {"x", "y"}})},
        {"names that do not pair", publisher.zip({{"p.deb", package}, {"q.deb.sig", sig}})},
        {"an entry in a folder", publisher.zip({{"a/p.deb", package}, {"a/p.deb.sig", sig}})},
        {"a climbing name", publisher.zip({{"..p.deb", package}, {"..p.deb.sig", sig}})},
        {"not a package", publisher.zip({{"p.sh", package}, {"p.sh.sig", sig}})},
        {"not a zip", package},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(check(c.bundle, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST_F(InstallerVerifierTest, RsaAndEcKeysSignOverSha256) {
    for (std::vector<std::string> algorithm :
         {std::vector<std::string>{"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
          std::vector<std::string>{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}}) {
        auto key = dir / "other.key";
        auto pub = dir / "other.pem";
        std::vector<std::string> gen{"openssl", "genpkey"};
        gen.insert(gen.end(), algorithm.begin(), algorithm.end());
        gen.insert(gen.end(), {"-out", key.string()});
        ASSERT_TRUE(testing::run(gen).succeeded());
        ASSERT_TRUE(
            testing::run({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", pub.string()}).succeeded());
        auto data = testing::writeFile(dir / "data", package);
        ASSERT_TRUE(testing::run({"openssl", "dgst", "-sha256", "-sign", key.string(), "-out",
                                  (dir / "data.sig").string(), data.string()})
                        .succeeded());
        InstallerVerifier verifier(testing::readFile(pub));
        EXPECT_TRUE(verifier.verifyBytes(package, testing::readFile(dir / "data.sig"))) << algorithm[1];
        EXPECT_FALSE(verifier.verifyBytes(package + "x", testing::readFile(dir / "data.sig"))) << algorithm[1];
    }
}

TEST_F(InstallerVerifierTest, AMissingOrWrongKeyFileGivesNoVerifier) {
    std::string why;
    EXPECT_FALSE(InstallerVerifier::fromKeyFile(dir / "none.pem", why));
    EXPECT_NE(why.find("none.pem"), std::string::npos);
    why.clear();
    EXPECT_FALSE(InstallerVerifier::fromKeyFile(publisher.key(), why)) << "a private key file is no public key";
}

}  // namespace
}  // namespace quillon
