#pragma once
// A test against the local test cloud: the process's test cloud with its
// records and scenario cleared, a key store (PEM bundle) that trusts the test
// cloud's authority, short time-outs, and no trust material left over from an
// earlier test in the same process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "api/BaseAdapter.h"
#include "api/HttpClient.h"
#include "model/InstallSettings.h"
#include "support/FakeCloud.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon {

class CloudFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        BaseAdapter::resetSchemeForTesting();
        // Generous under a sanitizer and a loaded machine; tests of a time-out set their own.
        HttpClient::setDefaultTimeouts(testing::scaled(std::chrono::milliseconds(2000)),
                                       testing::scaled(std::chrono::milliseconds(2000)));
        cloud().reset();
        keystore = testing::writeFile(dir / "resource" / "keystore.pem", testing::readFile(cloud().caFile())).string();
        ::unsetenv(InstallSettings::PATH_ENV);
        InstallSettings::reload();
    }

    void TearDown() override {
        HttpClient::restoreDefaultTimeouts();
        BaseAdapter::resetSchemeForTesting();
        ::unsetenv(InstallSettings::PATH_ENV);
        InstallSettings::reload();
    }

    static testing::FakeCloud& cloud() { return testing::FakeCloud::instance(); }
    static std::string host() { return cloud().host(); }
    static int port() { return cloud().port(); }

    // Points the installation settings at a file with these lines.
    void useInstallSettings(const std::string& lines) {
        auto file = testing::writeFile(dir / "quillon.properties", lines);
        ::setenv(InstallSettings::PATH_ENV, file.c_str(), 1);
        InstallSettings::reload();
    }

    // The one request the test cloud received (fails the test otherwise).
    static testing::RecordedRequest onlyRequest() {
        auto seen = cloud().requests();
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? testing::RecordedRequest{} : seen.back();
    }

    // The first or the last request the test cloud received (fails the test,
    // instead of reading past an empty list, when there is none).
    static testing::RecordedRequest firstRequest() { return endRequest(false); }
    static testing::RecordedRequest lastRequest() { return endRequest(true); }

    testing::TempDir dir;
    std::string keystore;

  private:
    static testing::RecordedRequest endRequest(bool last) {
        auto seen = cloud().requests();
        EXPECT_FALSE(seen.empty()) << "the test cloud received no request";
        if (seen.empty()) return {};
        return last ? seen.back() : seen.front();
    }
};

}  // namespace quillon
