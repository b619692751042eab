/*
 * Keeps the register of snapshot names and creates or drops the snapshot tables, each of which
 * lives in a database file of its own. Creating one opens the new file, attaches the activity and
 * register databases and writes to all three in one transaction. The name lookups and the removal
 * from the register work on this object's own history file instead. So that file has to be the
 * ImageTableHistory file under baseURL, or names registered by a creation would not be found by
 * the lookups.
 */
#include "db/ImageTableHistoryDAO.h"

#include <algorithm>
#include <charconv>

#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseFiles.h"
#include "db/SyncRows.h"
#include "model/StringLiterals.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

// Each name serves both as a file name under baseURL and as the schema name of the attached
// database. The SQL below spells the schema names out, so a change here has to be made there as
// well.
constexpr const char* kActivity = "ActivityTable";
constexpr const char* kHistory = "ImageTableHistory";

}  // namespace

ImageTableHistoryImpl::ImageTableHistoryImpl(std::filesystem::path historyDbFile, std::string tableTimeStamp_,
                                             std::filesystem::path baseURL_)
    : BaseDAO(std::move(historyDbFile), "ImageTableHistoryImpl"),
      tableTimeStamp(std::move(tableTimeStamp_)),
      baseURL(std::move(baseURL_)) {}

void ImageTableHistoryImpl::attachImageTableDataInCurrentTable(db::Db& db, const std::string& databaseName) {
    attachExisting(db, baseURL / databaseName, databaseName);
}

void ImageTableHistoryImpl::detachImageTableDataInCurrentTable(db::Db& db, const std::string& databaseName) {
    detach(db, databaseName);
}

// Success is judged by `created`, which is set only after the commit, and not by what runAt
// returns. An invalid name ends the call before any file is touched.
std::optional<CrawlDbTo> ImageTableHistoryImpl::createImageTable(const ActivityTO& activity) {
    std::string name = QuillonSQLConstants::IMAGE_TABLE_PREFIX + tableTimeStamp;
    if (!QuillonSQLConstants::isImageTableName(name)) {
        logger->error("SQLException while creating Image Table: not a snapshot name: {}", name);
        return std::nullopt;
    }
    std::filesystem::path file = baseURL / name;
    std::error_code ec;
    // Asked before the open, which may create the file; afterwards a new file could not be told
    // from an old one.
    bool existed = std::filesystem::exists(file, ec);

    std::optional<CrawlDbTo> created;
    runAt(file, OpenAt::ForCreating, "SQLException while creating Image Table", [&](db::Db& db) {
        attachImageTableDataInCurrentTable(db, kActivity);
        attachImageTableDataInCurrentTable(db, kHistory);
        {
            // The inner block ends the transaction before the detach calls, because SQLite refuses
            // to detach a database that an open transaction is using.
            db::Txn txn(db);
            db.exec(QuillonSQLConstants::createImageTable(tableTimeStamp));
            db.prepare(
                  "INSERT INTO ActivityTable.ActivityHistory "
                  "(timestamp,currentactivity,uploadcount,batchID,"
                  "downloadcount) Values(?,?,?,?,?);")
                .bind(1, millisText(activity.activityTimeStamp))
                .bind(2, activity.activityName)
                .bind(3, activity.uploadCount)
                .bind(4, activity.batchId)
                .bind(5, activity.downloadCount)
                .run();
            // Must be read before the next insert, which would replace it with the row id of the
            // register entry.
            std::int64_t id = db.lastInsertRowid();
            db.prepare("insert into ImageTableHistory.ImageTableHistory values(?);").bind(1, name).run();
            txn.commit();
            created = CrawlDbTo{id, name};
        }
        detachImageTableDataInCurrentTable(db, kActivity);
        detachImageTableDataInCurrentTable(db, kHistory);
    });
    logger->debug("The Created table name is:{}", name);
    // A failed creation removes only a file this call brought into being; one that was there
    // before is kept.
    if (!created && !existed) removeDatabaseFile(file);
    return created;
}

