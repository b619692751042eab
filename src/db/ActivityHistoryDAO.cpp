/*
 * Keeps the SQLite history of activity, backup and restore runs: rows are added when something
 * starts, updated by id or batch id as it goes on, and read back newest first to learn the current
 * state. The database work sits in lambdas handed to the BaseDAO helpers, together with the
 * message for a failure; results leave the lambdas through captured locals, so a local still at
 * its initial value means no row or no success. Methods that create or alter a main table open
 * with ForCreating, the others do not. Facts about a backup run that its history row has no column
 * for live in side tables keyed by that row's id, and these are created on first use.
 */
#include "db/ActivityHistoryDAO.h"

#include <string>

#include "db/QuillonSQLConstants.h"

namespace quillon {

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The count of a run table and, above the limit, the trim: the newest rows by
// time text stay, and so does every row whose time text equals `keep` (the
// last finished run; no row is trimmed at all when `keep` is absent, since a
// comparison with NULL is never true).
void trimRunTable(db::Db& db, const char* countSql, const char* trimSql, const Text& keep, const logging::Logger& log,
                  const char* countMessage, const char* cleanedMessage) {
    // The count statement must alias its result as recordCount, since the value is looked up by
    // that name.
    auto count = db.prepare(countSql);
    std::int64_t records = 0;
    if (count.step()) records = parseDecimalOrZero(count.getText(count.column("recordCount")), log, "recordCount");
    log->debug("{}{}", countMessage, records);
    // A table holding exactly the limit is left alone. With three rows over the limit and distinct
    // times, the three oldest go; if `keep` is the time of one of those three, only two go and the
    // table stays one row above the limit.
    if (records > ACTIVITY_HISTORY_MAX_ROWS) {
        auto trim = db.prepare(trimSql);
        // The order of the binds follows the trim text: the first mark is the LIMIT of the inner
        // select, the second the time text to spare. Both callers' statements have to keep that
        // order.
        trim.bind(1, ACTIVITY_HISTORY_MAX_ROWS).bind(2, keep).run();
        if (cleanedMessage != nullptr) log->debug("{}", cleanedMessage);
    }
}

// Builds the paging statement with its real numbers, for the error log only: the statements that
// run have `?` in those places. Offset 20 and count 10 give "LIMIT 20,10", which in SQLite skips
// 20 rows and returns at most 10.
std::string pagingText(const char* table, bool newestFirst, std::int64_t offset, std::int64_t count) {
    return std::string("select * from ") + table + " ORDER BY id " + (newestFirst ? "DESC" : "ASC") + " LIMIT " +
           std::to_string(offset) + "," + std::to_string(count);
}

// A bound parameter can stand for a value but not for a table name or a sort direction, so there
// is one fixed text for each combination. In `LIMIT ?,?` the first mark is the offset and the
// second the count; pagingText has to be kept in step with these.
constexpr const char* kActivityPageNewest = "select * from ActivityHistory ORDER BY id DESC LIMIT ?,?";
constexpr const char* kActivityPageOldest = "select * from ActivityHistory ORDER BY id ASC LIMIT ?,?";
constexpr const char* kBackupPageNewest = "select * from BackupActivityHistory ORDER BY id DESC LIMIT ?,?";
constexpr const char* kBackupPageOldest = "select * from BackupActivityHistory ORDER BY id ASC LIMIT ?,?";

}  // namespace

// The form in which ActivityHistory stores times: whole milliseconds since the epoch as decimal
// text, with any finer part cut off. A time 1,500,750 microseconds after the epoch becomes "1500".
// An absent time stays absent instead of turning into "0".
Text millisText(const DateTime& time) {
    if (!time) return std::nullopt;
    return std::to_string(std::chrono::duration_cast<milliseconds>(time->time_since_epoch()).count());
}

// --- ActivityHistoryImpl ------------------------------------------------------

namespace {

// Maps the current row of a `select *` on ActivityHistory, by column name, so the order of the
// columns in the table does not matter. Without `withBatchId` the record's batchId keeps its
// default, which says nothing about what the row holds.
ActivityTO activityRow(const db::Stmt& st, const logging::Logger& log, bool withBatchId) {
    ActivityTO a;
    a.activityName = st.getText(st.column("currentactivity"));
    // The reverse of millisText: "1500" becomes 1.5 seconds after the epoch, and millisText turns
    // that into "1500" again. cleanActivityHistoryTable depends on this round trip.
    a.activityTimeStamp = system_clock::time_point(
        milliseconds(parseDecimalOrZero(st.getText(st.column("timestamp")), log, "timestamp")));
    a.uploadCount = st.getText(st.column("uploadcount"));
    a.downloadCount = st.getText(st.column("downloadcount"));
    a.activityID = st.getInt64(st.column("id"));
    if (withBatchId) a.batchId = st.getText(st.column("batchID"));
    return a;
}

}  // namespace

