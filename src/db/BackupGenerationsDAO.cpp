#include "db/BackupGenerationsDAO.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "db/PathRange.h"
#include "db/QuillonSQLConstants.h"
#include "model/StringLiterals.h"

namespace quillon {

namespace {

using Q = QuillonSQLConstants;

constexpr const char* kInsertCrawl =
    "insert into NewBkupCrawl "
    "(filename,filepath,bkupfilestatus,gatewayIP,checksum,size,modifiedtimestamp,folder) "
    "Values(?,?,?,?,?,?,?,?);";
constexpr const char* kInsertOrIgnoreCrawl =
    "INSERT OR IGNORE INTO NewBkupCrawl "
    "(filename,filepath,bkupfilestatus,gatewayIP,checksum,size,modifiedtimestamp,"
    "folder) Values(?,?,?,?,?,?,?,?);";

void bindCrawl(db::Stmt& st, const BackupTO& f) {
    st.bind(1, f.fileName).bind(2, f.abstractFilePath).bind(3, f.bkupStatus).bind(4, f.gatewayIP);
    st.bind(5, f.md5checksum).bind(6, std::to_string(f.fileSize)).bind(7, std::to_string(f.lastModifiedTimestamp));
    st.bind(8, boolText(f.isFolder));
}

// The columns of a crawl-generation row, looked up once per query.
struct CrawlColumns {
    explicit CrawlColumns(const db::Stmt& st)
        : filename(st.column("filename")),
          filepath(st.column("filepath")),
          status(st.column("bkupfilestatus")),
          gateway(st.column("gatewayIP")),
          checksum(st.column("checksum")),
          size(st.column("size")),
          time(st.column("modifiedtimestamp")),
          folder(st.column("folder")) {}
    int filename, filepath, status, gateway, checksum, size, time, folder;
};

// `full` adds the full path (clientData) and the size.
BackupTO crawlRow(const db::Stmt& st, const CrawlColumns& c, const logging::Logger& log, bool full) {
    BackupTO f;
    f.fileName = st.getText(c.filename);
    f.abstractFilePath = st.getText(c.filepath);
    f.md5checksum = st.getText(c.checksum);
    f.lastModifiedTimestamp = parseDecimalOrZero(st.getText(c.time), log, "modifiedtimestamp");
    f.isFolder = isTrueText(st.getText(c.folder));
    f.bkupStatus = st.getText(c.status);
    f.gatewayIP = st.getText(c.gateway);
    if (full) {
        f.clientData = orNull(f.abstractFilePath) + StringLiterals::FILE_SEPARATOR() + orNull(f.fileName);
        f.fileSize = parseDecimalOrZero(st.getText(c.size), log, "size");
    }
    return f;
}

// A row of the previous file list with Id, name, full path, folder flag and size.
BackUpCrawlFileTO fileListRow(const db::Stmt& st, const logging::Logger& log) {
    BackUpCrawlFileTO f;
    f.id = static_cast<std::int32_t>(st.getInt64(0));
    f.fileName = st.getText(1);
    f.completePath = st.getText(2);
    f.fileSize = parseDecimalOrZero(st.getText(3), log, "size");
    f.isFolder = isTrueText(st.getText(4));
    return f;
}

std::string fullPath(const BackupTO& f) {
    return orNull(f.abstractFilePath) + StringLiterals::FILE_SEPARATOR() + orNull(f.fileName);
}

constexpr const char* kCrawlRotation[] = {
    "delete from OldBkupCrawl",      "insert into OldBkupCrawl select * from NewPrev_BkupCrawl",
    "delete from NewPrev_BkupCrawl", "insert into NewPrev_BkupCrawl select * from NewBkupCrawl",
    "delete from NewBkupCrawl",
};
constexpr const char* kCrawlRollback[] = {
    "delete from NewBkupCrawl",
    "insert into NewBkupCrawl select * from NewPrev_BkupCrawl",
    "delete from NewPrev_BkupCrawl",
    "insert into NewPrev_BkupCrawl select * from OldBkupCrawl",
};
constexpr const char* kFileListRotation[] = {
    "delete from OldPrevBKIT",      "insert into OldPrevBKIT select * from NEWPREV_BKITABLE",
    "delete from NEWPREV_BKITABLE", "insert into NEWPREV_BKITABLE select * from NEWBKITABLE",
    "delete from NEWBKITABLE",
};
constexpr const char* kFileListRollback[] = {
    "delete from NEWBKITABLE",
    "insert into NEWBKITABLE select * from NEWPREV_BKITABLE",
    "delete from NEWPREV_BKITABLE",
    "insert into NEWPREV_BKITABLE select * from OldPrevBKIT",
};

// The generation copies by their direction words (compared exactly). Every
// copy takes all columns, Id included, so a copied generation keeps its row
// numbers.
struct GenerationCopy {
    const char* direction;
    const char* sql;
};
constexpr GenerationCopy kCopies[] = {
    {Q::NEW_BKUP_CRAWL_TO_PREV_NEW_BACKUP_CRAWL, "insert into NewPrev_BkupCrawl select * from NewBkupCrawl"},
    {Q::PREV_NEW_BACKUP_CRAWL_TO_NEW_BKUP_CRAWL, "insert into NewBkupCrawl select * from NewPrev_BkupCrawl"},
    {Q::NEW_PREV_BKUP_TO_OLD_BKUP, "insert into OldBkupCrawl select * from NewPrev_BkupCrawl"},
    {Q::OLD_BKUP_TO_NEW_PREV_BKUP, "insert into NewPrev_BkupCrawl select * from OldBkupCrawl"},
    {Q::NEW_BACKUP_TO_NEW_PREV_BACKUP_IMAGE_TABLE, "insert into NEWPREV_BKITABLE select * from NEWBKITABLE"},
    {Q::NEW_PREV_BACKUP_TO_NEW_BACKUP_IMAGE_TABLE, "insert into NEWBKITABLE select * from NEWPREV_BKITABLE"},
    {Q::NEW_PREV_BKIT_TO_OLD_PREV_BKIT, "insert into OldPrevBKIT select * from NEWPREV_BKITABLE"},
    {Q::OLD_PREV_BKIT_TO_NEW_PREV_BKIT, "insert into NEWPREV_BKITABLE select * from OldPrevBKIT"},
};

// The statement of the direction when it is one of the two an operation
// accepts; null otherwise.
const char* copyStatement(const std::string& direction, const char* first, const char* second) {
    if (direction != first && direction != second) return nullptr;
    for (const auto& c : kCopies) {
        if (direction == c.direction) return c.sql;
    }
    return nullptr;
}

template <std::size_t N>
void runInTransaction(db::Db& db, const char* const (&statements)[N]) {
    db::Txn txn(db);
    for (const char* sql : statements) db.exec(sql);
    txn.commit();
}

// The rotation marker of a table family, kept in the family's own file.
constexpr const char* kCreateMarker =
    "CREATE TABLE IF NOT EXISTS GenerationMarker (family TEXT PRIMARY KEY, rotation INTEGER NOT NULL)";

std::int64_t readMarker(db::Db& db, const char* family) {
    db.exec(kCreateMarker);
    auto st = db.prepare("SELECT rotation FROM GenerationMarker WHERE family = ?");
    st.bind(1, family);
    return st.step() ? st.getInt64(0) : 0;
}

void writeMarker(db::Db& db, const char* family, std::int64_t rotation) {
    db.exec(kCreateMarker);
    db.prepare("INSERT OR REPLACE INTO GenerationMarker (family, rotation) VALUES (?, ?)")
        .bind(1, family)
        .bind(2, rotation)
        .run();
}

// The page cache of a connection that writes a large part of a list in one
// transaction (a crawl's held connection, a rotation): the pages a group of
// slices dirties (about a page of the table and one of each index per row)
// fit. Dirty pages are spilled to the file (at the cost of a journal sync
// each time) only once the cache holds more than that: SQLite would spill
// far earlier, page by page, whenever the process's shared page arena runs
// low, which a long crawl makes it do.
// Both are given in KiB (negative): SQLite reads a positive cache_spill
// value also as an on/off flag from its low byte, so 8192 pages would turn
// spilling off and let one transaction hold every page it dirties (about
// 360 MB for the rotation of 1.1M crawl rows).
// The crawl's files are read far more than they are written (an unchanged
// run compares whole generations and writes nothing new): their pages are
// read through a memory map of the file, not copied into the page cache
// (SQLite maps up to this many bytes of the file; writes still go through
// the page cache and the journal).
constexpr const char* kMappedReads = "PRAGMA mmap_size = 67108864";
constexpr const char* kCrawlSessionPragmas = "PRAGMA cache_size = -32768; PRAGMA cache_spill = -32768";

// One step of a step-by-step rotation: true when the statement ran. A failed
// statement is undone by itself (the transaction around it goes on) and
// logged.
bool step(db::Db& db, const char* sql, const logging::Logger& log) {
    try {
        db.exec(sql);
        return true;
    } catch (const db::DbError& e) {
        log->error("SQLException while rotating: {} {}", sql, e.what());
        return false;
    }
}

// The three tables of a family, current first.
struct FamilyTables {
    const char* current;
    const char* previous;
    const char* old;
};
constexpr FamilyTables kCrawlTables{"NewBkupCrawl", "NewPrev_BkupCrawl", "OldBkupCrawl"};
constexpr FamilyTables kFileListTables{"NEWBKITABLE", "NEWPREV_BKITABLE", "OldPrevBKIT"};

bool sameValue(sqlite3_stmt* a, sqlite3_stmt* b, int column) {
    const int type = sqlite3_column_type(a, column);
    if (type != sqlite3_column_type(b, column)) return false;
    switch (type) {
        case SQLITE_NULL:
            return true;
        case SQLITE_INTEGER:
            return sqlite3_column_int64(a, column) == sqlite3_column_int64(b, column);
        case SQLITE_FLOAT: {
            const double x = sqlite3_column_double(a, column);
            const double y = sqlite3_column_double(b, column);
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default: {
            const void* x = sqlite3_column_blob(a, column);
            const int n = sqlite3_column_bytes(a, column);
            const void* y = sqlite3_column_blob(b, column);
            return n == sqlite3_column_bytes(b, column) && (n == 0 || std::memcmp(x, y, n) == 0);
        }
    }
}

// Whether copying `source` into `target` (emptied first) would leave
// `target` as it is: both hold the same rows, Id by Id, every value of the
// same type and bytes. A table that a trigger watches is never taken as
// unchanged (its triggers are owed the delete and the insert). Read in Id
// order side by side; the first difference ends the read. A table that
// cannot be read gives false (the copy then fails or succeeds as it would).
bool copyChangesNothing(db::Db& db, const char* target, const char* source) try {
    auto triggers = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND lower(tbl_name) = lower(?)");
    if (triggers.bind(1, target).step()) return false;
    auto a = db.prepare(std::string("SELECT * FROM ") + target + " ORDER BY Id");
    auto b = db.prepare(std::string("SELECT * FROM ") + source + " ORDER BY Id");
    const int columns = a.columnCount();
    if (columns != b.columnCount()) return false;
    for (;;) {
        const bool moreA = a.step();
        if (moreA != b.step()) return false;
        if (!moreA) return true;
        for (int c = 0; c < columns; ++c) {
            if (!sameValue(a.handle(), b.handle(), c)) return false;
        }
    }
} catch (const db::DbError&) {
    return false;
}

// The text of a query's single value ("" when it has none).
std::string singleText(db::Db& db, const std::string& sql, const char* parameter = nullptr) {
    auto st = db.prepare(sql);
    if (parameter != nullptr) st.bind(1, parameter);
    return st.step() ? st.getString(0) : std::string();
}

// Whether a family can move one step by renaming its tables: the three hold
// the same columns (names, types, constraints), and nothing in the file
// names them from outside (no trigger or view anywhere, no index of their
// own; the index of a UNIQUE constraint moves with its table).
bool renamable(db::Db& db, const FamilyTables& tables) {
    auto others = db.prepare(
        "SELECT 1 FROM sqlite_master WHERE type IN ('trigger', 'view') OR (type = 'index' AND sql IS NOT NULL AND "
        "lower(tbl_name) IN (lower(?), lower(?), lower(?)))");
    if (others.bind(1, tables.current).bind(2, tables.previous).bind(3, tables.old).step()) return false;
    const std::string columns =
        "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '') || ' ' || pk, "
        "',') FROM pragma_table_info(?)";
    const std::string current = singleText(db, columns, tables.current);
    return !current.empty() && singleText(db, columns, tables.previous) == current &&
           singleText(db, columns, tables.old) == current;
}

// A family's step by renaming: OLD dropped, PREV renamed OLD, CURRENT
// renamed PREV, and CURRENT made again, empty, from its own stored
// definition. The same tables as the copies leave (every row under its Id),
// without copying a row. False (nothing changed) when a statement fails.
bool rotateByRenaming(db::Db& db, const FamilyTables& tables, const logging::Logger& log) {
    const std::string definition =
        singleText(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", tables.current);
    if (definition.empty()) return false;
    db.exec("SAVEPOINT rotate_by_renaming");
    try {
        db.exec(std::string("DROP TABLE ") + tables.old);
        db.exec(std::string("ALTER TABLE ") + tables.previous + " RENAME TO " + tables.old);
        db.exec(std::string("ALTER TABLE ") + tables.current + " RENAME TO " + tables.previous);
        db.exec(definition);
        db.exec("RELEASE rotate_by_renaming");
        return true;
    } catch (const db::DbError& e) {
        log->warn("Rotating {} by renaming failed, copying instead: {}", tables.current, e.what());
        db.exec("ROLLBACK TO rotate_by_renaming");
        db.exec("RELEASE rotate_by_renaming");
        return false;
    }
}

// The five statements of a family's rotation: empty OLD, copy PREV to OLD,
// empty PREV, copy NEW to PREV, empty NEW; the last two guarded. A copy
// into a table that already holds exactly the rows it would receive is left
// out, with the same result: an unchanged tree gives three equal
// generations, and copying them (with the journal of every page) was most of
// the cost of an unchanged incremental crawl.
// `keepCurrent` leaves out the last statement (the current generation keeps
// its rows, equal to the previous one's once the family shifted).
GenerationShift rotateFamily(db::Db& db, const char* const (&statements)[5], const FamilyTables& tables,
                             const char* family, std::int64_t rotation, const logging::Logger& log,
                             bool keepCurrent = false) {
    GenerationShift shift;
    // A generation of a large crawl is copied twice: a page cache that holds
    // the copies spares the journal syncs of spilling them halfway.
    db.exec(kCrawlSessionPragmas);
    db::Txn txn(db);
    // The tables move by name where nothing depends on their names: no row
    // is copied (the crawl rows of a first backup are a large generation).
    if (!keepCurrent && renamable(db, tables) && rotateByRenaming(db, tables, log)) {
        shift.emptied = shift.shifted = true;
        writeMarker(db, family, rotation);
        txn.commit();
        return shift;
    }
    if (!copyChangesNothing(db, tables.old, tables.previous)) {
        if (step(db, statements[0], log)) step(db, statements[1], log);
    }
    if (copyChangesNothing(db, tables.previous, tables.current)) {
        shift.emptied = shift.shifted = true;
    } else {
        shift.emptied = step(db, statements[2], log);
        if (shift.emptied) shift.shifted = step(db, statements[3], log);
    }
    if (shift.shifted) {
        if (keepCurrent) {
            shift.currentKept = true;
        } else {
            step(db, statements[4], log);
        }
        writeMarker(db, family, rotation);
    }
    txn.commit();
    return shift;
}

void rollbackFamily(db::Db& db, const char* const (&statements)[4], const char* family) {
    db::Txn txn(db);
    for (const char* sql : statements) db.exec(sql);
    writeMarker(db, family, 0);
    txn.commit();
}

constexpr const char* kCrawlFamily = "crawl";

// Indexes that the comparison of the lists made in earlier versions (dropped
// wherever one is left).
constexpr const char* kDropComparisonIndexes =
    "DROP INDEX IF EXISTS qn_compare_new; DROP INDEX IF EXISTS qn_compare_prev;";
constexpr const char* kImageFamily = "image";

// How long a session's group of writes stays open before it is committed.
constexpr std::chrono::milliseconds kGroupFor{500};

// Binds and runs the statement once per item (`bind` returns false to skip
// one), inside whatever transaction the caller holds.
template <class Range, class Bind>
void runEach(db::Stmt& st, const Range& items, Bind&& bind) {
    for (const auto& item : items) {
        if (bind(st, item)) {
            st.run();
            st.reset();
        }
    }
}

// Runs `work` with the statement of `sql` as one write: on the session's
// connection, or without a session in a transaction of its own on the
// object's connection for this one operation (`plain` opens and closes it).
// A database failure is handed to `failed` and gives false.
template <class Plain, class Failed>
bool writeOn(CrawlWriteSession* session, const char* sql, Plain&& plain, Failed&& failed,
             const CrawlWriteSession::Work& work) {
    if (session == nullptr) {
        return plain([&](db::Db& db) {
            auto st = db.prepare(sql);
            db::Txn txn(db);
            work(db, st);
            txn.commit();
        });
    }
    try {
        session->write(sql, work);
        return true;
    } catch (const db::DbError& e) {
        failed(e);
        return false;
    }
}

const logging::Logger& sessionLog() {
    static const logging::Logger l = logging::get("CrawlWriteSession");
    return l;
}

}  // namespace

// --- CrawlWriteSession ----------------------------------------------------------

CrawlWriteSession::CrawlWriteSession(std::filesystem::path file) : file_(std::move(file)) {}

CrawlWriteSession::~CrawlWriteSession() {
    close();
}

db::Db& CrawlWriteSession::connection() {
    if (!db_) {
        db::Db db = db::Db::open(file_, db::OpenMode::CreateIfMissing, BaseDAO::busyTimeout());
        db.exec(kCrawlSessionPragmas);
        db.exec(kMappedReads);
        db_ = std::move(db);
    }
    return *db_;
}

db::Stmt& CrawlWriteSession::statement(std::string_view sql) {
    for (auto& [text, st] : statements_) {
        if (text == sql) {
            st.reset();
            return st;
        }
    }
    db::Stmt st = connection().prepare(sql);
    statements_.emplace_back(std::string(sql), std::move(st));
    return statements_.back().second;
}

void CrawlWriteSession::write(std::string_view sql, const Work& work) {
    db::Db& db = connection();
    db::Stmt& st = statement(sql);
    if (db.autocommit()) {
        db.exec("BEGIN IMMEDIATE");
        groupStart_ = std::chrono::steady_clock::now();
    }
    db.exec("SAVEPOINT crawl_write");
    try {
        work(db, st);
        db.exec("RELEASE crawl_write");
    } catch (const db::DbError&) {
        st.reset();
        if (!db.autocommit()) {
            try {
                db.exec("ROLLBACK TO crawl_write");
                db.exec("RELEASE crawl_write");
            } catch (const db::DbError& e) {
                sessionLog()->error("SQLException while undoing a crawl write {}", e.what());
            }
        } else {
            // SQLite ended the whole transaction (a full disk, an I/O error).
            sessionLog()->error("The pending crawl rows of {} were rolled back", file_.filename().string());
        }
        throw;
    }
    if (std::chrono::steady_clock::now() - groupStart_ >= kGroupFor) commit();
}

void CrawlWriteSession::read(std::string_view sql, const Work& work) {
    db::Db& db = connection();
    db::Stmt& st = statement(sql);
    const bool own = db.autocommit();
    // One read transaction: one lock of the file for all of the work.
    if (own) db.exec("BEGIN");
    try {
        work(db, st);
        st.reset();
    } catch (const db::DbError&) {
        st.reset();
        if (own && !db.autocommit()) db.exec("ROLLBACK");
        throw;
    }
    if (own) db.exec("COMMIT");
}

bool CrawlWriteSession::commit() {
    if (!db_ || db_->autocommit()) return true;
    try {
        db_->exec("COMMIT");
        return true;
    } catch (const db::DbError& e) {
        sessionLog()->error("SQLException while committing the crawl rows of {} {}", file_.filename().string(),
                            e.what());
        if (!db_->autocommit()) {
            try {
                db_->exec("ROLLBACK");
            } catch (const db::DbError&) {
                // the connection is closed next; SQLite rolls back then
            }
        }
        return false;
    }
}

void CrawlWriteSession::close() {
    commit();
    statements_.clear();  // finalised before their connection closes
    if (db_) {
        try {
            db_->close();
        } catch (const db::DbError&) {
            // released by SQLite once nothing uses it
        }
        db_.reset();
    }
}

const char* name(ChangeSetMode mode) {
    return mode == ChangeSetMode::ADDED ? "ADDED" : "DELETED";
}

// --- NewBackUpCrawlDAOImpl ------------------------------------------------------

NewBackUpCrawlDAOImpl::NewBackUpCrawlDAOImpl(std::filesystem::path backupCrawlDbFile)
    : BaseDAO(std::move(backupCrawlDbFile), "NewBackUpCrawlDAOImpl") {
    setConnectionPragmas(kMappedReads);
}

bool NewBackUpCrawlDAOImpl::alterTable() {
    // The migration of the earlier image table; the second ALTER runs only
    // when the first one succeeded.
    return run(Open::ForCreating, "sqlExeception in CREATE_ACTIVITY_TABLE", [](db::Db& db) {
        db.exec("ALTER table BKIT ADD COLUMN bkupfilestatus TEXT;");
        db.exec("ALTER table BKIT ADD COLUMN gatewayIP TEXT;");
    });
}

void NewBackUpCrawlDAOImpl::createTable() {
    run(Open::ForCreating, "SQLException while creating new backup crawl table",
        [](db::Db& db) { db.exec(Q::CREATE_NEW_BACKUP_CRAWL_TABLE_QUERY); });
}

void NewBackUpCrawlDAOImpl::createNewPrevBackupCrawlTable() {
    run(Open::ForCreating, "SQLException while create",
        [](db::Db& db) { db.exec(Q::CREATE_NEW_PREV_BACKUP_CRAWL_TABLE_QUERY); });
}

void NewBackUpCrawlDAOImpl::createOldBackupCrawlTable() {
    run(Open::ForCreating, "SQLException while creating",
        [](db::Db& db) { db.exec(Q::CREATE_OLD_PREV_BACKUP_CRAWL_TABLE_QUERY); });
}

bool NewBackUpCrawlDAOImpl::deleteEntireTable() {
    return run(Open::Plain, "SQLException while deleting", [](db::Db& db) { db.exec("delete from NewBkupCrawl"); });
}

bool NewBackUpCrawlDAOImpl::deleteEntirePrevCrawlTable() {
    return run(Open::Plain, "SQLException while deleting new backup crawl table:", [](db::Db& db) {
        db.exec("delete from NewPrev_BkupCrawl");
    });
}

bool NewBackUpCrawlDAOImpl::deleteEntireOldBackpCrawlTable() {
    return run(Open::Plain, "SQLException while deleting", [](db::Db& db) { db.exec("delete from OldBkupCrawl"); });
}

bool NewBackUpCrawlDAOImpl::copy(const std::string& direction, const char* first, const char* second, Failure failure) {
    const char* sql = copyStatement(direction, first, second);
    if (sql == nullptr) {
        logger->error("unknown copy direction {}", direction);
        return false;
    }
    return run(Open::Plain, failure, [&](db::Db& db) { db.exec(sql); });
}

bool NewBackUpCrawlDAOImpl::copyNewToPrevOrPrevToNewBkupCrawlTable(const std::string& direction) {
    return copy(direction, Q::NEW_BKUP_CRAWL_TO_PREV_NEW_BACKUP_CRAWL, Q::PREV_NEW_BACKUP_CRAWL_TO_NEW_BKUP_CRAWL,
                "SQLException while copying backup Crawl table");
}

bool NewBackUpCrawlDAOImpl::copyPrevToOldOrOldToPrevBkupCrawlTable(const std::string& direction) {
    return copy(direction, Q::NEW_PREV_BKUP_TO_OLD_BKUP, Q::OLD_BKUP_TO_NEW_PREV_BKUP,
                "SQLException while copying backupCrawl table");
}

bool NewBackUpCrawlDAOImpl::insertList(const char* sql, const std::vector<BackupTO>& files, const char* skipMessage,
                                       Failure failure, CrawlWriteSession* session) {
    return writeOn(
        session, sql, [&](auto&& body) { return run(Open::Plain, failure, body); },
        [&](const db::DbError& e) { logFailure(failure, e); },
        [&](db::Db&, db::Stmt& st) {
            runEach(st, files, [&](db::Stmt& s, const BackupTO& f) {
                if (!f.md5checksum) {
                    logger->debug("{}", skipMessage);
                    return false;
                }
                bindCrawl(s, f);
                return true;
            });
        });
}

bool NewBackUpCrawlDAOImpl::insertListIntoTable(const std::vector<BackupTO>& files) {
    return insertList(kInsertCrawl, files, "md5 checksum of current file is null so continue",
                      "SQLException while inserting", nullptr);
}

bool NewBackUpCrawlDAOImpl::insertListIntoTable(const std::vector<BackupTO>& files, CrawlWriteSession& session) {
    return insertList(kInsertCrawl, files, "md5 checksum of current file is null so continue",
                      "SQLException while inserting", &session);
}

bool NewBackUpCrawlDAOImpl::checkFileExistsAndInsertFiles(const std::vector<BackupTO>& files) {
    return insertList(kInsertOrIgnoreCrawl, files, "md5 checksum is null so continue",
                      "SQLException while inserting into new backup crawl table:", nullptr);
}

bool NewBackUpCrawlDAOImpl::checkFileExistsAndInsertFiles(const std::vector<BackupTO>& files,
                                                          CrawlWriteSession& session) {
    return insertList(kInsertOrIgnoreCrawl, files, "md5 checksum is null so continue",
                      "SQLException while inserting into new backup crawl table:", &session);
}

bool NewBackUpCrawlDAOImpl::insertFileToNewBackupCrawlTable(const BackupTO& file) {
    return run(Open::Plain, "SQLException while insert", [&](db::Db& db) {
        auto st = db.prepare(kInsertCrawl);
        bindCrawl(st, file);
        st.run();
    });
}

bool NewBackUpCrawlDAOImpl::updateEventToNewBackupCrawlTable(const BackupTO& file) {
    logger->debug("UPDATING  STATUS.");
    return run(Open::Plain, "SQLException while updating activity Table", [&](db::Db& db) {
        db.prepare("Update NewBkupCrawl set bkupfilestatus=? where filename=? AND filepath =? ;")
            .bind(1, file.bkupStatus)
            .bind(2, file.fileName)
            .bind(3, file.abstractFilePath)
            .run();
    });
}

bool NewBackUpCrawlDAOImpl::updateFailedEventForBackupList(const std::vector<BackupTO>& files) {
    return run(Open::Plain, "SQLException while inserting", [&](db::Db& db) {
        auto st = db.prepare("Update NewBkupCrawl set bkupfilestatus =? where filename=? AND filepath =? ;");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const BackupTO& f) {
            s.bind(1, "FAILED").bind(2, f.fileName).bind(3, f.abstractFilePath);
            return true;
        });
    });
}

bool NewBackUpCrawlDAOImpl::removeListFromTable(const std::vector<BackupTO>& files) {
    return run(Open::Plain, "SQLException while removing List From Table", [&](db::Db& db) {
        auto st = db.prepare("delete from NewBkupCrawl where filename=? And filepath=?;");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const BackupTO& f) {
            s.bind(1, f.fileName).bind(2, f.abstractFilePath);
            return true;
        });
    });
}

