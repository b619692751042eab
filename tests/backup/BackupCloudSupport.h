#pragma once
// The backup tests that talk to the test cloud: the profile and databases of
// BackupFixture, an adapter that trusts the test cloud, the cloud address in
// the settings, and a job whose flags the engines set.

#include <chrono>
#include <memory>
#include <string>

#include "api/BackupAdapter.h"
#include "api/BaseAdapter.h"
#include "api/HttpClient.h"
#include "backup/BackupTestSupport.h"
#include "model/BaseJob.h"
#include "support/FakeCloud.h"

namespace quillon::testing {

class TestJob final : public BaseJob {
  public:
    TestJob() : BaseJob("TestJob") {}
    void run() override {}
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}
};

class BackupCloudFixture : public BackupFixture {
  protected:
    void SetUp() override {
        BackupFixture::SetUp();
        BaseAdapter::resetSchemeForTesting();
        HttpClient::setDefaultTimeouts(std::chrono::milliseconds(5000), std::chrono::milliseconds(10000));
        cloud().reset();
        keystore = writeFile(dir / "resource" / "keystore.pem", readFile(cloud().caFile())).string();
        SettingHelper::setCurrentCloudIpAddress(cloud().host());
        adapter = std::make_unique<BackupAdapter>("acme", keystore);
    }

    void TearDown() override {
        adapter.reset();
        HttpClient::restoreDefaultTimeouts();
        BaseAdapter::resetSchemeForTesting();
        BackupFixture::TearDown();
    }

    static FakeCloud& cloud() { return FakeCloud::instance(); }

    // The requests of that path, in arrival order.
    static std::vector<RecordedRequest> requestsTo(const std::string& path) {
        std::vector<RecordedRequest> out;
        for (auto& r : cloud().requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    std::string keystore;
    std::unique_ptr<BackupAdapter> adapter;
    TestJob job;
};

}  // namespace quillon::testing