ActivityHistoryImpl::ActivityHistoryImpl(std::filesystem::path activityDbFile)
    : BaseDAO(std::move(activityDbFile), "ActivityHistoryImpl") {}

// Returns the id of the new row, which updateEventToActivityHistoryTable later needs as its key.
// The id starts at 0 and is set only after the insert has run, so 0 stands for a row that was not
// added.
std::int64_t ActivityHistoryImpl::addEventToActivityHistoryTable(const ActivityTO& a) {
    std::int64_t id = 0;
    run(Open::Plain, direct("SQLException while inserting into Activity Table"), [&](db::Db& db) {
        auto st = db.prepare(
            "INSERT INTO ActivityHistory "
            "(batchID,timestamp,currentactivity,uploadcount,downloadcount) "
            "Values(?,?,?,?,?);");
        st.bind(1, a.batchId).bind(2, millisText(a.activityTimeStamp)).bind(3, a.activityName);
        st.bind(4, a.uploadCount).bind(5, a.downloadCount).run();
        // The rowid belongs to the connection, so it has to be read here, on the same `db` and
        // before another insert.
        id = db.lastInsertRowid();
    });
    return id;
}

// Trims the table to the newest rows but spares the last FINISHED one, so that
// getlastSuccessfullEntryFromActivityHistoryTable still finds it after a long series of runs that
// did not finish.
bool ActivityHistoryImpl::cleanActivityHistoryTable() {
    auto last = getlastSuccessfullEntryFromActivityHistoryTable();
    // The trim compares time texts, so the time read is turned back into the digits that were
    // stored. With no finished run the text "0" is used: it is a real value, so the comparison
    // holds for ordinary rows and the trim still takes place, which an absent text would prevent.
    Text keep = last ? millisText(last->activityTimeStamp) : Text("0");
    run(Open::Plain, "SQLException while cleaning activity table", [&](db::Db& db) {
        trimRunTable(db, "select count(*) AS recordCount from ActivityHistory",
                     "delete from ActivityHistory where timestamp not in (select timestamp from "
                     "ActivityHistory "
                     "ORDER BY timestamp DESC LIMIT ?) and timestamp !=?;",
                     keep, logger, "Number of current records is :", nullptr);
    });
    return false;
}

bool ActivityHistoryImpl::createActivityHistoryDB() {
    return run(Open::ForCreating, direct("sqlExeception creating Activity history DB:"),
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_ACTIVITY_TABLE_WINDOWS_QUERY); });
}

// There is no IF EXISTS, so dropping a table that is not there is an SQL error and takes the
// failure path of `run`.
bool ActivityHistoryImpl::dropActivityHistoryTable() {
    return run(Open::Plain, direct("SQLException while dropping activity Table"),
               [](db::Db& db) { db.exec("drop table ActivityHistory"); });
}

// Returns the rows in whatever order SQLite yields them, as no ORDER BY is given, and leaves
// batchId unset in each record.
std::optional<std::vector<ActivityTO>> ActivityHistoryImpl::getAllHistoryActivityHistoryTable() {
    return queryList<ActivityTO>("select * from ActivityHistory",
                                 direct("SQLException while getAllHistory Activity History Table"),
                                 [&](const db::Stmt& s) { return activityRow(s, logger, false); });
}

// Runs a query for at most one row. An absent result can mean that nothing matched or that the
// query failed; the two differ only in how `failure` is handled.
std::optional<ActivityTO> ActivityHistoryImpl::readOne(const char* sql, bool withBatchId, Failure failure) {
    std::optional<ActivityTO> row;
    run(Open::Plain, failure, [&](db::Db& db) {
        auto st = db.prepare(sql);
        if (st.step()) row = activityRow(st, logger, withBatchId);
    });
    return row;
}

// The newest row by id whatever its state, and the one reader of this class that fills batchId.
std::optional<ActivityTO> ActivityHistoryImpl::getCurrentStatusFromActivityHistoryTable() {
    return readOne("select * from ActivityHistory ORDER BY id DESC LIMIT 1", true,
                   direct("SQLException while selecting from activity Table"));
}