std::optional<BackupTO> NewBackUpCrawlDAOImpl::getBackupFileFromTableWithID(std::int64_t id) {
    std::optional<BackupTO> file;
    run(Open::Plain, "SQLException while reading All Entries From Table", [&](db::Db& db) {
        auto st = db.prepare("select * from NewBkupCrawl where Id = ?");
        st.bind(1, id);
        if (st.step()) file = crawlRow(st, CrawlColumns(st), logger, true);
    });
    return file;
}

std::optional<std::vector<BackupTO>> NewBackUpCrawlDAOImpl::read(const char* sql, bool full, Failure failure) {
    std::optional<std::vector<BackupTO>> rows;
    run(Open::Plain, failure, [&](db::Db& db) {
        auto st = db.prepare(sql);
        std::optional<CrawlColumns> columns;
        readAll(st, rows, [&](const db::Stmt& s) {
            if (!columns) columns.emplace(s);
            return crawlRow(s, *columns, logger, full);
        });
    });
    return rows;
}

std::optional<std::vector<BackupTO>> NewBackUpCrawlDAOImpl::readAllEntriesFromBackupImageTable() {
    return read(
        "select * from NewBkupCrawl where bkupfilestatus not like '%STARTED%' OR bkupfilestatus is "
        "NULL",
        true, "SQLException while read All Entries From Table");
}

