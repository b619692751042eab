// The cap on an inflated answer comes from the installation settings.
#include <gtest/gtest.h>

#include "model/InstallSettings.h"
#include "model/xml/Gzip.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace quillon::xml {
namespace {

// Each test reads the installation settings it chose, and leaves them as it
// found them.
class GzipCapSetting : public ::testing::Test {
  protected:
    // The locals of a test body, the scoped environment variable among them, are destroyed before
    // this runs. The reload therefore happens after the override has ended, and the next test does
    // not inherit these settings.
    void TearDown() override { InstallSettings::reload(); }
};

TEST_F(GzipCapSetting, InstallationSettingBoundsTheInflatedSize) {
    quillon::testing::TempDir dir;
    auto config = quillon::testing::writeFile(dir / "quillon.properties", "xml.max.inflated.bytes=1000\n");
    quillon::testing::ScopedEnv env(InstallSettings::PATH_ENV, config.string());
    // The reload comes after the file is written and the variable points at it, because the cap
    // checked below has to come from that file.
    InstallSettings::reload();
    ASSERT_EQ(maxInflatedBytes(), 1000u);
    // The cap is inclusive: 1000 bytes pass under a cap of 1000, and 1001 throw.
    EXPECT_EQ(gunzip(gzip(std::string(1000, 'a')), maxInflatedBytes()).size(), 1000u);
    EXPECT_THROW(gunzip(gzip(std::string(1001, 'a')), maxInflatedBytes()), GzipError);
}

TEST_F(GzipCapSetting, DefaultIsOneGibibyte) {
    quillon::testing::TempDir dir;
    quillon::testing::ScopedEnv env(InstallSettings::PATH_ENV, (dir / "quillon.properties").string());
    // The file exists but sets no key, so the value checked is the default for an absent key.
    quillon::testing::writeFile(dir / "quillon.properties", "# nothing set\n");
    InstallSettings::reload();
    EXPECT_EQ(maxInflatedBytes(), std::size_t{1} << 30);
}

TEST_F(GzipCapSetting, InstallationSettingBoundsAWholeDocument) {
    quillon::testing::TempDir dir;
    auto config = quillon::testing::writeFile(dir / "quillon.properties", "xml.max.document.bytes=3000\n");
    quillon::testing::ScopedEnv env(InstallSettings::PATH_ENV, config.string());
    InstallSettings::reload();
    ASSERT_EQ(maxDocumentBytes(), 3000u);
    // No cap is passed here: gunzipDocument applies the document setting by itself, so 3000 bytes
    // pass and 3001 throw.
    EXPECT_EQ(gunzipDocument(gzip(std::string(3000, 'a'))).size(), 3000u);
    EXPECT_THROW(gunzipDocument(gzip(std::string(3001, 'a'))), GzipError);
    // The streamed answers keep their own bound.
    EXPECT_EQ(maxInflatedBytes(), std::size_t{1} << 30);
}

TEST_F(GzipCapSetting, AWholeDocumentDefaultsTo512Mebibytes) {
    quillon::testing::TempDir dir;
    quillon::testing::ScopedEnv env(InstallSettings::PATH_ENV, (dir / "quillon.properties").string());
    quillon::testing::writeFile(dir / "quillon.properties", "# nothing set\n");
    InstallSettings::reload();
    // 512 << 20 is 536,870,912 bytes, half the default for streamed answers.
    EXPECT_EQ(maxDocumentBytes(), std::size_t{512} << 20);
}

}  // namespace
}  // namespace quillon::xml