// Reads one page by id. An offset past the end is no error, it just matches no rows.
std::optional<std::vector<ActivityTO>> ActivityHistoryImpl::getSelectRecordsFromHistoryActivityHistoryTable(
    bool newestFirst, std::int64_t offset, std::int64_t count) {
    std::optional<std::vector<ActivityTO>> rows;
    // Carries the failure out of the lambda, so that the statement can be logged with its numbers
    // once `run` has returned.
    bool failed = false;
    run(Open::Plain, direct("SQLException in getSelectRecordsFromHistoryActivityHistoryTable"), [&](db::Db& db) {
        try {
            auto st = db.prepare(newestFirst ? kActivityPageNewest : kActivityPageOldest);
            st.bind(1, offset).bind(2, count);
            readAll(st, rows, [&](const db::Stmt& s) { return activityRow(s, logger, false); });
        } catch (const db::DbError&) {
            // The error is thrown on after it is noted: `run` must still see it to apply its own
            // failure handling.
            failed = true;
            throw;
        }
    });
    if (failed) logger->error("{}", pagingText("ActivityHistory", newestFirst, offset, count));
    return rows;
}

std::optional<ActivityTO> ActivityHistoryImpl::getlastSuccessfullEntryFromActivityHistoryTable() {
    return readOne("select * from ActivityHistory where currentactivity ='FINISHED' ORDER BY id DESC LIMIT 1", false,
                   direct("SQLException while getting last entry from activity table:"));
}

// Writes the counts and the activity name of the row with this id; batchID and timestamp stay as
// inserted. An id that matches no row changes nothing and is not an SQL error.
bool ActivityHistoryImpl::updateEventToActivityHistoryTable(const ActivityTO& a) {
    return run(Open::Plain, direct("SQLException while updating activity history Table:"), [&](db::Db& db) {
        auto st = db.prepare(
            "Update ActivityHistory set uploadcount=?,downloadcount=?,currentactivity=? "
            "where id=?;");
        st.bind(1, a.uploadCount).bind(2, a.downloadCount).bind(3, a.activityName).bind(4, a.activityID).run();
    });
}

// --- BackupActivityHistoryDAOImpl ---------------------------------------------

BackupActivityHistoryDAOImpl::BackupActivityHistoryDAOImpl(std::filesystem::path activityDbFile)
    : BaseDAO(std::move(activityDbFile), "BackupActivityHistoryDAOImpl") {}

namespace {

// Inserts a run's row; its id.
std::int64_t insertBackupRow(db::Db& db, const BackupActivityTO& a) {
    // Works on the caller's connection and opens no transaction, so
    // addScanningEventToBackupActivityHistoryTable can make it part of its own. restartid is not
    // among the columns: it is written later by the restart id updates.
    auto st = db.prepare(
        "INSERT INTO BackupActivityHistory "
        "(timestamp,status,batchStatus,batchID,failCode,totalUploadSize,uploadcount,"
        "fullbackup) "
        "Values(?,?,?,?,?,?,?,?);");
    st.bind(1, a.backupActivityTimeStamp).bind(2, a.backupActivityStatus).bind(3, a.batchStatus);
    st.bind(4, a.batchId).bind(5, a.failCode).bind(6, a.totalUploadSize).bind(7, a.backupUploadCount);
    st.bind(8, a.fullBackup).run();
    return db.lastInsertRowid();
}

}  // namespace

// Adds a run without a rotation. The id stays 0 unless the insert went through.
std::int64_t BackupActivityHistoryDAOImpl::addEventToBackupActivityHistoryTable(const BackupActivityTO& a) {
    std::int64_t id = 0;
    run(Open::Plain, direct("SQLException while inserting into Activity history Table"),
        [&](db::Db& db) { id = insertBackupRow(db, a); });
    return id;
}

namespace {

// The rotation the newest SCANNING row's run was about to make.
constexpr const char* kCreateScanRotation =
    "CREATE TABLE IF NOT EXISTS BackupScanRotation (activityId INTEGER PRIMARY KEY, rotation INTEGER NOT NULL)";

}  // namespace

