/*
 * Stores the backup image (BKIT) and the two file lists of a crawl (CRAWLTABLE_ and
 * BKUP_STAT_CRAWL). For the image, bindBkit writes a row and backupImageRow reads it back, so both
 * must agree on how values are turned into text. The crawl half turns paths into name and absolute
 * path with describeLocalFile, unless the caller has already done so, and reads them back as a
 * whole list or page by page. Methods that touch the database run their SQL inside run or
 * queryList of BaseDAO, and lists are written through writeRows with one prepared statement.
 */
#include "db/BackUpImageDAO.h"

#include <string>

#include "db/QuillonSQLConstants.h"
#include "model/StringLiterals.h"

namespace quillon {

namespace {

// The column order here is the bind order in bindBkit; change both together. The single insert and
// the list insert share the statement.
constexpr const char* kInsertBkit =
    "INSERT INTO BKIT "
    "(filename,filepath,bkupfilestatus,gatewayIP,checksum,metadata,modifiedtimestamp,folder) "
    "Values(?,?,?,?,?,?,?,?);";

// The modification time goes in as decimal text and the folder flag as the text from boolText.
// backupImageRow undoes this with parseDecimalOrZero and isTrueText, so a new format has to be
// changed on both sides.
void bindBkit(db::Stmt& st, const BackupTO& f) {
    st.bind(1, f.fileName).bind(2, f.abstractFilePath).bind(3, f.bkupStatus).bind(4, f.gatewayIP);
    st.bind(5, f.md5checksum).bind(6, f.metaData).bind(7, std::to_string(f.lastModifiedTimestamp));
    st.bind(8, boolText(f.isFolder));
}

}  // namespace

// Looks columns up by name, since the queries use "select *" and alterTable appends bkupfilestatus
// and gatewayIP at the end of an older table.
BackupTO backupImageRow(const db::Stmt& st, const logging::Logger& log, bool withClientData) {
    BackupTO f;
    f.fileName = st.getText(st.column("filename"));
    f.abstractFilePath = st.getText(st.column("filepath"));
    f.md5checksum = st.getText(st.column("checksum"));
    f.metaData = st.getText(st.column("metadata"));
    f.lastModifiedTimestamp = parseDecimalOrZero(st.getText(st.column("modifiedtimestamp")), log, "modifiedtimestamp");
    f.isFolder = isTrueText(st.getText(st.column("folder")));
    f.bkupStatus = st.getText(st.column("bkupfilestatus"));
    f.gatewayIP = st.getText(st.column("gatewayIP"));
    // The full path is put together only on request: with "/" as separator, filepath "/data/a" and
    // filename "x.txt" give "/data/a/x.txt". Otherwise clientData keeps its initial value.
    if (withClientData)
        f.clientData = orNull(f.abstractFilePath) + StringLiterals::FILE_SEPARATOR() + orNull(f.fileName);
    return f;
}

// --- BackUpImageDAOImpl -------------------------------------------------------

BackUpImageDAOImpl::BackUpImageDAOImpl(std::filesystem::path backupDbFile)
    : BaseDAO(std::move(backupDbFile), "BackUpImageDAOImpl") {}

bool BackUpImageDAOImpl::alterTable() {
    // The second ALTER runs only when the first one succeeded.
    return run(Open::ForCreating, "sqlExeception in CREATE_ACTIVITY_TABLE", [](db::Db& db) {
        // Neither new column has a default, so rows that were there before hold NULL in both.
        // readAllEntriesFromBackupImageTable keeps such rows through its NULL test.
        db.exec("ALTER table BKIT ADD COLUMN bkupfilestatus TEXT;");
        db.exec("ALTER table BKIT ADD COLUMN gatewayIP TEXT;");
    });
}

void BackUpImageDAOImpl::createTable() {
    run(Open::ForCreating, "SQLException while creating backup image table",
        [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_BACKUP_IMAGE_TABLE_QUERY); });
}

bool BackUpImageDAOImpl::deleteEntireTable() {
    return run(Open::Plain,
               "SQLException while deleting backup image table:", [](db::Db& db) { db.exec("delete from BKIT"); });
}

bool BackUpImageDAOImpl::insertFileToBackupImageTable(const BackupTO& file) {
    return run(Open::Plain, "SQLException while inserting into backup image table:", [&](db::Db& db) {
        auto st = db.prepare(kInsertBkit);
        bindBkit(st, file);
        st.run();
    });
}

bool BackUpImageDAOImpl::insertListIntoTable(const std::vector<BackupTO>& files) {
    return run(Open::Plain, "SQLException while inserting into backup image table", [&](db::Db& db) {
        auto st = db.prepare(kInsertBkit);
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const BackupTO& f) {
            bindBkit(s, f);
            return true;
        });
    });
}