std::optional<std::vector<BackupTO>> NewBackUpCrawlDAOImpl::searchFilename() {
    return read(" select * from NewBkupCrawl where bkupfilestatus = 'STARTED';", false,
                "SQLException while geting file ");
}

std::optional<std::vector<BackupTO>> NewBackUpCrawlDAOImpl::getFailedBackupListFromTable() {
    return read(" select * from NewPrev_BkupCrawl where bkupfilestatus not like '%COMPLETED%' ", true,
                "SQLException while geting failed file from bew backup crawl");
}

std::optional<std::vector<BackupTO>> NewBackUpCrawlDAOImpl::getFailedBackupListFromTableForRemoveBkupImageTable() {
    return read(" select * from NewBkupCrawl where bkupfilestatus = 'FAILED' ", true,
                "SQLException while geting failed file from bew backup crawl");
}

std::int64_t NewBackUpCrawlDAOImpl::count(const char* sql, std::optional<std::int64_t> parameter) {
    std::int64_t n = 0;
    run(Open::Plain, "SQLException while selcting from backup", [&](db::Db& db) {
        auto st = db.prepare(sql);
        if (parameter) st.bind(1, *parameter);
        if (st.step()) n = st.getInt64(0);
    });
    return n;
}

std::int64_t NewBackUpCrawlDAOImpl::getHighestId() {
    return count("SELECT IFNULL(MAX(Id), 0) FROM NewBkupCrawl", std::nullopt);
}