// Adds the history row and records the rotation under the new row's id, both in one transaction,
// so a reader does not find the row without its rotation. The rotation can be read back with
// scanRotationOf.
std::int64_t BackupActivityHistoryDAOImpl::addScanningEventToBackupActivityHistoryTable(const BackupActivityTO& a,
                                                                                        std::int64_t rotation) {
    std::int64_t id = 0;
    run(Open::Plain, direct("SQLException while inserting into Activity history Table"), [&](db::Db& db) {
        db.exec(kCreateScanRotation);
        db::Txn txn(db);
        id = insertBackupRow(db, a);
        // Emptying the table first leaves one entry at most, that of the newest scan. If run 7
        // stored rotation 3 and run 8 then stores 4, scanRotationOf(8) gives 4 and
        // scanRotationOf(7) gives nothing.
        db.exec("DELETE FROM BackupScanRotation");
        db.prepare("INSERT INTO BackupScanRotation (activityId, rotation) VALUES (?, ?)")
            .bind(1, id)
            .bind(2, rotation)
            .run();
        txn.commit();
    });
    return id;
}

// Absent for a run that is not the newest scan, as its entry was replaced by the later one.
std::optional<std::int64_t> BackupActivityHistoryDAOImpl::scanRotationOf(std::int64_t activityId) {
    std::optional<std::int64_t> rotation;
    run(Open::Plain, direct("SQLException while reading the scan rotation"), [&](db::Db& db) {
        // The table is created before the select, because preparing a statement on a missing table
        // fails; in a database that has not seen a scan yet the answer is then simply absent. The
        // other side table readers do the same.
        db.exec(kCreateScanRotation);
        auto st = db.prepare("SELECT rotation FROM BackupScanRotation WHERE activityId = ?");
        st.bind(1, activityId);
        if (st.step()) rotation = st.getInt64(0);
    });
    return rotation;
}

namespace {

// The crawl time is text because crawlTimeOf returns it in place of the history row's own time
// text.
constexpr const char* kCreateCrawlTime =
    "CREATE TABLE IF NOT EXISTS BackupCrawlTime (activityId INTEGER PRIMARY KEY, crawlTime TEXT NOT NULL)";

}  // namespace

// Storing a second time for the same run replaces the first, since activityId is the primary key.
// Whether a history row with that id exists is not checked here; cleaning removes entries that
// have none.
bool BackupActivityHistoryDAOImpl::storeCrawlTimeOf(std::int64_t activityId, const std::string& crawlTime) {
    return run(Open::Plain, direct("SQLException while storing the crawl time"), [&](db::Db& db) {
        db.exec(kCreateCrawlTime);
        db.prepare("INSERT OR REPLACE INTO BackupCrawlTime (activityId, crawlTime) VALUES (?, ?)")
            .bind(1, activityId)
            .bind(2, crawlTime)
            .run();
    });
}

// Gives the stored crawl time of the run, or else the row's own timestamp, so runs without an
// entry still yield a time. A failed read ends in the same fallback.
Text BackupActivityHistoryDAOImpl::crawlTimeOf(const BackupActivityTO& row) {
    Text time;
    run(Open::Plain, direct("SQLException while reading the crawl time"), [&](db::Db& db) {
        db.exec(kCreateCrawlTime);
        auto st = db.prepare("SELECT crawlTime FROM BackupCrawlTime WHERE activityId = ?");
        st.bind(1, row.backupActivityID);
        if (st.step()) time = st.getString(0);
    });
    return time ? time : row.backupActivityTimeStamp;
}

namespace {

// Keyed by path and not by run, so each folder has one entry, and cleaning the history does not
// touch it.
constexpr const char* kCreateFolderCrawlTime =
    "CREATE TABLE IF NOT EXISTS BackupFolderCrawlTime (folderPath TEXT PRIMARY KEY, crawlTime INTEGER NOT NULL)";

}  // namespace

// Gives all the folders the same crawl time in one transaction: either the whole list is updated
// or none of it, and SQLite commits once instead of once per folder. A folder listed twice is
// written twice with the same value, and an empty list changes nothing.
bool BackupActivityHistoryDAOImpl::storeFolderCrawlTimes(const std::vector<std::string>& folders,
                                                         std::int64_t crawlTime) {
    return run(Open::Plain, direct("SQLException while storing the folders' crawl time"), [&](db::Db& db) {
        db.exec(kCreateFolderCrawlTime);
        db::Txn txn(db);
        auto st = db.prepare("INSERT OR REPLACE INTO BackupFolderCrawlTime (folderPath, crawlTime) VALUES (?, ?)");
        for (const auto& folder : folders) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset. The
            // reset does not clear the old bindings, but both are set again in each round.
            st.reset();
            st.bind(1, folder).bind(2, crawlTime).run();
        }
        txn.commit();
    });
}