bool ImageTableHistoryImpl::createImageTableHistory() {
    return run(Open::ForCreating, "SQLException while Creating new Image Table History",
               [](db::Db& db) { db.exec(CREATE_IMAGE_TABLE_HISTORY_SQLQUERY); });
}

// The result tells only whether the register removal ran; a failed drop does not change it.
bool ImageTableHistoryImpl::deleteImageTable(const Text& name, const ActivityTO& activity) {
    if (name && !QuillonSQLConstants::isImageTableName(*name)) {
        logger->error("SQLException while deleting Image Table: not a snapshot name: {}", *name);
        return false;
    }
    if (name) {
        // A missing file is not created: the open fails and the name still
        // leaves the register.
        runAt(baseURL / *name, OpenAt::ExistingOnly, "SQLException while deleting Image Table", [&](db::Db& db) {
            attachImageTableDataInCurrentTable(db, kActivity);
            {
                db::Txn txn(db);
                // A table name cannot be bound as a parameter, so it is joined into the statement;
                // the name check above is what makes this acceptable.
                db.exec("Drop Table " + *name);
                db.prepare(
                      "Update ActivityTable.ActivityHistory set "
                      "uploadcount=?,downloadcount=?,currentactivity=? "
                      "where id=?;")
                    .bind(1, activity.uploadCount)
                    .bind(2, activity.downloadCount)
                    .bind(3, activity.activityName)
                    .bind(4, activity.activityID)
                    .run();
                txn.commit();
            }
            detachImageTableDataInCurrentTable(db, kActivity);
        });
    }
    return removeFromImageTableHistory(name);
}

bool ImageTableHistoryImpl::removeFromImageTableHistory(const Text& name) {
    return run(Open::Plain, "SQLException while removing From Image Table History",
               [&](db::Db& db) { db.prepare("delete from ImageTableHistory where name=?;").bind(1, name).run(); });
}

// `row` counts from zero, so row + 1 steps are needed. With row 1 and a single registered snapshot
// the second step finds nothing and the result is empty, as it is when the query fails.
Text ImageTableHistoryImpl::nameQuery(const char* sql, int row, const char* failure) {
    Text name;
    run(Open::Plain, failure, [&](db::Db& db) {
        auto st = db.prepare(sql);
        for (int i = 0; i <= row; ++i) {
            if (!st.step()) return;
        }
        name = st.getText(0);
    });
    return name;
}

// Names are compared as text, so the newest comes first only while the stamps have equally many
// digits: ImageTable999 would sort above ImageTable1000.
Text ImageTableHistoryImpl::getCurrentImageTableName() {
    return nameQuery(
        "select name from ImageTableHistory where name like 'ImageTable%' order by name DESC LIMIT "
        "1",
        0, "SQLException while geting Current Image Table Name");
}

Text ImageTableHistoryImpl::getPreviousImageTableName() {
    return nameQuery(
        "select name from ImageTableHistory where name like 'ImageTable%' order by name DESC LIMIT "
        "2",
        1, "SQLException while geting Previous Image Table Name");
}

Text ImageTableHistoryImpl::getOldestImageTableName() {
    return nameQuery(
        "select name from ImageTableHistory where name like 'ImageTable%' order by name ASC LIMIT "
        "1",
        0, "SQLException while geting Oldest Image Table Name");
}

// Keeps a new name sorting after the newest registered one even when the clock was set back: with
// the clock at 5000 and ImageTable7000 registered, the result is 7001. Nothing is reserved here,
// so a second call before the snapshot is registered can return the same stamp.
std::int64_t ImageTableHistoryImpl::nextSnapshotStamp() {
    std::int64_t now = platform::current().clock().nowMillis();
    Text newest = getCurrentImageTableName();
    if (!newest) return now;
    std::string_view digits =
        std::string_view(*newest).substr(std::string_view(QuillonSQLConstants::IMAGE_TABLE_PREFIX).size());
    std::int64_t stamp = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
    // The whole rest of the name must be a number that fits; with an empty rest, trailing
    // characters or an overflow the clock alone decides.
    if (ec != std::errc() || end != digits.data() + digits.size()) return now;
    return std::max(now, stamp + 1);
}

}  // namespace quillon
