#pragma once
// The backup policy that the server assigns, as stored in "BackupDB": the
// policy row, default and excluded folders, storage-vault names, containers,
// and the readers of the schedules, gateways and full-backup schedule.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/BaseDAO.h"
#include "db/PolicyStatements.h"

namespace quillon {

// Writes the rows of one backup policy inside the transaction of
// BackupPolicyDAOImpl::replaceBackupPolicy. Every method raises db::DbError
// on failure, which rolls the whole replacement back.
class BackupPolicyWriter {
  public:
    explicit BackupPolicyWriter(db::Db& db) : db_(db) {}

    void insertBackupPolicyDetails(const BackupPolicyTO& policy) { policy_sql::insertBackupPolicy(db_, policy); }
    void insertBackupPolicyFolder(const Text& folder) { policy_sql::insertDefaultFolder(db_, folder); }
    void insertPolicyExcludedFolder(const Text& folder) { policy_sql::insertExcludedFolder(db_, folder); }
    // An excluded folder that applies to the containers of that policy only.
    void insertPolicyExcludedFolder(const Text& folder, const Text& policyGroupName) {
        policy_sql::insertExcludedFolderOfPolicy(db_, folder, policyGroupName);
    }
    void insertDunmereName(const DunmereTO& dunmere) { policy_sql::insertDunmereName(db_, dunmere); }
    void insertContainerDetails(const ContainerDetailsTo& container) { policy_sql::insertContainer(db_, container); }
    void deleteContainerDetails() { db_.exec("delete from CONTAINERS;"); }
    void deleteDefaultFolders() { db_.exec("delete from BP_DEFAULTFOLDERS;"); }
    void insertSchedule(const ScheduleTO& schedule) { policy_sql::insertSchedule(db_, schedule); }
    void insertInclusion(const InclusionTO& inclusion) { policy_sql::insertInclusion(db_, inclusion); }
    void insertNetworkThrottling(const NWThrottlingTO& t) { policy_sql::insertNetworkThrottling(db_, t); }
    // The two long lists of a policy run one prepared statement each.
    void insertGatewayName(const GatewayTO& gateway) {
        runCached(gatewayStmt_, policy_sql::INSERT_GATEWAY_SQL,
                  [&](db::Stmt& st) { policy_sql::bindGateway(st, gateway); });
    }
    void insertScript(const ScriptTo& script) { policy_sql::insertScript(db_, script); }
    void insertFullBackupSchedule(const Text& schedules) { policy_sql::insertFullBackupSchedule(db_, schedules); }
    void insertParentFolder(const BackupFolderTO& folder) {
        runCached(folderStmt_, policy_sql::INSERT_BACKUP_FOLDER_SQL,
                  [&](db::Stmt& st) { policy_sql::bindBackupFolder(st, folder); });
    }

    // The full-backup marker (FULLBACKUPINFO; made here when missing).
    void createFullBackupInfoTable();
    std::vector<FullBackupInfoTO> getFullBackupInfo() { return policy_sql::readFullBackupInfo(db_); }
    void clearFullBackupInfo() { db_.exec("delete from FULLBACKUPINFO"); }
    void insertFullBackupInfo(const FullBackupInfoTO& info) { policy_sql::insertFullBackupInfo(db_, info); }
    // The container names of a policy group, as the rows stand in this transaction.
    std::vector<Text> containerNamesOfPolicy(const Text& group) {
        return policy_sql::containerNamesOfPolicy(db_, group);
    }
    // The folder and exclusion tables (made here when missing).
    void createBackUpFolderTable();
    void createPolicyExcludedFolderTable();

    // See policy_sql::attempt and policy_sql::unlessRefused.
    bool attempt(const std::function<void()>& step, std::string& failure) {
        return policy_sql::attempt(db_, step, failure);
    }
    static bool unlessRefused(const std::function<void()>& insert, std::string& failure) {
        return policy_sql::unlessRefused(insert, failure);
    }

  private:
    template <class Bind>
    void runCached(db::Stmt& st, const char* sql, Bind&& bind) {
        if (!st.valid()) st = db_.prepare(sql);
        try {
            bind(st);
            st.run();
        } catch (...) {
            st.reset();
            throw;
        }
        st.reset();
    }

