/*
 * Keeps the folders to back up in BKFT and passes schedules, inclusions, throttling, gateways and
 * scripts on to the policy_sql functions. Public methods hand a lambda with their SQL to run or
 * queryList of BaseDAO, together with the text to report on failure. List writes prepare one
 * statement and give writeRows a small binder that fills it for each element. Rows read by
 * getAllFolderToBackUpFiles carry the id that updateAll later needs to find them again. Removing a
 * single folder also reaches into the image table BKIT, through deleteFilesBelowFolder on the same
 * transaction.
 */
#include "db/BackUpFolderDAO.h"

#include <string>

#include "db/PathRange.h"
#include "db/QuillonSQLConstants.h"
#include "model/StringLiterals.h"

namespace quillon {

namespace {

// Several inserts share this text, for folders, inclusions, throttling, scripts and the
// full-backup schedule, so the message alone does not tell which of them failed.
constexpr const char* kInsertFailure = "SQLException while inserting parent folder";
constexpr const char* kCreateFailure = "SQLException while creating backup";

}  // namespace

// In BKIT a row's filepath is the directory and filename the entry in it, so the equality test
// takes the files directly in the folder and the range those in deeper directories. With "/" as
// separator, folder "/data/a" takes filepath "/data/a" and "/data/a/b", while "/data/ab" is left
// alone. The table name is joined into the text because SQL cannot bind an identifier.
void deleteFilesBelowFolder(db::Db& db, const char* table, const Text& folder) {
    // The paths below the folder as a range of bytes (see PathRange.h).
    std::string sql =
        std::string("delete from ") + table + " where filepath = ?1 or (filepath >= ?2 and filepath < ?3);";
    auto st = db.prepare(sql);
    st.bind(1, folder);
    // Without a folder there is no prefix to build. Both bounds become NULL, and since a
    // comparison with NULL is never true in SQL, the range part then selects no row.
    if (folder) {
        const std::string prefix = *folder + StringLiterals::FILE_SEPARATOR();
        st.bind(2, prefix).bind(3, prefixEnd(prefix));
    } else {
        st.bindNull(2).bindNull(3);
    }
    st.run();
}

BackUpFolderDAOImpl::BackUpFolderDAOImpl(std::filesystem::path backupDbFile)
    : BaseDAO(std::move(backupDbFile), "BackUpFolderDAOImpl") {}

bool BackUpFolderDAOImpl::createBackUpTable() {
    return run(Open::ForCreating, kCreateFailure,
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_BACKUP_FOLDER_TABLE_QUERY); });
}

// Empties the folder list but keeps the table. The image rows in BKIT stay, unlike with
// removeAParentFolder.
bool BackUpFolderDAOImpl::clearTable() {
    return run(Open::Plain, "SQLException while deleting  from backp table",
               [](db::Db& db) { db.exec("delete from BKFT"); });
}

bool BackUpFolderDAOImpl::insertAParentFolder(const BackupFolderTO& folder) {
    return run(Open::Plain, kInsertFailure, [&](db::Db& db) { policy_sql::insertBackupFolder(db, folder); });
}

bool BackUpFolderDAOImpl::insertListOfParentFoldersToTable(const std::vector<BackupFolderTO>& folders) {
    return run(Open::Plain, "SQLException while inserting list of parent folders", [&](db::Db& db) {
        // Only the path and the last backup time are named here, so createdBy and policyGroupName
        // take whatever default the table gives them.
        auto st = db.prepare("insert into BKFT(completefolderpath,lastBackup) values(?,?);");
        writeRows(db, st, folders, CommitPoints::AtEnd, [](db::Stmt& s, const BackupFolderTO& f) {
            s.bind(1, f.folderPath).bind(2, f.lastSyncTime);
            return true;
        });
    });
}

bool BackUpFolderDAOImpl::removeAParentFolder(const BackupFolderTO& folder) {
    return run(Open::Plain, "SQLException while deleting parent folder", [&](db::Db& db) {
        // One transaction covers both deletes and the commit comes last, so the folder and its
        // image rows disappear together. Committing between them could leave image rows of a
        // folder that is no longer listed.
        db::Txn txn(db);
        db.prepare("delete from BKFT where completefolderpath= ?;").bind(1, folder.folderPath).run();
        deleteFilesBelowFolder(db, "BKIT", folder.folderPath);
        txn.commit();
    });
}

// Removes the BKFT rows only; what BKIT knows about files in these folders is kept.
bool BackUpFolderDAOImpl::removeListOfFolderFromTable(const std::vector<BackupFolderTO>& folders) {
    return run(Open::Plain, "SQLException while removeListOfFolderFromTable", [&](db::Db& db) {
        auto st = db.prepare("delete from BKFT where completefolderpath=?;");
        writeRows(db, st, folders, CommitPoints::AtEnd, [](db::Stmt& s, const BackupFolderTO& f) {
            s.bind(1, f.folderPath);
            return true;
        });
    });
}

// Finds rows by id, not by path, so the folders must come from getAllFolderToBackUpFiles or carry
// a valid id otherwise. Only lastBackup is written, and the result of run is dropped, so the
// caller does not learn of a failure.
void BackUpFolderDAOImpl::updateAll(const std::vector<BackupFolderTO>& folders) {
    run(Open::Plain, "SQLException while updateAll", [&](db::Db& db) {
        auto st = db.prepare("update BKFT set lastBackup=? where id=?;");
        writeRows(db, st, folders, CommitPoints::AtEnd, [](db::Stmt& s, const BackupFolderTO& f) {
            s.bind(1, f.lastSyncTime).bind(2, f.id);
            return true;
        });
    });
}

