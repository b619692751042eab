#pragma once
// A scripts folder of real /bin/sh scripts, an installation settings file the
// test controls, and a captured log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "model/InstallSettings.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "support/TempDir.h"

namespace quillon::testing {

class ScriptFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        SettingHelper::restoreInitialValues();
        std::filesystem::create_directories(scripts());
        SettingHelper::setCorvanaScriptsFolder(scripts().string());
        setInstallSettings({});
    }
    void TearDown() override {
        fake.env.erase(InstallSettings::PATH_ENV);
        InstallSettings::reload();
    }

    // Replaces the installation settings file with these values.
    void setInstallSettings(const std::map<std::string, std::string>& values) {
        std::string text;
        for (const auto& [k, v] : values) text += k + "=" + v + "\n";
        fake.env[InstallSettings::PATH_ENV] = writeFile(dir / "install.properties", text).string();
        InstallSettings::reload();
    }

    // Writes an executable script into the scripts folder (or the path).
    std::filesystem::path script(const std::string& name, const std::string& body) {
        auto file = name.find('/') == std::string::npos ? scripts() / name : std::filesystem::path(name);
        writeFile(file, "#!/bin/sh\n" + body + "\n");
        ::chmod(file.c_str(), 0755);
        return file;
    }

    std::filesystem::path scripts() const { return dir / "Scripts"; }

    TempDir dir;
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    logging::Capture logs;
};

}  // namespace quillon::testing