std::int64_t NewBackUpCrawlDAOImpl::getCountOfTable(bool all) {
    return count(
        all ? "SELECT COUNT(*) FROM NewBkupCrawl" : "SELECT COUNT(*) FROM NewBkupCrawl where folder = 'false';",
        std::nullopt);
}

std::int64_t NewBackUpCrawlDAOImpl::getCountOfRemainingFilesForBackup(bool filesOnly) {
    return count(filesOnly ? "SELECT COUNT(*) FROM NewBkupCrawl where (bkupfilestatus is NULL OR bkupfilestatus "
                             "='STARTED') AND folder = 'false';"
                           : "SELECT COUNT(*) FROM NewBkupCrawl where bkupfilestatus is NULL OR bkupfilestatus "
                             "='STARTED';",
                 std::nullopt);
}

std::int64_t NewBackUpCrawlDAOImpl::getCountOfTableForGivenId(std::int32_t id) {
    return count("SELECT COUNT(*) FROM NewBkupCrawl where Id>? AND folder = 'false';", id);
}

std::int64_t NewBackUpCrawlDAOImpl::getIdForRestart() {
    return count(
        "SELECT Id FROM NewBkupCrawl where bkupfilestatus is NULL OR bkupfilestatus= 'STARTED'  "
        "order by Id asc limit 1",
        std::nullopt);
}

bool NewBackUpCrawlDAOImpl::rotateGenerations() {
    return run(Open::Plain, "SQLException while rotating backup crawl generations",
               [](db::Db& db) { runInTransaction(db, kCrawlRotation); });
}