// An empty map can mean that no folder has been stored or that the read failed at the start. Keys
// are the path texts exactly as stored, so lookups need the same spelling.
std::map<std::string, std::int64_t> BackupActivityHistoryDAOImpl::folderCrawlTimes() {
    std::map<std::string, std::int64_t> times;
    run(Open::Plain, direct("SQLException while reading the folders' crawl time"), [&](db::Db& db) {
        db.exec(kCreateFolderCrawlTime);
        auto st = db.prepare("SELECT folderPath, crawlTime FROM BackupFolderCrawlTime");
        while (st.step()) times[st.getString(0)] = st.getInt64(1);
    });
    return times;
}

namespace {

// Ties a run to its container and to the rotation of its crawl. newestRowOfCrawlRotation joins on
// this table, so a run without an entry here cannot be found by rotation.
constexpr const char* kCreateRunOwner =
    "CREATE TABLE IF NOT EXISTS BackupRunOwner (activityId INTEGER PRIMARY KEY, container TEXT NOT NULL, "
    "crawlOf INTEGER NOT NULL, rotation INTEGER NOT NULL)";

}  // namespace

// Replaces the whole entry if the run already has one, so `owner` must be complete: fields left at
// their defaults overwrite what was stored.
bool BackupActivityHistoryDAOImpl::storeRunOwner(std::int64_t activityId, const RunOwner& owner) {
    return run(Open::Plain, direct("SQLException while storing the run's container"), [&](db::Db& db) {
        db.exec(kCreateRunOwner);
        db.prepare(
              "INSERT OR REPLACE INTO BackupRunOwner (activityId, container, crawlOf, rotation) VALUES (?, ?, ?, ?)")
            .bind(1, activityId)
            .bind(2, owner.container)
            .bind(3, owner.crawlOf)
            .bind(4, owner.rotation)
            .run();
    });
}

std::optional<BackupActivityHistoryDAOImpl::RunOwner> BackupActivityHistoryDAOImpl::runOwnerOf(
    std::int64_t activityId) {
    std::optional<RunOwner> owner;
    run(Open::Plain, direct("SQLException while reading the run's container"), [&](db::Db& db) {
        db.exec(kCreateRunOwner);
        auto st = db.prepare("SELECT container, crawlOf, rotation FROM BackupRunOwner WHERE activityId = ?");
        st.bind(1, activityId);
        // Columns are read by position, and RunOwner is filled in its field order: container,
        // crawlOf, rotation. A change to the select list or to the struct has to be made in both.
        if (st.step()) owner = RunOwner{st.getString(0), st.getInt64(1), st.getInt64(2)};
    });
    return owner;
}

// Adds the restartid column that Fields::Full reads. It can be called again on a table that has
// it.
bool BackupActivityHistoryDAOImpl::alterTable() {
    return run(Open::ForCreating, "SQL Exeception in CREATE_ACTIVITY_TABLE", [&](db::Db& db) {
        try {
            db.exec("ALTER table BackupActivityHistory ADD COLUMN restartid INTEGER;");
        } catch (const db::DbError& e) {
            // SQLite has no IF NOT EXISTS for a column and reports a duplicate as an error. It is
            // logged and goes no further, so a repeated call does not count as a failure of `run`.
            logger->info("SQL Exeception in CREATE_ACTIVITY_TABLE{}", e.what());
        }
    });
}

// Trims the backup history as the activity history is trimmed, then removes side table entries
// whose row is gone. That order matters: before the trim the entries of the doomed rows would
// still have a match and stay.
bool BackupActivityHistoryDAOImpl::cleanBackupActivityHistoryTable() {
    auto last = getlastSuccessfullEntryFromBackupActivityHistoryTable();
    // The text is taken as stored, without conversion. Unlike the activity table, no finished run
    // means an absent text here, so no row is trimmed until a run has finished; the side tables
    // are still swept.
    Text keep = last ? last->backupActivityTimeStamp : std::nullopt;
    run(Open::Plain, "SQLException while select from activity table", [&](db::Db& db) {
        trimRunTable(db, "select count(*) AS recordCount from BackupActivityHistory",
                     "delete from BackupActivityHistory where timestamp not in (select timestamp from "
                     "BackupActivityHistory ORDER BY timestamp DESC LIMIT ?) and timestamp !=?;",
                     keep, logger, "Current number of records is :", "Cleaning Table");
        // The crawl times of the rows trimmed go with them.
        db.exec(kCreateCrawlTime);
        db.exec("DELETE FROM BackupCrawlTime WHERE activityId NOT IN (SELECT id FROM BackupActivityHistory)");
        // Created first for the same reason as above: a delete on a missing table would be an
        // error. BackupScanRotation needs no sweep, as it holds one entry at most.
        db.exec(kCreateRunOwner);
        db.exec("DELETE FROM BackupRunOwner WHERE activityId NOT IN (SELECT id FROM BackupActivityHistory)");
    });
    return false;
}

