/*
 * Implements each operation as a lambda handed to BaseDAO's run or queryList, which open the
 * connection, call the lambda, close the connection and turn a logged database failure into false
 * or an absent list. Rows go in as "Failed" and are later found by path and name together, so an
 * update must carry the same two texts as its insert. The two bind helpers keep the parameter
 * order in one place for the single and the list versions.
 */
#include "db/BackupStatisticsDAO.h"

#include <string>

#include "db/QuillonSQLConstants.h"

namespace quillon {

namespace {

constexpr const char* kInsert = "insert into BKUP_STAT(filename,filepath,size,status) values(?,?,?,?);";
constexpr const char* kSetUploaded = "Update BKUP_STAT set status=?  where filepath=?  AND filename=?;";

// A row starts as "Failed", so a file whose upload is never reported counts as failed without a
// further write. The size is stored as text, 2048 as "2048", and getBackUpFiles parses it back.
void bindInsert(db::Stmt& st, const BackupTO& f) {
    st.bind(1, f.fileName).bind(2, f.abstractFilePath).bind(3, std::to_string(f.fileSize)).bind(4, "Failed");
}

// The path is bound before the name here, the reverse of bindInsert, because the numbers follow
// the placeholders of kSetUploaded.
void bindUploaded(db::Stmt& st, const BackupTO& f) {
    st.bind(1, "Uploaded").bind(2, f.abstractFilePath).bind(3, f.fileName);
}

}  // namespace

BackupStatisticsDAOImpl::BackupStatisticsDAOImpl(std::filesystem::path backupDbFile)
    : BaseDAO(std::move(backupDbFile), "BackupStatisticsDAOImpl") {}

// SQLite refuses to add a column that exists, so a second call on the same file logs the failure
// and returns false.
bool BackupStatisticsDAOImpl::alterTable() {
    return run(Open::ForCreating, "sqlExeception in creating activity table",
               [](db::Db& db) { db.exec("ALTER table BKUP_STAT ADD COLUMN failedreason TEXT;"); });
}

bool BackupStatisticsDAOImpl::createBackupStatisticsTable() {
    return run(Open::ForCreating, "SQLException while creating backup Staitstics table",
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_BACKUP_STATISTICS_TABLE_QUERY); });
}

bool BackupStatisticsDAOImpl::clearEntireTable() {
    return run(Open::Plain, "SQLException while deleting from backup statics table",
               [](db::Db& db) { db.exec("delete from BKUP_STAT"); });
}

bool BackupStatisticsDAOImpl::insertFileNameIntoTable(const BackupTO& file) {
    return run(Open::Plain, "SQLException while inserting parent folder into backup statics table", [&](db::Db& db) {
        auto st = db.prepare(kInsert);
        bindInsert(st, file);
        st.run();
    });
}

bool BackupStatisticsDAOImpl::insertListOfFileNamesIntoTable(const std::vector<BackupTO>& files) {
    return run(Open::Plain, "SQLException while inserting list of parent folders", [&](db::Db& db) {
        auto st = db.prepare(kInsert);
        // One transaction covers the list: if the third of five rows fails, the first two are
        // rolled back too and the call returns false. The constant true means that no file is
        // skipped.
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const BackupTO& f) {
            bindInsert(s, f);
            return true;
        });
    });
}

bool BackupStatisticsDAOImpl::updateStatusFileNameIntoTable(const BackupTO& file) {
    return run(Open::Plain, "SQLException while inserting list of parent folders", [&](db::Db& db) {
        auto st = db.prepare(kSetUploaded);
        bindUploaded(st, file);
        // An UPDATE that matches no row is no error in SQLite, so a result of true does not prove
        // that a row was changed.
        st.run();
    });
}

bool BackupStatisticsDAOImpl::updateStatusForListOfFileNamesIntoTable(const std::vector<BackupTO>& files) {
    return run(Open::Plain,
               "SQLException while inserting list of parent folders into backup statics table:", [&](db::Db& db) {
                   auto st = db.prepare(kSetUploaded);
                   writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const BackupTO& f) {
                       bindUploaded(s, f);
                       return true;
                   });
               });
}

// Writes the reason only; the row's status stays as it was.
bool BackupStatisticsDAOImpl::updateFailedStatusFileNameIntoTable(const BackupTO& file, const Text& reason) {
    return run(Open::Plain, "SQLException while inserting list of parent folders", [&](db::Db& db) {
        db.prepare("Update BKUP_STAT set failedreason=?  where filepath=?  AND filename=?;")
            .bind(1, reason)
            .bind(2, file.abstractFilePath)
            .bind(3, file.fileName)
            .run();
    });
}

std::optional<std::vector<BackUpStatFileTO>> BackupStatisticsDAOImpl::getBackUpFiles() {
    return queryList<BackUpStatFileTO>("select * from BKUP_STAT",
                                       "SQLException while selcting from backup statics table", [&](const db::Stmt& s) {
                                           // Columns are found by name, so the result does not
                                           // depend on the order that select * yields.
                                           BackUpStatFileTO f;
                                           f.fileName = s.getText(s.column("filename"));
                                           f.filePath = s.getText(s.column("filepath"));
                                           f.size = parseDecimalOrZero(s.getText(s.column("size")), logger, "size");
                                           f.fileStatus = s.getText(s.column("status"));
                                           f.failedReason = s.getText(s.column("failedreason"));
                                           return f;
                                       });
}

std::int64_t BackupStatisticsDAOImpl::getCountOfTable() {
    std::int64_t count = 0;
    // The result of run is dropped, so 0 stands for an empty table as well as for a failed or
    // re-entered call.
    run(Open::Plain, "SQLException while selcting from backup statistics table", [&](db::Db& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM BKUP_STAT");
        if (st.step()) count = st.getInt64(0);
    });
    return count;
}

}  // namespace quillon
