#pragma once
// Shared pieces of the gateway and vault choice tests: a pinger with scripted
// answers that advances the fake steady clock by each answer's delay, stored
// policy rows in a temporary backup database, and the sqlite3 shell's view of
// the gateway table.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DbTestSupport.h"
#include "db/SyncPolicyDAO.h"
#include "model/Exceptions.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "status/GatewayChoice.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon::testing {

struct PingAnswer {
    int status = 200;
    int delayMs = 0;
    bool throws = false;
};

class FakePinger final : public Pinger {
  public:
    explicit FakePinger(platform::FakeClock& clock) : clock_(clock) {}

    int ping(const std::string& address) override {
        PingAnswer answer{0, 0, false};  // unknown addresses: no reply
        {
            std::lock_guard lock(mutex_);
            pinged_.push_back(address);
            if (auto it = answers.find(address); it != answers.end()) answer = it->second;
        }
        clock_.advance(std::chrono::milliseconds(answer.delayMs));
        if (answer.throws) throw CrawlAdapterException(Text("connection refused"));
        return answer.status;
    }

    std::vector<std::string> pinged() const {
        std::lock_guard lock(mutex_);
        return pinged_;
    }
    void clearPinged() {
        std::lock_guard lock(mutex_);
        pinged_.clear();
    }

    std::map<std::string, PingAnswer> answers;

  private:
    platform::FakeClock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::string> pinged_;
};

inline GatewayTO gatewayRow(const std::string& name, const Text& type, const std::string& group) {
    GatewayTO g;
    g.gatewayName = name;
    g.type = type;
    g.policyName = group;
    return g;
}

// The sqlite3 shell's answer to one query (rows joined by "\n", columns by "|").
inline std::string sqliteShell(const std::filesystem::path& file, const std::string& sql) {
    std::string command = "sqlite3 -separator '|' '" + file.string() + "' \"" + sql + "\" 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A temporary backup and sync database with the tables of a first start, and
// the gateway choice pointed at them and at a fake pinger.
class GatewayChoiceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        initiateAndCreateDatabases(folder.files);
        PolicyManagementServerHelper::GatewayChoiceServices services;
        services.backupPolicies = policies;
        services.backupFolders = folders;
        services.syncPolicies = syncPolicies;
        services.gatewayPinger = pinger;
        PolicyManagementServerHelper::setGatewayChoiceServices(services);
    }
    void TearDown() override { PolicyManagementServerHelper::resetGatewayChoiceServices(); }

    void seedSeed(std::optional<std::uint32_t> seed) {
        PolicyManagementServerHelper::GatewayChoiceServices services;
        services.backupPolicies = policies;
        services.backupFolders = folders;
        services.syncPolicies = syncPolicies;
        services.gatewayPinger = pinger;
        services.randomSeed = seed;
        PolicyManagementServerHelper::setGatewayChoiceServices(services);
    }

    void addGateways(const std::vector<GatewayTO>& rows) {
        for (const GatewayTO& g : rows) ASSERT_TRUE(folders->insertGatewayNames(g));
    }
    void addBackupPolicy(const std::string& group, const Text& rule) {
        BackupPolicyTO p;
        p.policyGroupName = group;
        p.zantrexSelectionAlgorithm = rule;
        ASSERT_TRUE(policies->insertBackupPolicyDetailsToTable(p));
    }
    void addSyncPolicy(const std::string& group) {
        SyncPolicyTo p;
        p.policyGroupName = group;
        ASSERT_TRUE(syncPolicies->insertSyncPolicyDetailsToTable(p));
    }
    // "name=HitTime" of every gateway row, in table order (empty HitTime when unset).
    std::string hitTimes() {
        return sqliteShell(folder.files.backUpDb,
                           "select GatewayName || '=' || ifnull(HitTime, '') from GATEWAYLIST order by rowid");
    }

    DbFolder folder;
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    std::shared_ptr<FakePinger> pinger = std::make_shared<FakePinger>(fake.fakeClock);
    std::shared_ptr<BackupPolicyDAOImpl> policies = std::make_shared<BackupPolicyDAOImpl>(folder.files.backUpDb);
    std::shared_ptr<BackUpFolderDAOImpl> folders = std::make_shared<BackUpFolderDAOImpl>(folder.files.backUpDb);
    std::shared_ptr<SyncPolicyDAOImpl> syncPolicies = std::make_shared<SyncPolicyDAOImpl>(folder.files.syncDb);
    logging::Capture logs;
};

}  // namespace quillon::testing
