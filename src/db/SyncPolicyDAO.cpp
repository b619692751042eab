/*
 * Keeps one sync policy in the tables SYNC_POLICY, INCLUSIONS and SHARE, and the full-backup
 * information in FULLBACKUPINFO. Almost every method hands run() a lambda that works on the
 * connection it is given; a DbError raised inside ends the lambda at that point. The readers fill
 * an optional captured by reference, so what they return depends on how far the lambda came.
 * Inserts go through the policy_sql functions, which SyncPolicyWriter shares, so single inserts
 * and a full replacement write rows the same way. Tables must be created and migrated before rows
 * are read, because columns are looked up by name and a missing one raises.
 */
#include "db/SyncPolicyDAO.h"

#include <string>

#include "db/QuillonSQLConstants.h"

namespace quillon {

namespace {

// SQLite has no "IF NOT EXISTS" for ADD COLUMN: on a table that already has filterType this
// statement fails with a duplicate-column error.
constexpr AlterStep kInclusionStep[] = {
    {"ALTER table INCLUSIONS ADD COLUMN filterType TEXT;",
     "ALTER table TABLE_NAME_INCLUSIONS ADD COLUMN sync filter type :"},
};
// getSyncPolicyDetails() looks nwThrottleSpeed up by name, so an older table must pass this step
// before its policy can be read. Rows stored before the step hold NULL there, which reads as 0.
constexpr AlterStep kSyncPolicyStep[] = {
    {"ALTER table SYNC_POLICY ADD COLUMN nwThrottleSpeed INTEGER;",
     "ALTER table SYNC_POLICY ADD COLUMN nwThrottleSpeed INTEGER;"},
};

// Shared by clearTable() and deleteSyncPolicyAndChildDetails(), so this text alone does not tell
// which of the two failed.
constexpr const char* kDeleteFailure = "sql exception while trying to deleting group policy and child elements:";

}  // namespace

SyncPolicyDAOImpl::SyncPolicyDAOImpl(std::filesystem::path syncDbFile)
    : BaseDAO(std::move(syncDbFile), "SyncPolicyDAOImpl") {}

void SyncPolicyDAOImpl::alterInclusionsTable(db::Db& db) {
    runAlterSteps(db, kInclusionStep, logger);
}
void SyncPolicyDAOImpl::alterSyncPolicyTable(db::Db& db) {
    runAlterSteps(db, kSyncPolicyStep, logger);
}

// Both migrations run on the single connection that run() supplies, INCLUSIONS first.
bool SyncPolicyDAOImpl::alterTable() {
    return run(Open::ForCreating, direct("Exception in Alter inclusion teble"), [&](db::Db& db) {
        alterInclusionsTable(db);
        alterSyncPolicyTable(db);
    });
}

// The outcome of run() is dropped, so callers cannot learn from the result whether the row went.
// Rows in INCLUSIONS and SHARE stay; deleteSyncPolicyAndChildDetails() removes those too.
bool SyncPolicyDAOImpl::clearTable() {
    run(Open::Plain, direct(kDeleteFailure), [](db::Db& db) { db.exec("delete from SYNC_POLICY;"); });
    return false;
}

bool SyncPolicyDAOImpl::createInclusionsTable() {
    return run(Open::ForCreating, "sql exception while creating sync inclusions table",
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_INCLUSIONS_TABLE_QUERY); });
}

bool SyncPolicyDAOImpl::createShareTable() {
    return run(Open::ForCreating, "sql exception creating sync policy table",
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_SHARE_TABLE_QUERY); });
}

bool SyncPolicyDAOImpl::createSyncPolicyTable() {
    return run(Open::ForCreating, "sql exception creating sync policy table",
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_SYNC_POLICY_TABLE_QUERY); });
}

// A delete that fails raises, and those after it are not run. No Txn is opened here;
// replaceSyncPolicy() is the method that changes the three tables as one unit.
void SyncPolicyDAOImpl::deleteSyncPolicyAndChildDetails() {
    run(Open::Plain, direct(kDeleteFailure), [](db::Db& db) {
        db.exec("delete from SYNC_POLICY;");
        db.exec("delete from INCLUSIONS;");
        db.exec("delete from SHARE;");
    });
}

// The filter stays empty when the read raises before readInclusionFilter() has set it.
std::optional<InclusionFilter> SyncPolicyDAOImpl::getInclusionExtensions() {
    std::optional<InclusionFilter> filter;
    run(Open::Plain, "SQLException while selecting from Inclusions ",
        [&](db::Db& db) { policy_sql::readInclusionFilter(db, filter); });
    return filter;
}

std::optional<ShareDetailsTo> SyncPolicyDAOImpl::getShareDetails() {
    std::optional<ShareDetailsTo> share;
    run(Open::Plain, "SQLException while selecting from share table ", [&](db::Db& db) {
        auto st = db.prepare("select * from SHARE");
        // The first step comes before emplace() so that a failing query leaves the result empty,
        // while an empty table yields a ShareDetailsTo with all fields absent. Callers can thus
        // tell "could not read" from "no rules stored".
        bool more = st.step();
        share.emplace();
        while (more) {
            // Each row overwrites all five fields, so nothing of an earlier row remains once a
            // later one has been read in full.
            share->policyName = st.getText(st.column("policyGroupName"));
            share->expiryPeriod = st.getText(st.column("expiryperiod"));
            share->isComplexPassword = st.getText(st.column("complexpassword"));
            share->isHighSecure = st.getText(st.column("highsecure"));
            share->shareEnabled = st.getText(st.column("shareenabled"));
            more = st.step();
        }
    });
    return share;
}

