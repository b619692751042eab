#pragma once
// The folders to back up (BKFT) and the policy rows that the policy
// application writes into "BackupDB": schedules, inclusion filters, network
// throttling, privacy gateways, callout scripts and the full-backup schedule.

#include <optional>
#include <vector>

#include "db/BaseDAO.h"
#include "db/PolicyStatements.h"

namespace quillon {

class BackUpFolderDAO {
  public:
    virtual ~BackUpFolderDAO() = default;
    virtual bool createBackUpTable() = 0;
    virtual bool clearTable() = 0;
    virtual bool insertAParentFolder(const BackupFolderTO& folder) = 0;
    virtual bool insertListOfParentFoldersToTable(const std::vector<BackupFolderTO>& folders) = 0;
    // Removes the folder and forgets the backup image of every file in it and
    // below it (not of a sibling whose name merely starts the same).
    virtual bool removeAParentFolder(const BackupFolderTO& folder) = 0;
    virtual bool removeListOfFolderFromTable(const std::vector<BackupFolderTO>& folders) = 0;
    virtual void updateAll(const std::vector<BackupFolderTO>& folders) = 0;
    virtual std::optional<std::vector<BackupFolderTO>> getAllFolderToBackUpFiles() = 0;
    virtual bool insertSchedules(const ScheduleTO& schedule) = 0;
    virtual bool insertInclusions(const InclusionTO& inclusion) = 0;
    virtual bool insertNetworkThrottling(const NWThrottlingTO& throttling) = 0;
    virtual bool insertGatewayNames(const GatewayTO& gateway) = 0;
    virtual void updateHitTime(const GatewayTO& gateway) = 0;
    virtual bool insertScripts(const ScriptTo& script) = 0;
    virtual bool insertFullBackupSchedule(const Text& schedules) = 0;
    virtual std::optional<InclusionFilter> getInclusionExtensions() = 0;
    // The filter of the policy of that name (see readInclusionFilterOfPolicy).
    virtual std::optional<InclusionFilter> getInclusionExtensionsOfPolicy(const Text& policyGroupName) = 0;
    virtual bool alterTable() = 0;
    virtual bool newAlterTable() = 0;
};

class BackUpFolderDAOImpl : public BaseDAO, public BackUpFolderDAO {
  public:
    explicit BackUpFolderDAOImpl(std::filesystem::path backupDbFile);

    bool createBackUpTable() override;
    bool clearTable() override;
    bool insertAParentFolder(const BackupFolderTO& folder) override;
    bool insertListOfParentFoldersToTable(const std::vector<BackupFolderTO>& folders) override;
    bool removeAParentFolder(const BackupFolderTO& folder) override;
    bool removeListOfFolderFromTable(const std::vector<BackupFolderTO>& folders) override;
    void updateAll(const std::vector<BackupFolderTO>& folders) override;
    std::optional<std::vector<BackupFolderTO>> getAllFolderToBackUpFiles() override;
    bool insertSchedules(const ScheduleTO& schedule) override;
    bool insertInclusions(const InclusionTO& inclusion) override;
    bool insertNetworkThrottling(const NWThrottlingTO& throttling) override;
    bool insertGatewayNames(const GatewayTO& gateway) override;
    void updateHitTime(const GatewayTO& gateway) override;
    bool insertScripts(const ScriptTo& script) override;
    bool insertFullBackupSchedule(const Text& schedules) override;
    std::optional<InclusionFilter> getInclusionExtensions() override;
    std::optional<InclusionFilter> getInclusionExtensionsOfPolicy(const Text& policyGroupName) override;
    bool alterTable() override;
    bool newAlterTable() override;
};

// Deletes, inside the caller's transaction, the rows of `table` whose
// `filepath` is the folder or lies below it: an exact prefix test on the
// folder and the separator, so "_" and "%" in folder names are plain
// characters, case counts, and a sibling such as "<folder>Old" stays.
// `table` is a fixed name of this code (BKIT, MKIT).
void deleteFilesBelowFolder(db::Db& db, const char* table, const Text& folder);

}  // namespace quillon
