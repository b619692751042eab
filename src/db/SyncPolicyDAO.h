#pragma once
// The sync policy in "SycnDB" (policy row, sharing rules, sync file filter)
// and the full-backup information of "BackupDB" (table FULLBACKUPINFO).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/BaseDAO.h"
#include "db/PolicyStatements.h"

namespace quillon {

// Writes the rows of one sync policy inside the transaction of
// SyncPolicyDAOImpl::replaceSyncPolicy. Every insert raises db::DbError on
// failure, which rolls the whole replacement back; attempt() and
// unlessRefused() keep one failed row from doing so.
class SyncPolicyWriter {
  public:
    explicit SyncPolicyWriter(db::Db& db) : db_(db) {}

    void insertSyncPolicyDetails(const SyncPolicyTo& policy) { policy_sql::insertSyncPolicy(db_, policy); }
    void insertShareDetails(const ShareDetailsTo& share) { policy_sql::insertShare(db_, share); }
    void insertInclusions(const InclusionTO& inclusion) { policy_sql::insertInclusion(db_, inclusion); }
    bool attempt(const std::function<void()>& step, std::string& failure) {
        return policy_sql::attempt(db_, step, failure);
    }
    static bool unlessRefused(const std::function<void()>& insert, std::string& failure) {
        return policy_sql::unlessRefused(insert, failure);
    }

  private:
    db::Db& db_;
};

class SyncPolicyDAO {
  public:
    virtual ~SyncPolicyDAO() = default;
    virtual bool alterTable() = 0;
    // Deletes the policy row; false in every case.
    virtual bool clearTable() = 0;
    virtual bool createInclusionsTable() = 0;
    virtual bool createShareTable() = 0;
    virtual bool createSyncPolicyTable() = 0;
    virtual void deleteSyncPolicyAndChildDetails() = 0;
    virtual std::optional<InclusionFilter> getInclusionExtensions() = 0;
    // The last row's sharing rules (all absent for an empty table).
    virtual std::optional<ShareDetailsTo> getShareDetails() = 0;
    // The last row's policy; none when there is no row.
    virtual std::optional<SyncPolicyTo> getSyncPolicyDetails() = 0;
    virtual bool insertInclusions(const InclusionTO& inclusion) = 0;
    virtual bool insertShareDetails(const ShareDetailsTo& share) = 0;
    virtual bool insertSyncPolicyDetailsToTable(const SyncPolicyTo& policy) = 0;
    // Deletes the stored sync policy (SYNC_POLICY, INCLUSIONS, SHARE) and
    // lets `fill` write the new one, all in one transaction: when anything
    // fails the previous policy stays whole. True when committed.
    virtual bool replaceSyncPolicy(const std::function<void(SyncPolicyWriter&)>& fill) = 0;
};

class SyncPolicyDAOImpl : public BaseDAO, public SyncPolicyDAO {
  public:
    explicit SyncPolicyDAOImpl(std::filesystem::path syncDbFile);

    bool alterTable() override;
    bool clearTable() override;
    bool createInclusionsTable() override;
    bool createShareTable() override;
    bool createSyncPolicyTable() override;
    void deleteSyncPolicyAndChildDetails() override;
    std::optional<InclusionFilter> getInclusionExtensions() override;
    std::optional<ShareDetailsTo> getShareDetails() override;
    std::optional<SyncPolicyTo> getSyncPolicyDetails() override;
    bool insertInclusions(const InclusionTO& inclusion) override;
    bool insertShareDetails(const ShareDetailsTo& share) override;
    bool insertSyncPolicyDetailsToTable(const SyncPolicyTo& policy) override;
    bool replaceSyncPolicy(const std::function<void(SyncPolicyWriter&)>& fill) override;

    // The start-up migrations, on a connection the caller holds.
    void alterInclusionsTable(db::Db& db);
    void alterSyncPolicyTable(db::Db& db);
};

class FullBackupInfoTableDAO {
  public:
    virtual ~FullBackupInfoTableDAO() = default;
    // Nothing to migrate: false, touches nothing.
    virtual bool alterTable() = 0;
    virtual bool clearEntireTable() = 0;
    virtual bool createBackupInfoTable() = 0;
    virtual std::optional<std::vector<FullBackupInfoTO>> getBackupInfoDetails() = 0;
    virtual bool insertIntoBackupInfoTable(const FullBackupInfoTO& info) = 0;
};

class FullBackupInfoTableDAOImpl : public BaseDAO, public FullBackupInfoTableDAO {
  public:
    explicit FullBackupInfoTableDAOImpl(std::filesystem::path backupDbFile);

    bool alterTable() override;
    bool clearEntireTable() override;
    bool createBackupInfoTable() override;
    std::optional<std::vector<FullBackupInfoTO>> getBackupInfoDetails() override;
    bool insertIntoBackupInfoTable(const FullBackupInfoTO& info) override;
};

}  // namespace quillon