bool BackupActivityHistoryDAOImpl::createBackupActivityHistoryDB() {
    return run(Open::ForCreating, direct("sqlExeception during creation of Activity History DB:"),
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_BACKUP_ACTIVITY_TABLE_QUERY); });
}

// Only the history table goes. The side tables keep their entries until a later cleaning finds no
// matching row for them.
bool BackupActivityHistoryDAOImpl::dropBackupActivityHistoryTable() {
    return run(Open::Plain, direct("SQLException while dropping activity Table:"),
               [](db::Db& db) { db.exec("drop table BackupActivityHistory"); });
}

namespace {

// Maps a row in up to three steps: the summary fields are always read, `status` adds the batch
// fields and fail code, `full` adds restartid and fullbackup. Fields not asked for keep their
// defaults, so a summary record must not be passed to updateEventToBackupActivityHistoryTable,
// which would write those defaults over the stored batch fields.
BackupActivityTO backupActivityRow(const db::Stmt& st, bool status, bool full) {
    BackupActivityTO a;
    a.backupActivityStatus = st.getText(st.column("status"));
    a.backupActivityTimeStamp = st.getText(st.column("timestamp"));
    a.backupUploadCount = st.getText(st.column("uploadcount"));
    a.backupActivityID = st.getInt64(st.column("id"));
    if (status) {
        a.batchStatus = st.getText(st.column("batchStatus"));
        a.batchId = st.getText(st.column("batchID"));
        a.failCode = static_cast<std::int32_t>(st.getInt64(st.column("failCode")));
        a.totalUploadSize = st.getInt64(st.column("totalUploadSize"));
    }
    if (full) {
        a.restartID = st.getInt64(st.column("restartid"));
        a.fullBackup = st.getText(st.column("fullbackup"));
    }
    return a;
}

}  // namespace

// Returns summary records in no stated order.
std::optional<std::vector<BackupActivityTO>> BackupActivityHistoryDAOImpl::getAllHistoryBackupActivityHistoryTable() {
    return queryList<BackupActivityTO>("select * from BackupActivityHistory",
                                       direct("SQLException while get All History Activity History Table"),
                                       [](const db::Stmt& s) { return backupActivityRow(s, false, false); });
}

std::optional<BackupActivityTO> BackupActivityHistoryDAOImpl::readOne(const char* sql, Fields fields, Failure failure) {
    std::optional<BackupActivityTO> row;
    run(Open::Plain, failure, [&](db::Db& db) {
        auto st = db.prepare(sql);
        // Translates the choice of fields: Summary gives false and false, WithoutRestart true and
        // false, Full true and true.
        if (st.step()) row = backupActivityRow(st, fields != Fields::Summary, fields == Fields::Full);
    });
    return row;
}

// The newest run that has got past scanning. `is not` is used because in SQLite it treats NULL as
// an ordinary different value, so a row without a status still counts; with `!=` it would drop
// out.
std::optional<BackupActivityTO> BackupActivityHistoryDAOImpl::getCurrentStatusFromBackupActivityHistoryTable() {
    return readOne(
        "select * from BackupActivityHistory where status is not 'SCANNING'  ORDER BY id DESC "
        "LIMIT 1",
        Fields::Full, direct("SQLException while beting status from activity Table"));
}

// Goes by batchStatus, not by status, so the run of that batch need not have finished.
std::optional<BackupActivityTO> BackupActivityHistoryDAOImpl::getLastCompletedBatchFromBackupActivityHistoryTable() {
    return readOne("select * from BackupActivityHistory where batchStatus = 'COMPLETED' ORDER BY id DESC LIMIT 1",
                   Fields::Full, direct("SQLException while getting the last completed batch from activity table:"));
}

