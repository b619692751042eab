// The constants that depend on the running platform follow the platform in
// force, so a fake Windows machine sees Windows paths.
#include <gtest/gtest.h>

#include "model/PropertyHelper.h"
#include "model/StringLiterals.h"
#include "model/SyncConstants.h"
#include "platform/FakePlatform.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

// Runs the same calls inside and outside a Windows scope, which shows that each one is worked out
// when called and not fixed at program start.
TEST(PlatformConstants, FollowThePlatformInForce) {
    quillon::testing::TempDir dir;
    auto wl = quillon::testing::writeFile(dir / "WL.properties", "Sys-Tray-Icon=Tray.png\n");
    // Destructors run in reverse order, so this reload comes after env is gone and the shared
    // values no longer reflect the temporary file.
    quillon::testing::AtScopeEnd reload([] { PropertyHelper::reloadValues(); });
    quillon::testing::ScopedEnv env(PropertyHelper::WL_PATH_ENV, wl.string());

    platform::FakePlatform win = platform::FakePlatform::forWindows();
    // Code under the scope asks the fake platform's own env map, so the path has to be entered
    // here as well.
    win.env[PropertyHelper::WL_PATH_ENV] = wl.string();
    {
        platform::ScopedPlatform scope(win);
        PropertyHelper::reloadValues();
        EXPECT_EQ(SyncConstants::FILE_SEPARATOR(), "\\");
        EXPECT_EQ(StringLiterals::FILE_SEPARATOR(), "\\");
        EXPECT_EQ(SyncConstants::ABOUT_CORVANA_FILE(), "resource\\About.txt");
        EXPECT_EQ(SyncConstants::SYNCING_IMAGE(), "resource\\img\\Tray.png");
    }
    // The scope has closed, so the host answers again; the expected slash ties this test to a host
    // with that separator.
    EXPECT_EQ(SyncConstants::FILE_SEPARATOR(), "/");
    EXPECT_EQ(SyncConstants::CONSTANTS_KEYSTORE(), "resource/keystore.jks");
}

}  // namespace
}  // namespace quillon
