#pragma once
// The upload engine against the test cloud's batch route: the settings the
// file headers read, a token file, and one owner configuration per owner
// kind with a short batch window.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "UploadTestOwner.h"
#include "api/CloudFixture.h"
#include "model/NotificationHelper.h"
#include "settings/SettingHelper.h"

namespace quillon {

enum class Owner { Backup, Sync };

inline const char* ownerName(Owner o) {
    return o == Owner::Backup ? "backup" : "sync";
}

class UploadEngineFixture : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // Batches of many files take longer than single requests, most of
        // all under a sanitizer on a loaded machine.
        HttpClient::setDefaultTimeouts(std::chrono::seconds(20), std::chrono::seconds(20));
        SettingHelper::setUserName(Text("Alice.Smith"));
        SettingHelper::setDeviceUUId(Text("dev-uuid-1"));
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setOsName(Text("Linux(win)"));
        SettingHelper::setMaxVersionsToKeep(5);
        SettingHelper::setKeystorePath(Text(keystore));
        SettingHelper::setTokenFileUrl(Text((dir / "settings" / "token.cvs").string()));
        SettingHelper::createTokenFile("tok-abc123");
        NotificationHelper::setCurrentContainerName("Docs");
        NotificationHelper::setCurrentContainerType("FS");
        NotificationHelper::setCurrentContainerJobId("job-9");
    }
    void TearDown() override {
        NotificationHelper::setCurrentContainerName("");
        NotificationHelper::setCurrentContainerType("");
        NotificationHelper::setCurrentContainerJobId("");
        SettingHelper::restoreInitialValues();
        CloudFixture::TearDown();
    }

    UploadOwnerConfig config(Owner who) const {
        UploadOwnerConfig c = who == Owner::Backup ? UploadOwnerConfig::forBackup() : UploadOwnerConfig::forSync();
        if (who == Owner::Backup) c.currentPolicy.policyGroupName = "Default";
        c.uploadIPForGateway = host();
        c.batchIdForBackup = "batch-42";
        c.rateLimiter = std::make_shared<UnlimitedRateLimiter>();
        c.batchWindow = std::chrono::milliseconds(300);
        return c;
    }

    static std::string routeOf(Owner owner) {
        return owner == Owner::Backup ? "/ZantrexBuilder/upload/files/all" : "/ZantrexBuilder/sync/upload/files/all";
    }

    // The batch requests the cloud received, in arrival order.
    static std::vector<testing::RecordedRequest> batches(Owner owner) {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : cloud().requests())
            if (r.path == routeOf(owner)) out.push_back(r);
        return out;
    }

    // The batch requests once `count` have been recorded (an aborted request
    // is recorded when the cloud notices the reset), waiting at most 10 s.
    static std::vector<testing::RecordedRequest> waitForBatches(Owner owner, std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto seen = batches(owner);
        while (seen.size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = batches(owner);
        }
        return seen;
    }

    // The sections the cloud read from a batch request.
    static nlohmann::json sections(const testing::RecordedRequest& r) {
        auto it = r.notes.find("sections");
        if (it == r.notes.end()) return nlohmann::json::array();
        return nlohmann::json::parse(it->second);
    }

    static std::string header(const nlohmann::json& section, const std::string& name) {
        for (const auto& h : section["headers"])
            if (h[0] == name) return h[1];
        return "<none>";
    }

  public:
    // A small file with content.
    std::filesystem::path file(const std::string& name, const std::string& content) {
        return testing::writeFile(dir / "data" / name, content);
    }

  protected:
    testing::TestOwner owner;
};

}  // namespace quillon