// Also skips runs in progress. With rows 5 FINISHED, 6 INPROGRESS and 7 SCANNING this returns 5,
// getCurrentStatusFromBackupActivityHistoryTable returns 6 and
// getScanStatusFromBackupActivityHistoryTable returns 7.
std::optional<BackupActivityTO> BackupActivityHistoryDAOImpl::newestEndedRow() {
    return readOne(
        "select * from BackupActivityHistory where status is not 'SCANNING' and status is not 'INPROGRESS' "
        "ORDER BY id DESC LIMIT 1",
        Fields::Full, direct("SQLException while getting the newest ended run from activity table:"));
}

// The newest row with no filter on status, so a scan under way is seen. The record comes without
// restartID and fullBackup.
std::optional<BackupActivityTO> BackupActivityHistoryDAOImpl::getScanStatusFromBackupActivityHistoryTable() {
    return readOne("select * from BackupActivityHistory ORDER BY id DESC LIMIT 1", Fields::WithoutRestart,
                   direct("SQLException while selecting from activity Table"));
}

// Several runs can share one rotation; the one with the highest id wins.
std::optional<BackupActivityTO> BackupActivityHistoryDAOImpl::newestRowOfCrawlRotation(std::int64_t rotation) {
    std::optional<BackupActivityTO> row;
    run(Open::Plain, direct("SQLException while reading the run of a crawl"), [&](db::Db& db) {
        db.exec(kCreateRunOwner);
        // Only `a.*` is selected, so the lookups by name in backupActivityRow meet the history
        // columns alone and not those of the owner table.
        auto st = db.prepare(
            "select a.* from BackupActivityHistory a JOIN BackupRunOwner o ON o.activityId = a.id "
            "where o.rotation = ? ORDER BY a.id DESC LIMIT 1");
        st.bind(1, rotation);
        if (st.step()) row = backupActivityRow(st, true, true);
    });
    return row;
}

// NULL, the empty text and "-1" all count as no batch, so runs that carry one of these are passed
// over in favour of an older one with a real id.
std::optional<BackupActivityTO> BackupActivityHistoryDAOImpl::newestRowWithABatch() {
    return readOne(
        "select * from BackupActivityHistory where batchID is not null and batchID != '' and batchID != '-1' "
        "ORDER BY id DESC LIMIT 1",
        Fields::Full, direct("SQLException while reading the last run with a batch"));
}

// The backup counterpart of the activity paging: summary records only, and the same two-step
// handling of an error, noted inside the lambda and logged with its numbers afterwards.
std::optional<std::vector<BackupActivityTO>>
BackupActivityHistoryDAOImpl::getSelectRecordsFromBackupHistoryActivityHistoryTable(bool newestFirst,
                                                                                    std::int64_t offset,
                                                                                    std::int64_t count) {
    std::optional<std::vector<BackupActivityTO>> rows;
    bool failed = false;
    run(Open::Plain, direct("SQLException while getSelectRecordsFromHistoryActivityHistoryTable"), [&](db::Db& db) {
        try {
            auto st = db.prepare(newestFirst ? kBackupPageNewest : kBackupPageOldest);
            st.bind(1, offset).bind(2, count);
            readAll(st, rows, [](const db::Stmt& s) { return backupActivityRow(s, false, false); });
        } catch (const db::DbError&) {
            failed = true;
            throw;
        }
    });
    if (failed) logger->error("{}", pagingText("BackupActivityHistory", newestFirst, offset, count));
    return rows;
}

// The summary is enough for cleanBackupActivityHistoryTable, which takes just the time text from
// it.
std::optional<BackupActivityTO> BackupActivityHistoryDAOImpl::getlastSuccessfullEntryFromBackupActivityHistoryTable() {
    return readOne("select * from BackupActivityHistory where status ='FINISHED' ORDER BY id DESC LIMIT 1",
                   Fields::Summary, direct("SQLException while getting last entry from activity table:"));
}

// Writes five columns at once from the record, so each must hold its current value, even those the
// caller does not mean to change. Timestamp, failCode, restartid and fullbackup are left alone;
// the last is set only at the insert.
bool BackupActivityHistoryDAOImpl::updateEventToBackupActivityHistoryTable(const BackupActivityTO& a) {
    return run(Open::Plain, direct("SQLException while updating activity Table:"), [&](db::Db& db) {
        auto st = db.prepare(
            "Update BackupActivityHistory set "
            "uploadcount=?,status=?,batchStatus=?,batchID=?,totalUploadSize=? "
            "where id=?;");
        st.bind(1, a.backupUploadCount).bind(2, a.backupActivityStatus).bind(3, a.batchStatus);
        st.bind(4, a.batchId).bind(5, a.totalUploadSize).bind(6, a.backupActivityID).run();
    });
}