bool NewBackUpCrawlDAOImpl::rollbackGenerations() {
    return run(Open::Plain, "SQLException while rolling back backup crawl generations",
               [](db::Db& db) { runInTransaction(db, kCrawlRollback); });
}

GenerationShift NewBackUpCrawlDAOImpl::rotateStepwise(std::int64_t rotation) {
    GenerationShift shift;
    run(Open::Plain, "SQLException while rotating backup crawl generations",
        [&](db::Db& db) { shift = rotateFamily(db, kCrawlRotation, kCrawlTables, kCrawlFamily, rotation, logger); });
    return shift;
}

bool NewBackUpCrawlDAOImpl::rollbackStepwise() {
    return run(Open::Plain, "SQLException while rolling back backup crawl generations",
               [](db::Db& db) { rollbackFamily(db, kCrawlRollback, kCrawlFamily); });
}

std::int64_t NewBackUpCrawlDAOImpl::generationMarker() {
    std::int64_t marker = 0;
    run(Open::Plain, "SQLException while reading the rotation marker",
        [&](db::Db& db) { marker = readMarker(db, kCrawlFamily); });
    return marker;
}

std::optional<std::vector<BackupTO>> NewBackUpCrawlDAOImpl::readNotStartedPage(std::int64_t afterId,
                                                                               std::size_t limit) {
    std::optional<std::vector<BackupTO>> rows;
    run(Open::Plain, "SQLException while read All Entries From Table", [&](db::Db& db) {
        auto st = db.prepare(
            "select * from NewBkupCrawl where (bkupfilestatus not like '%STARTED%' OR bkupfilestatus is "
            "NULL) AND Id > ? order by Id limit ?");
        st.bind(1, afterId).bind(2, static_cast<std::int64_t>(limit));
        std::optional<CrawlColumns> columns;
        int id = -1;
        readAll(st, rows, [&](const db::Stmt& s) {
            if (!columns) {
                columns.emplace(s);
                id = s.column("Id");
            }
            BackupTO f = crawlRow(s, *columns, logger, true);
            f.restartId = s.getInt64(id);
            return f;
        });
    });
    return rows;
}

namespace {

std::vector<bool> lookUp(db::Stmt& st, const std::vector<CrawlKey>& keys) {
    std::vector<bool> out;
    out.reserve(keys.size());
    for (const auto& key : keys) {
        st.bind(1, key.fileName).bind(2, key.filePath);
        out.push_back(st.step());
        st.reset();
    }
    return out;
}

constexpr const char* kHasCrawlRow = "select 1 from NewBkupCrawl where filename = ? AND filepath = ?";

}  // namespace

std::vector<bool> NewBackUpCrawlDAOImpl::hasCrawlRows(const std::vector<CrawlKey>& keys) {
    std::vector<bool> found;
    run(Open::Plain, "SQLException while selcting from backup", [&](db::Db& db) {
        auto st = db.prepare(kHasCrawlRow);
        // One read transaction: one lock of the file for all the keys.
        db.exec("BEGIN");
        found = lookUp(st, keys);
        db.exec("COMMIT");
    });
    return found;
}

std::vector<bool> NewBackUpCrawlDAOImpl::hasCrawlRows(const std::vector<CrawlKey>& keys, CrawlWriteSession& session) {
    std::vector<bool> found;
    try {
        session.read(kHasCrawlRow, [&](db::Db&, db::Stmt& st) { found = lookUp(st, keys); });
    } catch (const db::DbError& e) {
        logFailure("SQLException while selcting from backup", e);
        found.clear();
    }
    return found;
}

// --- NewBackupImageDAOImpl ------------------------------------------------------

NewBackupImageDAOImpl::NewBackupImageDAOImpl(std::filesystem::path backupDbFile)
    : BaseDAO(std::move(backupDbFile), "NewBackupImageDAOImpl") {
    setConnectionPragmas(kMappedReads);
}

bool NewBackupImageDAOImpl::exec(Open how, const char* sql, Failure failure) {
    return run(how, failure, [sql](db::Db& db) { db.exec(sql); });
}

bool NewBackupImageDAOImpl::alterTable() {
    return run(Open::ForCreating, "sqlExeception in creating activity delay", [&](db::Db& db) {
        if (hasColumn(db, "NEWBKITABLE", "IsFolder")) {
            logger->debug("NEWBKITABLE has its IsFolder column already");
            return;
        }
        db.exec("ALTER table NEWBKITABLE ADD COLUMN IsFolder TEXT;");
    });
}

bool NewBackupImageDAOImpl::createNewBackUpImageTable() {
    return exec(Open::ForCreating, Q::CREATE_NEW_BKP_IMAGE_TABLE_QUERY,
                "SQLException while creating backupCrawl table");
}

bool NewBackupImageDAOImpl::createNewPrevBackUpImageTable() {
    return exec(Open::ForCreating, Q::CREATE_NEW_PREV_BKP_IMAGE_TABLE_QUERY,
                "SQLException while creating backupCrawl table");
}

bool NewBackupImageDAOImpl::createOldPrevBackUpImageTable() {
    return exec(Open::ForCreating, Q::CREATE_OLD_PREV_BKP_IMAGE_TABLE_QUERY,
                "SQLException while creaing backupCrawl table");
}

bool NewBackupImageDAOImpl::createDedupTable() {
    return exec(Open::ForCreating, Q::CREATE_DEDUP_TABLE_QUERY, "SQLException while creating backupCrawl table");
}

bool NewBackupImageDAOImpl::clearEntireTable() {
    return exec(Open::Plain, "delete from NEWBKITABLE", "SQLException while deleting from new backup image table:");
}

bool NewBackupImageDAOImpl::clearEntirePrevBackupImageTable() {
    return exec(Open::Plain, "delete from NEWPREV_BKITABLE", "SQLException while deleting");
}

bool NewBackupImageDAOImpl::clearEntireOldBackupImageTable() {
    return exec(Open::Plain, "delete from OldPrevBKIT", "SQLException while deleting");
}

bool NewBackupImageDAOImpl::clearDedupTable() {
    return exec(Open::Plain, "delete from Dedup_Table", "SQLException while deleting");
}

bool NewBackupImageDAOImpl::copy(const std::string& direction, const char* first, const char* second) {
    const char* sql = copyStatement(direction, first, second);
    if (sql == nullptr) {
        logger->error("unknown copy direction {}", direction);
        return false;
    }
    return exec(Open::Plain, sql, "SQLException while copying backupCrawl table");
}

bool NewBackupImageDAOImpl::copyNewToPrevOrPrevToNewBackUpImageTable(const std::string& direction) {
    return copy(direction, Q::NEW_BACKUP_TO_NEW_PREV_BACKUP_IMAGE_TABLE, Q::NEW_PREV_BACKUP_TO_NEW_BACKUP_IMAGE_TABLE);
}

bool NewBackupImageDAOImpl::copyOldToPrevOrPrevToOldBkUpImgTable(const std::string& direction) {
    return copy(direction, Q::NEW_PREV_BKIT_TO_OLD_PREV_BKIT, Q::OLD_PREV_BKIT_TO_NEW_PREV_BKIT);
}

bool NewBackupImageDAOImpl::insertListOfFileNamesIntoTable(const std::vector<std::filesystem::path>& files) {
    return run(Open::Plain, "SQLException while inserting list of parent folders", [&](db::Db& db) {
        auto st = db.prepare("insert into NEWBKITABLE(FileName,filepath,IsFolder,size) values(?,?,?,?);");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const std::filesystem::path& p) {
            LocalFile f = describeLocalFile(p);
            s.bind(1, f.name).bind(2, f.absolutePath).bind(3, boolText(f.isDirectory)).bind(4, std::to_string(f.size));
            return true;
        });
    });
}

bool NewBackupImageDAOImpl::insertListOfBackupTOsIntoTable(const std::vector<BackupTO>& files) {
    return run(Open::Plain, "SQLException while inserting list of parent folders", [&](db::Db& db) {
        auto st = db.prepare("insert into NEWBKITABLE(FileName,filepath,IsFolder) values(?,?,?);");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const BackupTO& f) {
            s.bind(1, f.fileName).bind(2, fullPath(f)).bind(3, boolText(f.isFolder));
            return true;
        });
    });
}

