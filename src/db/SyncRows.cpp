/*
 * Translates between FileTO objects and the rows of snapshot and queue tables, and writes such
 * rows in bulk. Reading goes by column name: SyncFileColumns resolves the indexes once and
 * syncFileRow() uses them for each row. Writing goes by position, so bindSyncFile() and the INSERT
 * of SyncRowWriter must agree with the column order of the table. A SyncRowWriter opens its
 * transaction on construction, takes rows through add() and ends with commit(); the first DbError
 * makes it refuse further rows.
 */
#include "db/SyncRows.h"

#include <sqlite3.h>

#include <string>

namespace quillon {

// Raises DbError if a column is missing. The index -1 marks a query without fileRevId, which
// syncFileRow() checks before reading it.
SyncFileColumns::SyncFileColumns(const db::Stmt& st, bool withRevision)
    : filename(st.column("filename")),
      filepath(st.column("filepath")),
      miniCloudId(st.column("miniCloudId")),
      checksum(st.column("checksum")),
      metadata(st.column("metadata")),
      modifiedtimestamp(st.column("modifiedtimestamp")),
      folder(st.column("folder")),
      exist(st.column("exist")),
      fileRevId(withRevision ? st.column("fileRevId") : -1) {}

FileTO syncFileRow(const db::Stmt& st, const SyncFileColumns& c, const logging::Logger& log) {
    FileTO f;
    f.fileName = st.getText(c.filename);
    f.abstractFilePath = st.getText(c.filepath);
    f.miniCloudId = st.getText(c.miniCloudId);
    f.md5checksum = st.getText(c.checksum);
    f.metaData = st.getText(c.metadata);
    f.lastModifiedTimestamp = parseDecimalOrZero(st.getText(c.modifiedtimestamp), log, "modifiedtimestamp");
    // Only 1 counts as true: 0, 2 and NULL all give false.
    f.isFolder = st.getInt64(c.folder) == 1;
    f.isExists = st.getInt64(c.exist) == 1;
    if (c.fileRevId >= 0) f.fileRevisionId = st.getText(c.fileRevId);
    return f;
}

void readSyncFiles(db::Stmt& st, std::optional<std::vector<FileTO>>& rows, const logging::Logger& log,
                   bool withRevision) {
    // Kept outside the lambda so that the lookup on the first row serves the rest. A query without
    // rows never looks a column up.
    std::optional<SyncFileColumns> columns;
    readAll(st, rows, [&](const db::Stmt& s) {
        if (!columns) columns.emplace(s, withRevision);
        return syncFileRow(s, *columns, log);
    });
}

// The flags are bound as 1 or 0 because bind() refuses a bool. With a revision, fileRevId takes
// position 8 and exist moves from 8 to 9.
void bindSyncFile(db::Stmt& st, const FileTO& f, bool withRevision) {
    st.bind(1, f.fileName).bind(2, f.abstractFilePath).bind(3, f.miniCloudId).bind(4, f.md5checksum);
    st.bind(5, f.metaData).bind(6, std::to_string(f.lastModifiedTimestamp)).bind(7, f.isFolder ? 1 : 0);
    if (withRevision) {
        st.bind(8, f.fileRevisionId).bind(9, f.isExists ? 1 : 0);
    } else {
        st.bind(8, f.isExists ? 1 : 0);
    }
}

SyncRowWriter::SyncRowWriter(const std::filesystem::path& file, const std::string& table, bool withRevision,
                             logging::Logger log, std::string_view failure)
    : log_(std::move(log)), failure_(failure), withRevision_(withRevision) {
    try {
        db_ = db::Db::open(file, db::OpenMode::ExistingOnly, BaseDAO::busyTimeout());
        // Prepared before BEGIN, so a missing table or a wrong column count fails without taking
        // the write lock.
        insert_ = db_.prepare("INSERT INTO " + table +
                              (withRevision ? " Values(?,?,?,?,?,?,?,?,?);" : " Values(?,?,?,?,?,?,?,?);"));
        db_.exec("BEGIN IMMEDIATE");
        inTransaction_ = true;
    } catch (const db::DbError& e) {
        fail(e);
    }
}

SyncRowWriter::~SyncRowWriter() {
    insert_ = db::Stmt();
    // SQLite ends a transaction by itself after some errors, such as a full disk; autocommit()
    // then reports true and there is nothing left to roll back.
    if (inTransaction_ && db_.valid() && !db_.autocommit()) {
        char* error = nullptr;
        // Called directly because db_.exec() raises on failure, and an exception leaving a
        // destructor ends the program.
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, &error);
        sqlite3_free(error);
    }
}

void SyncRowWriter::fail(const std::exception& e) {
    log_->error("{}\n{}", failure_, e.what());
    failed_ = true;
}

bool SyncRowWriter::add(const FileTO& row) {
    if (failed_ || !inTransaction_) return false;
    try {
        bindSyncFile(insert_, row, withRevision_);
        insert_.run();
        // Skipped when run() raises, which does no harm as failed_ keeps the statement from being
        // used again.
        insert_.reset();
        ++count_;
        return true;
    } catch (const db::DbError& e) {
        fail(e);
        return false;
    }
}

bool SyncRowWriter::add(const std::vector<FileTO>& rows) {
    for (const auto& row : rows)
        if (!add(row)) return false;
    return true;
}

bool SyncRowWriter::commit() {
    if (failed_ || !inTransaction_) return false;
    try {
        // The statement must be finalized before close(), since SQLite refuses to close a
        // connection that still has one.
        insert_ = db::Stmt();
        db_.exec("COMMIT");
        // Cleared before close(), so that an error there does not send the destructor to roll back
        // rows already committed.
        inTransaction_ = false;
        db_.close();
        return true;
    } catch (const db::DbError& e) {
        fail(e);
        return false;
    }
}

void attachExisting(db::Db& db, const std::filesystem::path& file, const std::string& schema) {
    std::error_code ec;
    // With the error_code overload a failed check counts as "not a file", and callers have only
    // DbError to catch.
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw db::DbError(SQLITE_CANTOPEN, "unable to open database: " + file.string() + " does not exist");
    }
    // ATTACH accepts parameters for both file and schema, so neither needs quoting.
    db.prepare("ATTACH DATABASE ? AS ?").bind(1, file.string()).bind(2, schema).run();
}

void detach(db::Db& db, const std::string& schema) {
    db.prepare("DETACH DATABASE ?").bind(1, schema).run();
}

}  // namespace quillon