// Touches failCode alone, so only that field and the id of the record need to be set.
bool BackupActivityHistoryDAOImpl::updateFailCodeToBackupActivityHistoryTable(const BackupActivityTO& a) {
    return run(Open::Plain, direct("SQLException while updating activity Table:"), [&](db::Db& db) {
        db.prepare("Update BackupActivityHistory set failCode=?  where id=?;")
            .bind(1, a.failCode)
            .bind(2, a.backupActivityID)
            .run();
    });
}

// Touches restartid alone, from the record's restartID and id.
bool BackupActivityHistoryDAOImpl::updateRestartIdINBackupActivityHistoryTable(const BackupActivityTO& a) {
    return run(Open::Plain, direct("SQLException while updating activity Table:"), [&](db::Db& db) {
        db.prepare("Update BackupActivityHistory set restartid=? where id=?;")
            .bind(1, a.restartID)
            .bind(2, a.backupActivityID)
            .run();
    });
}

// Makes the same change as updateRestartIdINBackupActivityHistoryTable, but takes the two ids
// directly and goes through runOnKeptConnection. The two statements should be kept alike.
bool BackupActivityHistoryDAOImpl::storeRestartIdOnKeptConnection(std::int64_t activityId, std::int64_t restartId) {
    return runOnKeptConnection(direct("SQLException while updating activity Table:"), [&](db::Db& db) {
        db.prepare("Update BackupActivityHistory set restartid=? where id=?;")
            .bind(1, restartId)
            .bind(2, activityId)
            .run();
    });
}

// --- RestoreActivityHistoryDAOImpl --------------------------------------------

RestoreActivityHistoryDAOImpl::RestoreActivityHistoryDAOImpl(std::filesystem::path activityDbFile)
    : BaseDAO(std::move(activityDbFile), "RestoreActivityHistoryDAOImpl") {}

// Unlike the other two add methods this returns no row id: restore rows are addressed by their
// batch id afterwards.
bool RestoreActivityHistoryDAOImpl::addEventToRestoreActivity(const RestoreActivityTO& a) {
    return run(Open::Plain, direct("SQLException while inserting into Restore Activity Table"), [&](db::Db& db) {
        auto st = db.prepare(
            "INSERT INTO RestoreActivityHistory (restoreBatchStatus,restoreBatchID) "
            "Values(?,?);");
        st.bind(1, a.restoreBatchStatus).bind(2, a.restoreBatchId).run();
    });
}

bool RestoreActivityHistoryDAOImpl::createRestoreActivityHistoryDB() {
    return run(Open::ForCreating, direct("sqlExeception in CREATE__RESTORE_ACTIVITY_TABLE"),
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_RESTORE_ACTIVITY_TABLE_QUERY); });
}

// Absent when the table is empty and also when the read fails.
std::optional<RestoreActivityTO> RestoreActivityHistoryDAOImpl::getCurrentStatusFromRestoreActivityHistoryTable() {
    std::optional<RestoreActivityTO> row;
    run(Open::Plain, direct("SQLException while selecting from restore activity Table"), [&](db::Db& db) {
        // The row added last: the table has no time column, and batch ids
        // compared as text put "batch-9" after "batch-10". A new row's rowid
        // is above every row present (the table has no AUTOINCREMENT and
        // keeps its order through VACUUM).
        auto st = db.prepare("select * from RestoreActivityHistory order by rowid DESC LIMIT 1");
        if (st.step()) {
            RestoreActivityTO r;
            r.restoreBatchStatus = st.getText(st.column("restoreBatchStatus"));
            r.restoreBatchId = st.getText(st.column("restoreBatchID"));
            row = r;
        }
    });
    return row;
}

// The batch id is the key, and it is not checked for being unique: if several rows carry it, all
// of them get the new status. An unknown batch id changes nothing and adds no row.
bool RestoreActivityHistoryDAOImpl::updateEventToRestoreActivityHistoryTable(const RestoreActivityTO& a) {
    return run(Open::Plain, direct("SQLException while updating restore activity Table"), [&](db::Db& db) {
        auto st = db.prepare("Update RestoreActivityHistory set restoreBatchStatus=? where restoreBatchID=?;");
        st.bind(1, a.restoreBatchStatus).bind(2, a.restoreBatchId).run();
    });
}

}  // namespace quillon