bool NewBackupImageDAOImpl::deleteFailedFilesFromBackupImageTable(const std::vector<BackupTO>& files) {
    return run(Open::Plain, "SQLException while inserting list of parent folders", [&](db::Db& db) {
        auto st = db.prepare("delete from NEWBKITABLE where FileName=? AND filepath =? ;");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const BackupTO& f) {
            s.bind(1, f.fileName).bind(2, fullPath(f));
            return true;
        });
    });
}

bool NewBackupImageDAOImpl::insertListOfDedupsIntoTable(const std::vector<DedupTO>& dedups) {
    return run(Open::Plain, "SQLException while inserting list of parent folders", [&](db::Db& db) {
        auto st = db.prepare("insert into Dedup_Table(checksum,backupId) values(?,?);");
        writeRows(db, st, dedups, CommitPoints::AtEnd, [](db::Stmt& s, const DedupTO& d) {
            s.bind(1, d.md5Value).bind(2, d.backupId);
            return true;
        });
    });
}

std::optional<std::vector<DedupTO>> NewBackupImageDAOImpl::getListOfDedupsFromTable() {
    return queryList<DedupTO>(" select * from Dedup_Table", "SQLException while selcting from backup",
                              [](const db::Stmt& s) {
                                  DedupTO d;
                                  d.md5Value = s.getText(s.column("checksum"));
                                  d.backupId = s.getText(s.column("backupId"));
                                  return d;
                              });
}

std::optional<std::vector<BackUpCrawlFileTO>> NewBackupImageDAOImpl::getCrawlBackUpFiles() {
    return queryList<BackUpCrawlFileTO>(" select * from NEWBKITABLE", "SQLException while selcting from backup",
                                        crawlFileRow);
}

std::int64_t NewBackupImageDAOImpl::getCountOfTable() {
    std::int64_t n = 0;
    run(Open::Plain, "SQLException while selcting from backup", [&](db::Db& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM NEWPREV_BKITABLE where IsFolder = 'false';");
        if (st.step()) n = st.getInt64(0);
    });
    return n;
}

namespace {

// The pairs whose previous-list rows are wanted, numbered in their order.
constexpr const char* kCreateDeletedInput =
    "CREATE TEMP TABLE IF NOT EXISTS deleted_input (ord INTEGER PRIMARY KEY, FileName TEXT, "
    "filepath TEXT); "
    "DELETE FROM temp.deleted_input;";
// Every previous-list row of each pair, pair by pair in their order and, for
// one pair, by row: the same rows in the same order as one lookup per pair,
// in a single pass.
constexpr const char* kDeletedRows =
    "SELECT p.Id, p.FileName, p.filepath, p.size, p.IsFolder FROM temp.deleted_input AS d "
    "JOIN NEWPREV_BKITABLE AS p ON p.FileName = d.FileName AND p.filepath = d.filepath ORDER BY "
    "d.ord, p.Id";

void readDeletedRows(db::Db& db, std::optional<std::vector<BackUpCrawlFileTO>>& rows, const logging::Logger& log) {
    auto st = db.prepare(kDeletedRows);
    readAll(st, rows, [&](const db::Stmt& s) { return fileListRow(s, log); });
    db.exec("DROP TABLE temp.deleted_input");
}

}  // namespace

std::optional<std::vector<BackUpCrawlFileTO>> NewBackupImageDAOImpl::getAddedORDeletedFilesByComparing(
    ChangeSetMode mode) {
    std::optional<std::vector<BackUpCrawlFileTO>> rows;
    if (mode == ChangeSetMode::ADDED) {
        run(Open::Plain, "SQLException while selcting from backup", [&](db::Db& db) {
            auto st = db.prepare(
                "select FileName , FilePath from NEWBKITABLE EXCEPT select FileName , FilePath "
                "from NEWPREV_BKITABLE");
            readAll(st, rows, [](const db::Stmt& s) {
                BackUpCrawlFileTO f;
                f.fileName = s.getText(0);
                f.completePath = s.getText(1);
                return f;
            });
        });
        return rows;
    }
    run(Open::Plain, "SQLException while selcting from backup", [&](db::Db& db) {
        db.exec(kCreateDeletedInput);
        db.exec(
            "INSERT INTO temp.deleted_input (FileName, filepath) select FileName , FilePath from "
            "NEWPREV_BKITABLE "
            "EXCEPT select FileName , FilePath from NEWBKITABLE");
        auto n = db.prepare("select count(*) from temp.deleted_input");
        logger->debug("INSIDE GET DELETED FILES {}", n.step() ? n.getInt64(0) : 0);
        readDeletedRows(db, rows, logger);
    });
    return rows;
}

std::optional<std::vector<BackUpCrawlFileTO>> NewBackupImageDAOImpl::getDeletedList(
    const std::vector<BackUpCrawlFileTO>& files) {
    logger->debug("INSIDE GET DELETED FILES {}", files.size());
    std::optional<std::vector<BackUpCrawlFileTO>> rows;
    run(Open::Plain, "SQLException while selcting from backup", [&](db::Db& db) {
        db.exec(kCreateDeletedInput);
        {
            // Only the connection's own temporary table is written: a plain
            // transaction, which takes no lock on the list file.
            db.exec("BEGIN");
            auto insert = db.prepare("INSERT INTO temp.deleted_input (FileName, filepath) values(?,?)");
            for (const auto& f : files) {
                insert.bind(1, f.fileName).bind(2, f.completePath).run();
                insert.reset();
            }
            db.exec("COMMIT");
        }
        readDeletedRows(db, rows, logger);
    });
    return rows;
}

GenerationShift NewBackupImageDAOImpl::rotateStepwise(std::int64_t rotation, bool keepCurrent) {
    GenerationShift shift;
    run(Open::Plain, "SQLException while rotating backup file lists", [&](db::Db& db) {
        db.exec(kDropComparisonIndexes);  // left by a comparison that was cut off
        shift = rotateFamily(db, kFileListRotation, kFileListTables, kImageFamily, rotation, logger, keepCurrent);
    });
    return shift;
}

bool NewBackupImageDAOImpl::rollbackStepwise() {
    return run(Open::Plain, "SQLException while rolling back backup file lists",
               [](db::Db& db) { rollbackFamily(db, kFileListRollback, kImageFamily); });
}

std::int64_t NewBackupImageDAOImpl::generationMarker() {
    std::int64_t marker = 0;
    run(Open::Plain, "SQLException while reading the rotation marker",
        [&](db::Db& db) { marker = readMarker(db, kImageFamily); });
    return marker;
}

bool NewBackupImageDAOImpl::insertLocalFiles(const std::vector<LocalFile>& files, CrawlWriteSession* session) {
    const Failure failure("SQLException while inserting list of parent folders");
    return writeOn(
        session, "insert into NEWBKITABLE(FileName,filepath,IsFolder,size) values(?,?,?,?);",
        [&](auto&& body) { return run(Open::Plain, failure, body); },
        [&](const db::DbError& e) { logFailure(failure, e); },
        [&](db::Db&, db::Stmt& st) {
            runEach(st, files, [](db::Stmt& s, const LocalFile& f) {
                s.bind(1, f.name).bind(2, f.absolutePath).bind(3, boolText(f.isDirectory));
                s.bind(4, std::to_string(f.size));
                return true;
            });
        });
}

bool NewBackupImageDAOImpl::insertListOfLocalFilesIntoTable(const std::vector<LocalFile>& files) {
    return insertLocalFiles(files, nullptr);
}

bool NewBackupImageDAOImpl::insertListOfLocalFilesIntoTable(const std::vector<LocalFile>& files,
                                                            CrawlWriteSession& session) {
    return insertLocalFiles(files, &session);
}