std::optional<SyncPolicyTo> SyncPolicyDAOImpl::getSyncPolicyDetails() {
    std::optional<SyncPolicyTo> policy;
    run(Open::Plain, "sqlexception while reading from ploicy table", [&](db::Db& db) {
        auto st = db.prepare(" select * from SYNC_POLICY");
        // Reads a column by name and narrows it to 32 bits; NULL becomes 0, so an unset number
        // cannot be told from a stored 0. It refers to st, which must outlive it.
        auto i32 = [&](const char* c) { return static_cast<std::int32_t>(st.getInt64(st.column(c))); };
        while (st.step()) {
            // emplace() starts from a fresh object for each row: with two rows the second replaces
            // the first entirely. With no rows the loop never runs and the result stays empty,
            // unlike getShareDetails().
            policy.emplace();
            SyncPolicyTo& p = *policy;
            p.policyGroupName = st.getText(st.column("policyGroupName"));
            p.maxVersions = i32("maxVersions");
            p.maxFileSize = i32("maxFileSize");
            p.pftEnabled = st.getText(st.column("PFTenabled"));
            p.pftSize = i32("PFTsize");
            p.cpuUtilization = i32("cpuutil");
            p.policyRefreshInterval = i32("refreshinterval");
            p.lastModifiedTime = st.getText(st.column("lastModifiedTime"));
            p.chunkSize = i32("chunkSize");
            // Turned into a flag here, whereas PFTenabled and automaticsync are passed on as the
            // stored text, absent when NULL.
            p.compressionEnabled = isTrueText(st.getText(st.column("compressionEnabled")));
            p.memoryUtilization = i32("memoryutil");
            p.automaticSync = st.getText(st.column("automaticsync"));
            p.syncInterval = i32("syncinterval");
            p.networkThrottleSpeed = i32("nwThrottleSpeed");
        }
    });
    return policy;
}

bool SyncPolicyDAOImpl::insertInclusions(const InclusionTO& inclusion) {
    return run(Open::Plain, "SQLException while inserting sync filter",
               [&](db::Db& db) { policy_sql::insertInclusion(db, inclusion); });
}

bool SyncPolicyDAOImpl::insertShareDetails(const ShareDetailsTo& s) {
    return run(Open::Plain, "SQLException while inserting sync filter",
               [&](db::Db& db) { policy_sql::insertShare(db, s); });
}

bool SyncPolicyDAOImpl::insertSyncPolicyDetailsToTable(const SyncPolicyTo& p) {
    return run(Open::Plain, "Sql excceptionn while inserting sync policy",
               [&](db::Db& db) { policy_sql::insertSyncPolicy(db, p); });
}

bool SyncPolicyDAOImpl::replaceSyncPolicy(const std::function<void(SyncPolicyWriter&)>& fill) {
    return run(Open::Plain, direct("SQLException while replacing sync policy:"), [&](db::Db& db) {
        // Takes the write lock before the deletes. If a delete, fill or the commit throws, txn is
        // destroyed uncommitted and the old rows come back.
        db::Txn txn(db);
        db.exec("delete from SYNC_POLICY;");
        db.exec("delete from INCLUSIONS;");
        db.exec("delete from SHARE;");
        SyncPolicyWriter writer(db);
        // fill must write through this writer: another connection writing to the same file would
        // wait for the lock held here until its busy time-out ran out.
        fill(writer);
        txn.commit();
    });
}

// --- FullBackupInfoTableDAOImpl ----------------------------------------------

FullBackupInfoTableDAOImpl::FullBackupInfoTableDAOImpl(std::filesystem::path backupDbFile)
    : BaseDAO(std::move(backupDbFile), "FullBackupInfoTableDAOImpl") {}

bool FullBackupInfoTableDAOImpl::alterTable() {
    return false;
}

// Unlike SyncPolicyDAOImpl::clearTable(), this passes on the outcome of run(); clearing a table
// that is already empty is no error.
bool FullBackupInfoTableDAOImpl::clearEntireTable() {
    return run(Open::Plain, "SQLException while deleting from fullbackup info table",
               [](db::Db& db) { db.exec("delete from FULLBACKUPINFO"); });
}

bool FullBackupInfoTableDAOImpl::createBackupInfoTable() {
    return run(Open::ForCreating, "SQLException while creating fullbackup info table", [&](db::Db& db) {
        logger->debug("creating table fullbackup info>>>>>>>");
        db.exec(QuillonSQLConstants::CREATE_FULL_BACKUP_INFO_TABLE_QUERY);
    });
}

std::optional<std::vector<FullBackupInfoTO>> FullBackupInfoTableDAOImpl::getBackupInfoDetails() {
    return queryList<FullBackupInfoTO>(
        "select * from FULLBACKUPINFO", "SQLException while getting info from fullbackupinfotable ",
        [&](const db::Stmt& s) {
            // Called with the statement standing on a row. Columns are found by name, so their
            // order in the table does not matter.
            FullBackupInfoTO info;
            info.policyGroupName = s.getText(s.column("policyGroupName"));
            // The start date is fetched as text and parsed into a number here, not read with
            // getInt64().
            info.fullBackupStartDate =
                parseDecimalOrZero(s.getText(s.column("fullbackupstartdate")), logger, "fullbackupstartdate");
            info.isFullBackup = isTrueText(s.getText(s.column("isfullBackup")));
            return info;
        });
}

bool FullBackupInfoTableDAOImpl::insertIntoBackupInfoTable(const FullBackupInfoTO& info) {
    return run(Open::Plain, "SQLException while inserting info of full backup on demand ",
               [&](db::Db& db) { policy_sql::insertFullBackupInfo(db, info); });
}

}  // namespace quillon
