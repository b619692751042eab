/*
 * Maintains SyncedFiles, a table of path and name pairs. The pairs come either from a snapshot
 * database, attached so that SQLite copies them itself, or from a list in memory, which only adds.
 * createSyncedFilesDB() has to run before the other methods can write.
 */
#include "db/SyncedFilesDAO.h"

#include "db/SyncRows.h"

namespace quillon {

namespace {
constexpr const char* kInsertFailure = "SQLException while inserting To Synced Files Table";
}

SyncedFilesDaoImpl::SyncedFilesDaoImpl(std::filesystem::path syncedFilesDbFile, std::filesystem::path databasesFolder_)
    : BaseDAO(std::move(syncedFilesDbFile), "SyncedFilesDaoImpl"), databasesFolder(std::move(databasesFolder_)) {}

bool SyncedFilesDaoImpl::createSyncedFilesDB() {
    return run(Open::WalMode, "sqlExeception while creating Synced Files DB",
               [](db::Db& db) { db.exec(CREATE_SYNCED_FILES_TABLE_SQL_QUERY); });
}

bool SyncedFilesDaoImpl::insertFileTOListToTable(const std::string& snapshot) {
    // The name serves as file name, schema and table, and is joined into SQL text where
    // identifiers cannot be bound, so it has to be validated first.
    if (!QuillonSQLConstants::isImageTableName(snapshot)) {
        logger->error("SQLException while attaching Image Table: not a snapshot name: {}", snapshot);
        return false;
    }
    // A failed attach is caught inside the lambda, which then returns normally; this flag carries
    // that failure to the result.
    bool attached = false;
    bool mirrored = run(Open::WalMode, kInsertFailure, [&](db::Db& db) {
        try {
            attachExisting(db, databasesFolder / snapshot, snapshot);
        } catch (const db::DbError& e) {
            logFailure("SQLException while attaching Image Table", e);
            return;
        }
        attached = true;
        {
            // Stale pairs leave and the snapshot's pairs enter in one step.
            db::Txn txn(db);
            // With A and B stored and B and C in the snapshot, this removes A; the insert then
            // offers B and C, so the table's own definition decides how the repeated B is taken.
            db.exec("DELETE FROM SyncedFiles WHERE NOT EXISTS (SELECT 1 FROM " + snapshot + "." + snapshot +
                    " c WHERE SyncedFiles.filename = c.filename AND SyncedFiles.filepath = "
                    "c.filepath)");
            db.exec("insert into SyncedFiles SELECT filepath,filename FROM " + snapshot + "." + snapshot + "; ");
            txn.commit();
        }
        // Detaching waits until the transaction is over, as SQLite will not detach a database in
        // use. The pairs are committed by then, so a failure is only logged.
        try {
            detach(db, snapshot);
        } catch (const db::DbError& e) {
            logFailure("SQLException while Detaching Image Table", e);
        }
    });
    return mirrored && attached;
}

bool SyncedFilesDaoImpl::insertFileTOListToTable(const std::vector<FileTO>& files) {
    return run(Open::WalMode, kInsertFailure, [&](db::Db& db) {
        auto st = db.prepare("insert into SyncedFiles Values(?,?);");
        // Commits in batches: after a failure the batches already committed stay.
        writeRows(db, st, files, CommitPoints::EveryThousand, [](db::Stmt& s, const FileTO& f) {
            // Path first, then name: the reverse of bindSyncFile().
            s.bind(1, f.abstractFilePath).bind(2, f.fileName);
            return true;
        });
    });
}

void SyncedFilesDaoImpl::insertParentFolder() {
    logger->debug("Inserting parent folder to SyncedFiles table");
    run(Open::WalMode, "SQLException while inserting parent folder  To Synced Files Table",
        [](db::Db& db) { db.exec("insert into SyncedFiles (filepath,filename) VALUES ('Corvana', '')"); });
}

}  // namespace quillon