namespace {

// What the paths below a folder begin with.
std::string prefixBelow(const std::string& folderPath, const std::string& separator) {
    std::string prefix = folderPath;
    if (prefix.empty() || !prefix.ends_with(separator)) prefix += separator;
    return prefix;
}

// The test that a row's path lies below a folder, by its bytes (see
// PathRange.h), with two parameters (bound by bindBelow).
constexpr const char* kBelowFolder = "(filepath >= ? AND filepath < ?)";

// Binds the range of the paths below the folder at parameters `at` and
// `at` + 1; the next free parameter's index comes back.
int bindBelow(db::Stmt& st, int at, const std::string& folderPath, const std::string& separator) {
    const std::string prefix = prefixBelow(folderPath, separator);
    st.bind(at, prefix).bind(at + 1, prefixEnd(prefix));
    return at + 2;
}

}  // namespace

bool NewBackupImageDAOImpl::keepRowsBelow(const std::string& folderPath, const std::string& separator,
                                          CrawlWriteSession* session) {
    const Failure failure("SQLException while keeping the previous rows of a folder");
    const std::string sql =
        std::string(
            "insert into NEWBKITABLE(FileName,filepath,IsFolder,size) select FileName,filepath,IsFolder,size "
            "from NEWPREV_BKITABLE where ") +
        kBelowFolder + " ORDER BY Id";
    return writeOn(
        session, sql.c_str(), [&](auto&& body) { return run(Open::Plain, failure, body); },
        [&](const db::DbError& e) { logFailure(failure, e); },
        [&](db::Db&, db::Stmt& st) {
            bindBelow(st, 1, folderPath, separator);
            st.run();
        });
}

bool NewBackupImageDAOImpl::keepPreviousRowsBelow(const std::string& folderPath, const std::string& separator) {
    return keepRowsBelow(folderPath, separator, nullptr);
}

bool NewBackupImageDAOImpl::keepPreviousRowsBelow(const std::string& folderPath, const std::string& separator,
                                                  CrawlWriteSession& session) {
    return keepRowsBelow(folderPath, separator, &session);
}

std::optional<bool> NewBackupImageDAOImpl::previousHoldsRowsBelow(const std::string& folderPath,
                                                                  const std::string& separator,
                                                                  CrawlWriteSession& session) {
    bool holds = false;
    try {
        session.read(std::string("select 1 from NEWPREV_BKITABLE where ") + kBelowFolder + " limit 1",
                     [&](db::Db&, db::Stmt& st) {
                         bindBelow(st, 1, folderPath, separator);
                         holds = st.step();
                     });
        return holds;
    } catch (const db::DbError& e) {
        logFailure("SQLException while reading the previous file list", e);
        return std::nullopt;
    }
}

namespace {

// The tests that a row's path lies below any, or below none, of the folders,
// with two parameters per folder (bound by bindOutside).
std::string belowAnyCondition(std::size_t folders) {
    std::string condition = "(0";
    for (std::size_t i = 0; i < folders; ++i) condition += std::string(" OR ") + kBelowFolder;
    return condition + ")";
}

std::string outsideCondition(std::size_t folders) {
    return "NOT " + belowAnyCondition(folders);
}

void bindOutside(db::Stmt& st, const std::vector<std::string>& folderPaths, const std::string& separator) {
    int at = 1;
    for (const auto& folder : folderPaths) at = bindBelow(st, at, folder, separator);
}

}  // namespace

bool NewBackupImageDAOImpl::keepPreviousRowsOutside(const std::vector<std::string>& folderPaths,
                                                    const std::string& separator, CrawlWriteSession& session) {
    const std::string sql =
        "insert into NEWBKITABLE(FileName,filepath,IsFolder,size) select FileName,filepath,IsFolder,size "
        "from NEWPREV_BKITABLE where " +
        outsideCondition(folderPaths.size()) + " ORDER BY Id";
    const Failure failure("SQLException while keeping the previous rows of other folders");
    return writeOn(
        &session, sql.c_str(), [](auto&&) { return false; }, [&](const db::DbError& e) { logFailure(failure, e); },
        [&](db::Db&, db::Stmt& st) {
            bindOutside(st, folderPaths, separator);
            st.run();
        });
}

bool NewBackupImageDAOImpl::keepPreviousRowsNotListedBelow(const std::vector<std::string>& folderPaths,
                                                           const std::string& separator, CrawlWriteSession& session) {
    if (folderPaths.empty()) return true;
    const std::string sql =
        "insert into NEWBKITABLE(FileName,filepath,IsFolder,size) select FileName,filepath,IsFolder,size "
        "from NEWPREV_BKITABLE where " +
        belowAnyCondition(folderPaths.size()) + " AND filepath NOT IN (select filepath from NEWBKITABLE) ORDER BY Id";
    const Failure failure("SQLException while keeping the previous rows of other containers' folders");
    return writeOn(
        &session, sql.c_str(), [](auto&&) { return false; }, [&](const db::DbError& e) { logFailure(failure, e); },
        [&](db::Db&, db::Stmt& st) {
            bindOutside(st, folderPaths, separator);
            st.run();
        });
}

bool NewBackupImageDAOImpl::keepPreviousRowsOf(const std::vector<std::string>& paths, CrawlWriteSession& session) {
    if (paths.empty()) return true;
    const Failure failure("SQLException while keeping the previous rows of entries left to other containers");
    const auto fail = [&](const db::DbError& e) { logFailure(failure, e); };
    const auto none = [](auto&&) { return false; };
    // The paths wait in a table of this connection alone.
    return writeOn(&session, "create temp table if not exists keptEntryPaths(path TEXT PRIMARY KEY)", none, fail,
                   [](db::Db&, db::Stmt& st) { st.run(); }) &&
           writeOn(&session, "delete from temp.keptEntryPaths", none, fail, [](db::Db&, db::Stmt& st) { st.run(); }) &&
           writeOn(&session, "insert or ignore into temp.keptEntryPaths(path) values(?)", none, fail,
                   [&](db::Db&, db::Stmt& st) {
                       runEach(st, paths, [](db::Stmt& s, const std::string& path) {
                           s.bind(1, path);
                           return true;
                       });
                   }) &&
           writeOn(&session,
                   "insert into NEWBKITABLE(FileName,filepath,IsFolder,size) select FileName,filepath,IsFolder,size "
                   "from NEWPREV_BKITABLE where filepath IN (select path from temp.keptEntryPaths) AND filepath NOT "
                   "IN (select filepath from NEWBKITABLE) ORDER BY Id",
                   none, fail, [](db::Db&, db::Stmt& st) { st.run(); }) &&
           writeOn(&session, "delete from temp.keptEntryPaths", none, fail, [](db::Db&, db::Stmt& st) { st.run(); });
}

std::optional<bool> NewBackupImageDAOImpl::previousHoldsRowsOutside(const std::vector<std::string>& folderPaths,
                                                                    const std::string& separator,
                                                                    CrawlWriteSession& session) {
    const std::string sql = "select 1 from NEWPREV_BKITABLE where " + outsideCondition(folderPaths.size()) + " limit 1";
    bool holds = false;
    try {
        session.read(sql, [&](db::Db&, db::Stmt& st) {
            bindOutside(st, folderPaths, separator);
            holds = st.step();
        });
        return holds;
    } catch (const db::DbError& e) {
        logFailure("SQLException while reading the previous file list", e);
        return std::nullopt;
    }
}

void FileListRows::add(std::int64_t id, std::string_view name, std::string_view path, std::string_view size,
                       std::string_view folder, bool allText) {
    Row r;
    r.id = id;
    r.at = static_cast<std::uint32_t>(texts_.size());
    r.name = static_cast<std::uint32_t>(name.size());
    r.path = static_cast<std::uint32_t>(path.size());
    r.size = static_cast<std::uint32_t>(size.size());
    r.folder = static_cast<std::uint32_t>(folder.size());
    r.allText = allText;
    texts_.append(name).append(path).append(size).append(folder);
    rows_.push_back(r);
}