std::optional<std::vector<BackupFolderTO>> BackUpFolderDAOImpl::getAllFolderToBackUpFiles() {
    return queryList<BackupFolderTO>("select * from BKFT", "SQLException while selcting from backup",
                                     [](const db::Stmt& s) {
                                         // Columns are looked up by name because the query is
                                         // "select *" and newAlterTable appends policyGroupName,
                                         // which makes positions depend on how the table came
                                         // about.
                                         BackupFolderTO f;
                                         f.folderPath = s.getText(s.column("completefolderpath"));
                                         f.lastSyncTime = s.getInt64(s.column("lastBackup"));
                                         f.id = static_cast<std::int32_t>(s.getInt64(s.column("id")));
                                         f.createBy = s.getText(s.column("createdBy"));
                                         f.policyName = s.getText(s.column("policyGroupName"));
                                         return f;
                                     });
}

bool BackUpFolderDAOImpl::insertSchedules(const ScheduleTO& schedule) {
    return run(Open::Plain, "SQLException while inserting Schedules",
               [&](db::Db& db) { policy_sql::insertSchedule(db, schedule); });
}

bool BackUpFolderDAOImpl::insertInclusions(const InclusionTO& inclusion) {
    return run(Open::Plain, kInsertFailure, [&](db::Db& db) { policy_sql::insertInclusion(db, inclusion); });
}

bool BackUpFolderDAOImpl::insertNetworkThrottling(const NWThrottlingTO& throttling) {
    return run(Open::Plain, kInsertFailure, [&](db::Db& db) { policy_sql::insertNetworkThrottling(db, throttling); });
}

bool BackUpFolderDAOImpl::insertGatewayNames(const GatewayTO& gateway) {
    return run(Open::Plain, "SQLException while insert parent folder",
               [&](db::Db& db) { policy_sql::insertGateway(db, gateway); });
}

// The gateway's name is the key: each row with that name gets the new time, and an unknown name
// changes nothing.
void BackUpFolderDAOImpl::updateHitTime(const GatewayTO& gateway) {
    run(Open::Plain, "SQLException while updating Privacy gateway", [&](db::Db& db) {
        db.prepare("update GATEWAYLIST set HitTime=? where GatewayName=?;")
            .bind(1, gateway.hitTime)
            .bind(2, gateway.gatewayName)
            .run();
    });
}

bool BackUpFolderDAOImpl::insertScripts(const ScriptTo& script) {
    return run(Open::Plain, kInsertFailure, [&](db::Db& db) { policy_sql::insertScript(db, script); });
}

bool BackUpFolderDAOImpl::insertFullBackupSchedule(const Text& schedules) {
    return run(Open::Plain, kInsertFailure, [&](db::Db& db) { policy_sql::insertFullBackupSchedule(db, schedules); });
}

std::optional<InclusionFilter> BackUpFolderDAOImpl::getInclusionExtensions() {
    // Stays absent unless readInclusionFilter sets it. The result of run is not looked at, so a
    // failure before that point also reaches the caller as an absent filter.
    std::optional<InclusionFilter> filter;
    run(Open::Plain, "SQLException while selecting from Inclusions ",
        [&](db::Db& db) { policy_sql::readInclusionFilter(db, filter); });
    return filter;
}

std::optional<InclusionFilter> BackUpFolderDAOImpl::getInclusionExtensionsOfPolicy(const Text& policyGroupName) {
    std::optional<InclusionFilter> filter;
    run(Open::Plain, "SQLException while selecting from Inclusions ",
        [&](db::Db& db) { policy_sql::readInclusionFilterOfPolicy(db, policyGroupName, filter); });
    return filter;
}

bool BackUpFolderDAOImpl::alterTable() {
    // The second ALTER runs only when the first one succeeded.
    return run(Open::ForCreating, "sqlExeception in CREATE_ACTIVITY_TABLE", [&](db::Db& db) {
        // Adding a column that exists is an SQL error, so a table that already has dayArray fails
        // at this statement.
        constexpr const char* first = "ALTER table SCHEDULES ADD COLUMN dayArray TEXT;";
        constexpr const char* second = "ALTER table SCHEDULES ADD COLUMN backupType TEXT;";
        logger->debug("alter table query: {}", first);
        db.exec(first);
        logger->debug("alter table query1: {}", second);
        db.exec(second);
    });
}

bool BackUpFolderDAOImpl::newAlterTable() {
    return run(Open::ForCreating, direct("sqlExeception in Alter folder table"), [&](db::Db& db) {
        // The check makes repeated calls harmless: once the column is there, the lambda ends early
        // and no ALTER is tried.
        if (hasColumn(db, "BKFT", "policyGroupName")) {
            logger->debug("BKFT has its policyGroupName column already");
            return;
        }
        constexpr const char* sql = "ALTER table BKFT ADD COLUMN policyGroupName TEXT;";
        logger->debug("alter table query: {}", sql);
        db.exec(sql);
    });
}

}  // namespace quillon
