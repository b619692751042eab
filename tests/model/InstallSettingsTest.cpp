// The installation settings file: a file named on purpose must be read; when
// it cannot be, the reason is kept (the service refuses to start on it) and
// every key has its default.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/InstallSettings.h"
#include "platform/Platform.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using testing::AtScopeEnd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

TEST(InstallSettingsFile, ANamedFileThatCannotBeReadIsAProblemAndEveryKeyKeepsItsDefault) {
    AtScopeEnd reload([] { InstallSettings::reload(); });
    TempDir dir;
    writeFile(dir / "folder" / "inside", "");
    writeFile(dir / "locked.properties", "service.state.folder=/elsewhere\n");
    ::chmod((dir / "locked.properties").c_str(), 0);
    struct Case {
        const char* name;
        std::string path;
        const char* reason;  // empty: read
    };
    std::vector<Case> cases = {
        {"missing", (dir / "missing.properties").string(), "No such file or directory"},
        {"a folder", (dir / "folder").string(), "Is a directory"},
    };
    // Root reads a file of mode 0 all the same.
    if (::geteuid() != 0) cases.push_back({"unreadable", (dir / "locked.properties").string(), "Permission denied"});
    for (const auto& c : cases) {
        ScopedEnv env(InstallSettings::PATH_ENV, c.path);
        InstallSettings::reload();
        EXPECT_EQ(InstallSettings::problem(),
                  "the installation settings " + c.path + " cannot be read: " + std::string(c.reason))
            << c.name;
        EXPECT_EQ(InstallSettings::get(InstallSettings::SERVICE_STATE_FOLDER), "/var/lib/corvana-service") << c.name;
    }
}

TEST(InstallSettingsFile, ANamedFileIsReadWithoutAProblem) {
    AtScopeEnd reload([] { InstallSettings::reload(); });
    TempDir dir;
    ScopedEnv env(InstallSettings::PATH_ENV,
                  writeFile(dir / "quillon.properties", "service.state.folder=/srv/state\n").string());
    InstallSettings::reload();
    EXPECT_EQ(InstallSettings::problem(), "");
    EXPECT_EQ(InstallSettings::get(InstallSettings::SERVICE_STATE_FOLDER), "/srv/state");
    EXPECT_EQ(InstallSettings::get(InstallSettings::SERVICE_LOG_FOLDER), "/var/log/corvana-service");
}

TEST(InstallSettingsFile, WithoutANamedFileTheFileInTheDefaultPlaceIsRead) {
    // A test program starts with the default place put aside: what the
    // machine has installed there is not read.
    EXPECT_NE(platform::installSettingsPath(), InstallSettings::DEFAULT_PATH);
    const std::string aside = platform::installSettingsPath();
    AtScopeEnd restore([aside] {
        platform::setInstallSettingsPathForTesting(aside);
        InstallSettings::reload();
    });
    TempDir dir;
    ScopedEnv env(InstallSettings::PATH_ENV, std::nullopt);
    struct Case {
        const char* name;
        std::string text;  // none: no file there
        std::string stateFolder;
    };
    const std::vector<Case> cases = {
        {"a file with its own values", "service.state.folder=/srv/state\n", "/srv/state"},
        {"no file: the defaults", "", "/var/lib/corvana-service"},
    };
    for (const auto& c : cases) {
        const auto place = dir / c.name / "quillon.properties";
        if (!c.text.empty()) writeFile(place, c.text);
        platform::setInstallSettingsPathForTesting(place.string());
        InstallSettings::reload();
        EXPECT_EQ(InstallSettings::problem(), "") << c.name;
        EXPECT_EQ(InstallSettings::get(InstallSettings::SERVICE_STATE_FOLDER), c.stateFolder) << c.name;
    }
}

}  // namespace
}  // namespace quillon