namespace {

// A text column as stored; false when it holds anything else.
bool storedText(sqlite3_stmt* st, int column, std::string_view& text) {
    if (sqlite3_column_type(st, column) != SQLITE_TEXT) {
        text = {};
        return false;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    text = std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
    return true;
}

}  // namespace

bool NewBackupImageDAOImpl::readCurrentRowsAfter(std::int64_t afterId, std::size_t limit, FileListRows& rows,
                                                 CrawlWriteSession& session) {
    rows.clear();
    try {
        session.read("SELECT Id, FileName, filepath, size, IsFolder FROM NEWBKITABLE WHERE Id > ? ORDER BY Id LIMIT ?",
                     [&](db::Db&, db::Stmt& st) {
                         st.bind(1, afterId).bind(2, static_cast<std::int64_t>(limit));
                         sqlite3_stmt* h = st.handle();
                         std::string_view name, path, size, folder;
                         while (st.step()) {
                             bool text = storedText(h, 1, name);
                             text = storedText(h, 2, path) && text;
                             text = storedText(h, 3, size) && text;
                             text = storedText(h, 4, folder) && text;
                             rows.add(sqlite3_column_int64(h, 0), name, path, size, folder, text);
                         }
                     });
        return true;
    } catch (const db::DbError& e) {
        rows.clear();
        logFailure("SQLException while reading the current file list", e);
        return false;
    }
}

bool NewBackupImageDAOImpl::dropCurrentRowsAfter(std::int64_t id, CrawlWriteSession& session) {
    const Failure failure("SQLException while replacing the current file list");
    return writeOn(
        &session, "DELETE FROM NEWBKITABLE WHERE Id > ?", [](auto&&) { return false; },
        [&](const db::DbError& e) { logFailure(failure, e); }, [&](db::Db&, db::Stmt& st) { st.bind(1, id).run(); });
}

bool NewBackupImageDAOImpl::endComparison() {
    return exec(Open::Plain, kDropComparisonIndexes, "SQLException while dropping the comparison indexes");
}

namespace {

// Writes the entries of one list that the other lacks into temp.change_rows
// (in one transaction of the temporary store). An entry is its pair (path,
// name) and its kind (file or folder), as the pair's first row gives it: a
// file that became a folder, or a folder that became a file, is deleted as
// the one and added as the other.
void fillDifference(db::Db& db, ChangeSetMode mode) {
    const bool added = mode == ChangeSetMode::ADDED;
    auto from = db.prepare(added ? "SELECT filepath, FileName, size, IsFolder FROM NEWBKITABLE ORDER BY filepath, "
                                   "FileName, Id"
                                 : "SELECT filepath, FileName, size, IsFolder FROM NEWPREV_BKITABLE ORDER BY "
                                   "filepath, FileName, Id");
    auto other = db.prepare(added ? "SELECT filepath, FileName, IsFolder FROM NEWPREV_BKITABLE ORDER BY filepath, "
                                    "FileName, Id"
                                  : "SELECT filepath, FileName, IsFolder FROM NEWBKITABLE ORDER BY filepath, "
                                    "FileName, Id");
    auto insert = db.prepare("INSERT INTO temp.change_rows (FileName, filepath, size, IsFolder) VALUES (?, ?, ?, ?)");
    // Both orders are SQLite's BINARY collation: bytes compared as unsigned,
    // a shorter text first when it is the other's start, as std::string
    // compares.
    const auto order = [](const std::string& pathA, const std::string& nameA, const std::string& pathB,
                          const std::string& nameB) {
        const int byPath = pathA.compare(pathB);
        return byPath != 0 ? byPath : nameA.compare(nameB);
    };
    // Only the temporary store is written: a plain transaction, which takes
    // no write lock on the list file.
    db.exec("BEGIN");
    bool otherMore = other.step();
    std::string otherPath = otherMore ? other.getString(0) : std::string();
    std::string otherName = otherMore ? other.getString(1) : std::string();
    std::string lastPath;
    std::string lastName;
    bool first = true;
    while (from.step()) {
        std::string path = from.getString(0);
        std::string name = from.getString(1);
        if (!first && path == lastPath && name == lastName) continue;  // the pair's later rows
        first = false;
        while (otherMore && order(otherPath, otherName, path, name) < 0) {
            otherMore = other.step();
            if (otherMore) {
                otherPath = other.getString(0);
                otherName = other.getString(1);
            }
        }
        // The other list's cursor stands on the pair's first row there.
        const bool inBoth = otherMore && otherPath == path && otherName == name &&
                            isTrueText(other.getText(2)) == isTrueText(from.getText(3));
        if (!inBoth) {
            insert.bind(1, name).bind(2, path);
            if (added) {
                insert.bindNull(3).bindNull(4);
            } else {
                insert.bind(3, from.getText(2)).bind(4, from.getText(3));
            }
            insert.run();
            insert.reset();
        }
        lastPath = std::move(path);
        lastName = std::move(name);
    }
    db.exec("COMMIT");
}

// Whether both lists hold the same entries (pair and kind) in the same order
// of their rows: a tree walked again without a change is written in the
// order of the last walk, and then neither list has an entry the other
// lacks. One read of each list in row order (no sort); the first difference
// ends it.
bool sameListsInRowOrder(db::Db& db) {
    auto a = db.prepare("SELECT FileName, filepath, IsFolder FROM NEWBKITABLE ORDER BY Id");
    auto b = db.prepare("SELECT FileName, filepath, IsFolder FROM NEWPREV_BKITABLE ORDER BY Id");
    for (;;) {
        const bool moreA = a.step();
        if (moreA != b.step()) return false;
        if (!moreA) return true;
        if (!sameValue(a.handle(), b.handle(), 0) || !sameValue(a.handle(), b.handle(), 1) ||
            isTrueText(a.getText(2)) != isTrueText(b.getText(2)))
            return false;
    }
}

}  // namespace

bool NewBackupImageDAOImpl::forEachChangePage(ChangeSetMode mode, std::size_t limit,
                                              const std::function<void(std::vector<BackUpCrawlFileTO>&)>& page) {
    if (limit == 0) limit = 1;
    return run(Open::Plain, "SQLException while selcting from backup", [&](db::Db& db) {
        db.exec(
            "CREATE TEMP TABLE IF NOT EXISTS change_rows (ord INTEGER PRIMARY KEY, FileName TEXT, filepath TEXT, "
            "size TEXT, IsFolder TEXT); "
            "DELETE FROM temp.change_rows;");
        // The set difference by name, path and kind: both lists read side by
        // side in (path, name) order, as SQLite sorts them in its temporary
        // store. Nothing is written to the list file (no index to build and
        // drop, no journal), and the rows come out as the NOT EXISTS query
        // with GROUP BY gave them: one per pair, in pair order, a deleted
        // pair with its previous list's first row (folder flag and size).
        db.exec("PRAGMA cache_size = -65536");
        if (sameListsInRowOrder(db)) {
            db.exec("DROP TABLE temp.change_rows");
            return;
        }
        fillDifference(db, mode);
        std::int64_t after = 0;
        std::vector<BackUpCrawlFileTO> rows;
        for (;;) {
            rows.clear();
            auto st = db.prepare(
                "SELECT ord, FileName, filepath, size, IsFolder FROM temp.change_rows WHERE ord > ? ORDER BY ord "
                "LIMIT ?");
            st.bind(1, after).bind(2, static_cast<std::int64_t>(limit));
            while (st.step()) {
                BackUpCrawlFileTO f;
                after = st.getInt64(0);
                f.fileName = st.getText(1);
                f.completePath = st.getText(2);
                if (mode == ChangeSetMode::DELETED) {
                    f.fileSize = parseDecimalOrZero(st.getText(3), logger, "size");
                    f.isFolder = isTrueText(st.getText(4));
                }
                rows.push_back(std::move(f));
            }
            if (rows.empty()) break;
            page(rows);
            if (rows.size() < limit) break;
        }
        db.exec("DROP TABLE temp.change_rows");
    });
}

bool NewBackupImageDAOImpl::rotateGenerations() {
    return run(Open::Plain, "SQLException while rotating backup file lists",
               [](db::Db& db) { runInTransaction(db, kFileListRotation); });
}

bool NewBackupImageDAOImpl::rollbackGenerations() {
    return run(Open::Plain, "SQLException while rolling back backup file lists",
               [](db::Db& db) { runInTransaction(db, kFileListRollback); });
}

}  // namespace quillon