    db::Db& db_;
    db::Stmt gatewayStmt_;
    db::Stmt folderStmt_;
};

class BackupPolicyDAO {
  public:
    virtual ~BackupPolicyDAO() = default;
    virtual bool alterTable() = 0;
    virtual bool clearTable() = 0;
    virtual bool creatContainerTable() = 0;
    virtual bool createBackupPolicyDefaultFoldersTable() = 0;
    virtual bool createBackupPolicyTable() = 0;
    virtual bool createKDMXTable() = 0;
    virtual bool createInclusionsTable() = 0;
    virtual bool createNetworkThrottlingTable() = 0;
    virtual bool createPolicyExcludedFolderTable() = 0;
    virtual bool createPrivacyGatewayTable() = 0;
    virtual bool createSchedulesTable() = 0;
    virtual void deleteContainerDetails() = 0;
    virtual void deleteDefaultFoldersTable() = 0;
    virtual void deleteGroupPolicyAndChildDetails() = 0;
    virtual std::optional<std::vector<BackupPolicyTO>> getBackupPolicyDetails() = 0;
    virtual std::optional<std::vector<DunmereTO>> getDunmereList() = 0;
    // The container of that name (byContainerName) or every container of the
    // policy of that name.
    virtual std::optional<std::vector<ContainerDetailsTo>> getCurrentContainerDetails(const Text& value,
                                                                                      bool byContainerName) = 0;
    virtual std::optional<std::vector<Text>> getDefaultFoldersList() = 0;
    virtual std::optional<std::vector<Text>> getExcludedFoldersList() = 0;
    // The excluded folders that apply to the containers of the policy of
    // that name: its own and those stored without a policy.
    virtual std::optional<std::vector<Text>> getExcludedFoldersOfPolicy(const Text& policyGroupName) = 0;
    // The full-backup schedule text; empty when there is none.
    virtual std::string getFullBackupSchedules() = 0;
    // The gateways of the policy of that name (compared ignoring ASCII case;
    // "%" and "_" in the name are plain characters); every gateway for an
    // absent or empty name.
    virtual std::optional<std::vector<GatewayTO>> getGatewayList(const Text& policyName) = 0;
    virtual std::optional<std::vector<ScheduleTO>> getSchedules() = 0;
    virtual std::optional<std::vector<ScheduleTO>> getSchedulesAccordingToType(const Text& backupType) = 0;
    virtual Text getVssEnabled() = 0;
    virtual bool insertBackupPolicyDetailsToTable(const BackupPolicyTO& policy) = 0;
    virtual bool insertBackupPolicyFoldersToTable(const Text& folder) = 0;
    virtual bool insertDunmereNamesToTable(const DunmereTO& dunmere) = 0;
    virtual bool insertContainerDetailsToTable(const ContainerDetailsTo& container) = 0;
    virtual bool insertPolicyExcludedFoldersToTable(const Text& folder) = 0;
    virtual void updateFullBackupTimestamp(const Text& timestamp, const Text& containerName) = 0;
    // Deletes the stored policy as deleteGroupPolicyAndChildDetails does and
    // lets `fill` write the new one, all in one transaction: when anything
    // fails the previous policy stays whole. True when committed.
    virtual bool replaceBackupPolicy(const std::function<void(BackupPolicyWriter&)>& fill) = 0;
    // Lets `fill` write rows in one transaction without deleting anything
    // first (containers, the gateways and vaults of a sync policy). True
    // when committed; on any failure nothing of it stays.
    virtual bool writeInTransaction(const std::function<void(BackupPolicyWriter&)>& fill) = 0;
};

class BackupPolicyDAOImpl : public BaseDAO, public BackupPolicyDAO {
  public:
    explicit BackupPolicyDAOImpl(std::filesystem::path backupDbFile);

    bool alterTable() override;
    bool clearTable() override;
    bool creatContainerTable() override;
    bool createBackupPolicyDefaultFoldersTable() override;
    bool createBackupPolicyTable() override;
    bool createKDMXTable() override;
    bool createInclusionsTable() override;
    bool createNetworkThrottlingTable() override;
    bool createPolicyExcludedFolderTable() override;
    bool createPrivacyGatewayTable() override;
    bool createSchedulesTable() override;
    void deleteContainerDetails() override;
    void deleteDefaultFoldersTable() override;
    void deleteGroupPolicyAndChildDetails() override;
    std::optional<std::vector<BackupPolicyTO>> getBackupPolicyDetails() override;
    std::optional<std::vector<DunmereTO>> getDunmereList() override;
    std::optional<std::vector<ContainerDetailsTo>> getCurrentContainerDetails(const Text& value,
                                                                              bool byContainerName) override;
    // Every container of the device, of every policy, in stored order.
    std::optional<std::vector<ContainerDetailsTo>> getAllContainerDetails();
    std::optional<std::vector<Text>> getDefaultFoldersList() override;
    std::optional<std::vector<Text>> getExcludedFoldersList() override;
    std::optional<std::vector<Text>> getExcludedFoldersOfPolicy(const Text& policyGroupName) override;
    std::string getFullBackupSchedules() override;
    std::optional<std::vector<GatewayTO>> getGatewayList(const Text& policyName) override;
    std::optional<std::vector<ScheduleTO>> getSchedules() override;
    std::optional<std::vector<ScheduleTO>> getSchedulesAccordingToType(const Text& backupType) override;
    Text getVssEnabled() override;
    bool insertBackupPolicyDetailsToTable(const BackupPolicyTO& policy) override;
    bool insertBackupPolicyFoldersToTable(const Text& folder) override;
    bool insertDunmereNamesToTable(const DunmereTO& dunmere) override;
    bool insertContainerDetailsToTable(const ContainerDetailsTo& container) override;
    bool insertPolicyExcludedFoldersToTable(const Text& folder) override;
    void updateFullBackupTimestamp(const Text& timestamp, const Text& containerName) override;
    bool replaceBackupPolicy(const std::function<void(BackupPolicyWriter&)>& fill) override;
    bool writeInTransaction(const std::function<void(BackupPolicyWriter&)>& fill) override;

    // Every table that storing a policy writes (replaceBackupPolicy and
    // writeInTransaction): the policy, its throttling, schedules, inclusions,
    // gateways, default folders, vaults, excluded folders and containers, and
    // the callout scripts with their schedule. The start-up and a
    // registration both create them here, so a policy stored before the
    // agent's first start finds them all. Each table is its own step: a
    // failure is logged and the next one is created. True when all were.
    bool createPolicyTables();

    // The start-up migrations of the policy tables, on a connection the
    // caller holds; each failing ALTER is logged and the next one runs.
    void alterGatewaylistTable(db::Db& db);
    void alterBackupPolicyTable(db::Db& db);
    void alterInclusionsTable(db::Db& db);
    void alterSchedulesTable(db::Db& db);

  private:
    bool create(const char* sql, const char* failure);
    std::optional<std::vector<Text>> readTexts(const char* sql, const char* column, const char* failure);
};

}  // namespace quillon