// Matches on name and directory together, because the same file name can occur in many
// directories. A row with NULL in either column is never matched by "=".
bool BackUpImageDAOImpl::removeListFromTable(const std::vector<BackupTO>& files) {
    return run(Open::Plain, "SQLException while removeListFromTable", [&](db::Db& db) {
        auto st = db.prepare("delete from BKIT where filename=? And filepath=?;");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const BackupTO& f) {
            s.bind(1, f.fileName).bind(2, f.abstractFilePath);
            return true;
        });
    });
}

// Changes status and gateway only. An update that finds no row is no error in SQL, so a file
// absent from BKIT is not added here.
bool BackUpImageDAOImpl::updateEventToBackupImageTable(const BackupTO& file) {
    return run(Open::Plain, "SQLException while updating activity Table:", [&](db::Db& db) {
        db.prepare("Update BKIT set bkupfilestatus=?,gatewayIP=? where filename=?;")
            .bind(1, file.bkupStatus)
            .bind(2, file.gatewayIP)
            .bind(3, file.fileName)
            .run();
    });
}

std::optional<std::vector<BackupTO>> BackUpImageDAOImpl::read(const char* sql, bool withClientData, Failure failure) {
    return queryList<BackupTO>(sql, failure,
                               [&](const db::Stmt& s) { return backupImageRow(s, logger, withClientData); });
}

std::optional<std::vector<BackupTO>> BackUpImageDAOImpl::readAllEntriesFromBackupImageTable() {
    // A NULL status makes "not like" yield NULL, which would drop the row, hence the second
    // condition. The pattern excludes any status containing the word: "STARTED" and "RESTARTED"
    // are left out, NULL is kept.
    return read("select * from BKIT where bkupfilestatus not like '%STARTED%' OR bkupfilestatus is NULL", true,
                "SQLException while readAllEntriesFromTable");
}

// Takes exactly the status "STARTED", without the wildcards used above, and leaves clientData
// unfilled.
std::optional<std::vector<BackupTO>> BackUpImageDAOImpl::searchFilename() {
    return read("select * from BKIT where bkupfilestatus = 'STARTED';", false, "SQLException while get file ");
}

// --- BackupCrawlDAOImpl -------------------------------------------------------

BackupCrawlDAOImpl::BackupCrawlDAOImpl(std::filesystem::path backupCrawlDbFile)
    : BaseDAO(std::move(backupCrawlDbFile), "BackupCrawlDAOImpl") {}

bool BackupCrawlDAOImpl::alterTable() {
    return run(Open::ForCreating, direct("Exeception in CREATE_ACTIVITY_TABLE"), [&](db::Db& db) {
        // Looking first lets this be called on a table of either shape. Rows older than the column
        // get NULL in IsFolder, and getCountOfTable does not count those.
        if (hasColumn(db, "CRAWLTABLE_", "IsFolder")) {
            logger->debug("CRAWLTABLE_ has its IsFolder column already");
            return;
        }
        db.exec("ALTER table CRAWLTABLE_ ADD COLUMN IsFolder TEXT;");
    });
}

bool BackupCrawlDAOImpl::createBackUpCrawlTable() {
    return run(Open::ForCreating, "SQLException while create backupCrawl table",
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_BACKUP_FOLDER_CRAWL_TABLE_QUERY); });
}

bool BackupCrawlDAOImpl::clearEntireTable() {
    return run(Open::Plain, "SQLException while delete", [](db::Db& db) { db.exec("delete from CRAWLTABLE_"); });
}

// Each path is described at the moment its row is bound. The folder flag is stored as text, the
// form in which getCountOfTable compares it.
bool BackupCrawlDAOImpl::insertListOfFileNamesIntoTable(const std::vector<std::filesystem::path>& files) {
    return run(Open::Plain, "SQLException while insert list of parent folders", [&](db::Db& db) {
        auto st = db.prepare("insert into CRAWLTABLE_(FileName,filepath,IsFolder) values(?,?,?);");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const std::filesystem::path& p) {
            LocalFile f = describeLocalFile(p);
            s.bind(1, f.name).bind(2, f.absolutePath).bind(3, boolText(f.isDirectory));
            return true;
        });
    });
}

// Deletes just the given rows, found by Id, so an empty list removes nothing; clearEntireTable is
// the one that empties the table.
bool BackupCrawlDAOImpl::clearTable(const std::vector<BackUpCrawlFileTO>& files) {
    return run(Open::Plain, "SQLException while delete", [&](db::Db& db) {
        auto st = db.prepare("delete from CRAWLTABLE_ where Id = ?;");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const BackUpCrawlFileTO& f) {
            s.bind(1, f.id);
            return true;
        });
    });
}

// Joins the ids with commas and no spaces, placing the comma before every id but the first: ids 4,
// 7 and 9 give "4,7,9", and an empty list gives an empty string.
std::string BackupCrawlDAOImpl::fetchIds(const std::vector<BackUpCrawlFileTO>& files) {
    std::string ids;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) ids += ",";
        ids += std::to_string(files[i].id);
    }
    return ids;
}

// Serves both crawl tables with the same row reader, so a change to crawlFileRow affects
// CRAWLTABLE_ and BKUP_STAT_CRAWL alike.
std::optional<std::vector<BackUpCrawlFileTO>> BackupCrawlDAOImpl::readList(const char* sql, Failure failure) {
    return queryList<BackUpCrawlFileTO>(sql, failure, crawlFileRow);
}

std::optional<std::vector<BackUpCrawlFileTO>> BackupCrawlDAOImpl::getCrawlBackUpFiles() {
    return readList("select * from CRAWLTABLE_", "SQLException while seelct from backup crawl tabel:");
}

// Counts files only: three files and two folders give 3. The count starts at 0 and the result of
// run is not passed on, so 0 can mean an empty table or a failed query.
std::int64_t BackupCrawlDAOImpl::getCountOfTable() {
    std::int64_t count = 0;
    run(Open::Plain, "SQLException while counting backup crawl table", [&](db::Db& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM CRAWLTABLE_ where IsFolder = 'false';");
        if (st.step()) count = st.getInt64(0);
    });
    return count;
}

bool BackupCrawlDAOImpl::createBackUpStatisticsCrawlTable() {
    return run(Open::ForCreating, "SQLException while create backupCrawl table",
               [](db::Db& db) { db.exec(QuillonSQLConstants::CREATE_BACKUP_STATISTICS_CRAWL_TABLE_QUERY); });
}

bool BackupCrawlDAOImpl::clearEntireBackupStatCrawlTable() {
    return run(Open::Plain, "SQLException while delete", [](db::Db& db) { db.exec("delete from BKUP_STAT_CRAWL"); });
}

// Unlike the insert into CRAWLTABLE_, this stores no folder flag, only name and absolute path.
bool BackupCrawlDAOImpl::insertListOfFileNamesIntoBackupStatCrawlTable(
    const std::vector<std::filesystem::path>& files) {
    return run(Open::Plain, "SQLException while insert list of files into backup crawl statistics folders",
               [&](db::Db& db) {
                   auto st = db.prepare("insert into BKUP_STAT_CRAWL(filename,filepath) values(?,?);");
                   writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const std::filesystem::path& p) {
                       LocalFile f = describeLocalFile(p);
                       s.bind(1, f.name).bind(2, f.absolutePath);
                       return true;
                   });
               });
}

std::optional<std::vector<BackUpCrawlFileTO>> BackupCrawlDAOImpl::getBackupStatCrawlBackUpFiles() {
    return readList("select * from BKUP_STAT_CRAWL", "SQLException while selct from backup crawl statistcs");
}

// The same insert for files that are already described, so describeLocalFile is not called again.
// The SQL repeats that of insertListOfFileNamesIntoBackupStatCrawlTable; keep the two in step.
bool BackupCrawlDAOImpl::insertBackupStatCrawlRows(const std::vector<LocalFile>& files) {
    return run(Open::Plain, "SQLException while insert list of files into backup crawl statistics folders",
               [&](db::Db& db) {
                   auto st = db.prepare("insert into BKUP_STAT_CRAWL(filename,filepath) values(?,?);");
                   writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const LocalFile& f) {
                       s.bind(1, f.name).bind(2, f.absolutePath);
                       return true;
                   });
               });
}

// Pages by key: the caller passes the id of the last row it got. With ids 1, 2, 5, 8 and a limit
// of 2, afterId 0 gives 1 and 2, afterId 2 gives 5 and 8, and afterId 8 matches nothing. Deleting
// rows already read does not shift later pages, as it would with an offset. The ordering by Id is
// what makes the last row a valid starting point.
std::optional<std::vector<BackUpCrawlFileTO>> BackupCrawlDAOImpl::getBackupStatCrawlPage(std::int64_t afterId,
                                                                                         std::size_t limit) {
    std::optional<std::vector<BackUpCrawlFileTO>> rows;
    run(Open::Plain, "SQLException while selct from backup crawl statistcs", [&](db::Db& db) {
        auto st = db.prepare("select Id, filename, filepath from BKUP_STAT_CRAWL where Id > ? order by Id limit ?");
        st.bind(1, afterId).bind(2, static_cast<std::int64_t>(limit));
        readAll(st, rows, [](const db::Stmt& s) {
            // Read by position, which is sound because the query names its columns; the indexes 0,
            // 1 and 2 must follow that list. Only id, name and path are filled.
            BackUpCrawlFileTO f;
            f.id = static_cast<std::int32_t>(s.getInt64(0));
            f.fileName = s.getText(1);
            f.completePath = s.getText(2);
            return f;
        });
    });
    return rows;
}

}  // namespace quillon
