#include "db/QueueTableDAO.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "db/QuillonSQLConstants.h"
#include "db/SyncRows.h"
#include "model/StringLiterals.h"

namespace quillon {

namespace {

const QueueTable kUpload = {
    "UploadTable",
    false,
    QuillonSQLConstants::CREATE_TABLE_UPLOAD_SQLQUERY,
    "SQLException while createing Upload Table",
    "SQLException while clearing Upload Table",
    "SQLException while geting Row Count From Table",
    "SQLException while insert List To upload Table",
    "SQLException while removing from Upload Table",
    "SQLException while selecting List From Table",
    "SQLException while selecting Sorted List From Upload Table",
};

const QueueTable kDownload = {
    "DownloadTable",
    true,
    QuillonSQLConstants::CREATE_TABLE_DOWNLOAD_SQLQUERY,
    "SQLException while creating Download Table",
    "SQLException while clear download Table",
    "SQLException while getting RowCount From download Table.",
    "SQLException while inserting List To download Table",
    "SQLException while removing From Table",
    "SQLException while selecting List From Table ",
    "SQLException while selecting Sorted List From download Table ",
};

}  // namespace

TransferQueueDAO::TransferQueueDAO(std::filesystem::path dbFile, const std::string& loggerName,
                                   const QueueTable& queue_)
    : BaseDAO(std::move(dbFile), loggerName), queue(queue_) {}

bool TransferQueueDAO::moveFolder(const std::string& from, const std::string& to, const std::string& separator) {
    const std::string below = from + separator;
    return run(Open::Plain, "SQLException while moving queued entries to a renamed folder", [&](db::Db& db) {
        // Lengths in characters, as substr counts them.
        db.prepare(std::string("UPDATE ") + queue.table +
                   " SET filepath = ?1 || substr(filepath, length(?2) + 1) WHERE filepath = ?2 OR "
                   "substr(filepath, 1, length(?3)) = ?3")
            .bind(1, to)
            .bind(2, from)
            .bind(3, below)
            .run();
    });
}

void TransferQueueDAO::clearQueue() {
    run(Open::Plain, queue.clearFailure, [&](db::Db& db) { db.exec(std::string("delete from ") + queue.table); });
}

bool TransferQueueDAO::createQueue() {
    return run(Open::ForCreating, queue.createFailure, [&](db::Db& db) { db.exec(queue.createSql); });
}

std::int64_t TransferQueueDAO::rowCount() {
    std::int64_t n = 0;
    run(Open::Plain, queue.countFailure, [&](db::Db& db) {
        auto st = db.prepare(std::string("select count(*) from ") + queue.table);
        if (st.step()) n = st.getInt64(0);
    });
    return n;
}

std::int64_t TransferQueueDAO::fileRowCount() {
    std::int64_t n = 0;
    run(Open::Plain, queue.countFailure, [&](db::Db& db) {
        auto st = db.prepare(std::string("select count(*) from ") + queue.table + " where folder != 1");
        if (st.step()) n = st.getInt64(0);
    });
    return n;
}

bool TransferQueueDAO::insertList(const std::vector<FileTO>& files) {
    return run(Open::Plain, queue.insertFailure, [&](db::Db& db) {
        auto st = db.prepare(queue.withRevision ? "INSERT INTO DownloadTable Values(?,?,?,?,?,?,?,?,?);"
                                                : "INSERT INTO UploadTable Values(?,?,?,?,?,?,?,?);");
        std::size_t i = 0;
        writeRows(db, st, files, CommitPoints::EveryThousand, [&](db::Stmt& s, const FileTO& f) {
            if (queue.withRevision && i % 1000 == 0) logger->info("Record count reached Thousand.");
            ++i;
            bindSyncFile(s, f, queue.withRevision);
            return true;
        });
    });
}

void TransferQueueDAO::removeOne(const FileTO& file) {
    run(Open::Plain, queue.removeFailure, [&](db::Db& db) {
        db.prepare(std::string("delete from ") + queue.table + " where filepath=? and filename= ?;")
            .bind(1, file.abstractFilePath)
            .bind(2, file.fileName)
            .run();
    });
}

std::vector<FileTO> TransferQueueDAO::select(bool sorted) {
    // The depth of an entry is the number of separators in its folder path;
    // the separator is the one the stored paths use.
    std::optional<std::vector<FileTO>> rows;
    run(Open::Plain, sorted ? queue.sortedFailure : queue.selectFailure, [&](db::Db& db) {
        std::string sql = std::string("select * from ") + queue.table;
        if (sorted) sql += " Order By folder Desc,(Length(filepath) - Length(REPLACE(filepath,?,''))) Asc;";
        auto st = db.prepare(sql);
        if (sorted) st.bind(1, StringLiterals::FILE_SEPARATOR());
        readSyncFiles(st, rows, logger, queue.withRevision);
    });
    return rows ? std::move(*rows) : std::vector<FileTO>{};
}

UploadTableImpl::UploadTableImpl(std::filesystem::path uploadDbFile)
    : TransferQueueDAO(std::move(uploadDbFile), "UploadTableImpl", kUpload) {
    // The upload workers' connection, kept for a run:
    // - a page cache of 32 MiB: the table and its index, or the part of them
    //   a run's deletes of half a second touch, stay in memory (with the
    //   default 2 MiB a group of deletes in a table of 100 000 rows read
    //   pages again and wrote changed ones out before the commit, with a
    //   journal sync each time);
    // - the cells of deleted rows are still overwritten in the pages that
    //   hold them, but pages the deletes free are not written over as well
    //   (half of a commit's writes); the entries' names stay in the run's
    //   snapshot anyway.
    setKeptConnectionPragmas("PRAGMA cache_size = -32768; PRAGMA secure_delete = FAST");
}

void UploadTableImpl::removeFromTable(const FileTO& file) {
    logger->debug("time before removing entry");
    removeOne(file);
    logger->debug("time after removing entry");
}

bool UploadTableImpl::updateTable(const std::vector<RenamedTO>& files) {
    // Each rename commits by itself.
    return run(Open::Plain, "SQLException while update Table", [&](db::Db& db) {
        auto st = db.prepare("UPDATE UploadTable SET filename=? Where filename=? And filepath=?");
        for (const auto& f : files) {
            st.bind(1, f.newfileName).bind(2, f.oldFileName).bind(3, f.abstractFilePath).run();
            st.reset();
        }
    });
}

std::optional<std::vector<FileTO>> UploadTableImpl::selectSortedPage(UploadCursor& cursor, std::size_t limit) {
    std::optional<std::vector<FileTO>> rows;
    run(Open::Plain, queue.sortedFailure, [&](db::Db& db) {
        auto st = db.prepare(
            "select * from (select *, rowid as qn_rowid, (Length(filepath) - Length(REPLACE(REPLACE(filepath,'/',''),"
            "'\\',''))) as qn_depth, (case when folder=1 then 1 else 0 end) as qn_kind from UploadTable) where "
            "qn_kind < ? or "
            "(qn_kind = ? and (qn_depth > ? or (qn_depth = ? and qn_rowid > ?))) order by qn_kind desc, qn_depth, "
            "qn_rowid limit ?");
        st.bind(1, cursor.folder)
            .bind(2, cursor.folder)
            .bind(3, cursor.depth)
            .bind(4, cursor.depth)
            .bind(5, cursor.rowId)
            .bind(6, static_cast<std::int64_t>(limit));
        std::optional<SyncFileColumns> columns;
        int rowIdColumn = -1, depthColumn = -1, kindColumn = -1;
        readAll(st, rows, [&](const db::Stmt& s) {
            if (!columns) {
                columns.emplace(s, false);
                rowIdColumn = s.column("qn_rowid");
                depthColumn = s.column("qn_depth");
                kindColumn = s.column("qn_kind");
            }
            cursor.rowId = s.getInt64(rowIdColumn);
            cursor.depth = s.getInt64(depthColumn);
            cursor.folder = s.getInt64(kindColumn);
            return syncFileRow(s, *columns, logger);
        });
    });
    return rows;
}

namespace {

// The ids as one JSON array of numbers, for json_each: a list of any length
// is one bound value, so a page or a group of deletes is one statement (one
// lock of the file, one look at its change counter) rather than one per id.
std::string jsonIdList(std::span<const std::int64_t> ids) {
    std::string list;
    list.reserve(ids.size() * 8 + 2);
    list += '[';
    char digits[24];
    for (const auto id : ids) {
        if (list.size() > 1) list += ',';
        const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
        list.append(digits, end);
    }
    list += ']';
    return list;
}

}  // namespace

std::optional<std::vector<std::int64_t>> UploadTableImpl::selectSortedRowIds(std::size_t* folderRows) {
    struct Key {
        std::int64_t folder, depth, rowId;
    };
    std::optional<std::vector<Key>> keys;
    runOnKeptConnection(queue.sortedFailure, [&](db::Db& db) {
        // Every row's id, kind and depth go straight into the list from one
        // step over the table (no step, and no text, per row); the sort is
        // done here. The depth counts both separators, as the paged read does.
        std::vector<Key> read;
        const auto collect = db.defineFunction("qn_sending_key", 3, [&read](const db::FunctionArgs& a) {
            std::int64_t depth = 0;
            for (const char c : a.getText(2)) depth += c == '/' || c == '\\' ? 1 : 0;
            read.push_back({a.getInt64(1), depth, a.getInt64(0)});
            return std::int64_t{0};
        });
        db.prepare("select count(qn_sending_key(rowid, folder=1, filepath)) from UploadTable").run();
        keys = std::move(read);
    });
    if (!keys) return std::nullopt;
    // Folders first, then by depth, shallow first, then in row order.
    std::sort(keys->begin(), keys->end(), [](const Key& a, const Key& b) {
        if (a.folder != b.folder) return a.folder > b.folder;
        if (a.depth != b.depth) return a.depth < b.depth;
        return a.rowId < b.rowId;
    });
    std::vector<std::int64_t> ids;
    ids.reserve(keys->size());
    for (const Key& k : *keys) ids.push_back(k.rowId);
    if (folderRows)
        *folderRows = static_cast<std::size_t>(
            std::count_if(keys->begin(), keys->end(), [](const Key& k) { return k.folder != 0; }));
    return ids;
}

std::optional<std::vector<QueuedRow>> UploadTableImpl::selectRows(std::span<const std::int64_t> rowIds) {
    const std::string list = jsonIdList(rowIds);
    std::optional<std::vector<std::pair<std::int64_t, QueuedRow>>> found;
    runOnKeptConnection(queue.selectFailure, [&](db::Db& db) {
        // The ids' list drives the join, so the rows come in its order; their
        // places in it come along all the same (a sort in SQL would cost more
        // than the reading), and put them in order should they not.
        auto st = db.prepare(
            "select j.key as qn_position, u.rowid as qn_rowid, u.* from json_each(?) as j cross join UploadTable as u "
            "on u.rowid = j.value");
        st.bind(1, list);
        std::optional<SyncFileColumns> columns;
        readAll(st, found, [&](const db::Stmt& s) {
            if (!columns) columns.emplace(s, false);
            return std::pair(s.getInt64(0), QueuedRow{s.getInt64(1), syncFileRow(s, *columns, logger)});
        });
    });
    if (!found) return std::nullopt;
    const auto byPosition = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(found->begin(), found->end(), byPosition)) std::sort(found->begin(), found->end(), byPosition);
    std::vector<QueuedRow> rows;
    rows.reserve(found->size());
    for (auto& [position, row] : *found) rows.push_back(std::move(row));
    return rows;
}

bool UploadTableImpl::removeRows(std::span<const QueuedRowKey> rows) {
    return deleteRows(rows, false);
}

bool UploadTableImpl::removeLastRows(std::span<const QueuedRowKey> rows) {
    return deleteRows(rows, true);
}

bool UploadTableImpl::deleteRows(std::span<const QueuedRowKey> rows, bool mayBeAll) {
    if (rows.empty()) return true;
    std::vector<const QueuedRowKey*> byId;
    byId.reserve(rows.size());
    for (const auto& r : rows) byId.push_back(&r);
    std::sort(byId.begin(), byId.end(), [](const auto* a, const auto* b) { return a->rowId < b->rowId; });
    std::vector<std::int64_t> ids;
    ids.reserve(byId.size());
    for (const auto* r : byId) ids.push_back(r->rowId);
    const std::string list = jsonIdList(ids);
    return runOnKeptConnection(queue.removeFailure, [&](db::Db& db) {
        // A row is found by its id; it goes only while the id still holds
        // the entry it was read with (an id can come back for another entry
        // once its row was deleted).
        const auto holds = db.defineFunction("qn_holds_entry", 3, [&](const db::FunctionArgs& a) {
            const std::int64_t id = a.getInt64(0);
            const auto at = std::lower_bound(ids.begin(), ids.end(), id);
            if (at == ids.end() || *at != id) return std::int64_t{0};
            const QueuedRowKey& r = *byId[static_cast<std::size_t>(at - ids.begin())];
            return std::int64_t{a.getText(1) == r.filePath && a.getText(2) == r.fileName};
        });
        db::Txn txn(db);
        bool all = false;
        if (mayBeAll) {
            // Inside the write transaction nobody else changes the table: it
            // holds these rows and no other when it has as many rows as they
            // are and each of its rows is one of them.
            auto count = db.prepare("select count(*) from UploadTable");
            const std::int64_t held = count.step() ? count.getInt64(0) : -1;
            if (held == static_cast<std::int64_t>(ids.size())) {
                auto matching =
                    db.prepare("select count(*) from UploadTable where qn_holds_entry(rowid, filepath, filename)");
                all = matching.step() && matching.getInt64(0) == held;
            }
        }
        if (all) {
            // Emptied in one step: no page is changed row by row.
            db.exec("delete from UploadTable");
        } else {
            db.prepare(
                  "delete from UploadTable where rowid in (select value from json_each(?)) and "
                  "qn_holds_entry(rowid, filepath, filename)")
                .bind(1, list)
                .run();
        }
        txn.commit();
    });
}

bool UploadTableImpl::removeEntries(const std::vector<FileTO>& keys) {
    if (keys.empty()) return true;
    return run(Open::Plain, queue.removeFailure, [&](db::Db& db) {
        auto st = db.prepare("delete from UploadTable where filepath=? and filename=?;");
        writeRows(db, st, keys, CommitPoints::AtEnd, [](db::Stmt& s, const FileTO& f) {
            s.bind(1, f.abstractFilePath).bind(2, f.fileName);
            return true;
        });
    });
}

bool TransferQueueDAO::containsEntry(const Text& filePath, const Text& fileName) {
    bool found = false;
    run(Open::Plain, queue.selectFailure, [&](db::Db& db) {
        auto st = db.prepare("select 1 from " + std::string(queue.table) + " where filepath=? and filename=? limit 1;");
        st.bind(1, filePath).bind(2, fileName);
        found = st.step();
    });
    return found;
}

std::unique_ptr<SyncRowWriter> UploadTableImpl::openWriter() {
    auto writer = std::make_unique<SyncRowWriter>(connectionURL, queue.table, false, logger, queue.insertFailure);
    if (writer->failed()) return nullptr;
    return writer;
}

DownloadTableImpl::DownloadTableImpl(std::filesystem::path downloadDbFile)
    : TransferQueueDAO(std::move(downloadDbFile), "DownloadTableImpl", kDownload) {}

std::int64_t DownloadTableImpl::countRows(bool folders) {
    std::int64_t n = 0;
    run(Open::Plain, queue.countFailure, [&](db::Db& db) {
        auto st = db.prepare("select count(*) from DownloadTable where folder=?");
        st.bind(1, folders ? 1 : 0);
        if (st.step()) n = st.getInt64(0);
    });
    return n;
}

std::optional<std::vector<FileTO>> DownloadTableImpl::selectSortedPage(bool folders, QueueCursor& cursor,
                                                                       std::size_t limit) {
    std::optional<std::vector<FileTO>> rows;
    run(Open::Plain, queue.sortedFailure, [&](db::Db& db) {
        // Folders go shallow first (parents before children); files in row
        // order, which the row id's index serves without a scan per page.
        auto st = db.prepare(
            folders ? "select *, rowid as qn_rowid, (Length(filepath) - Length(REPLACE(filepath,?,''))) as qn_depth "
                      "from DownloadTable where folder=1 and (qn_depth > ? or (qn_depth = ? and rowid > ?)) order by "
                      "qn_depth, rowid limit ?"
                    : "select *, rowid as qn_rowid, ? as qn_depth from DownloadTable where rowid > ? and folder=0 "
                      "order by rowid limit ?");
        if (folders) {
            st.bind(1, StringLiterals::FILE_SEPARATOR())
                .bind(2, cursor.depth)
                .bind(3, cursor.depth)
                .bind(4, cursor.rowId)
                .bind(5, static_cast<std::int64_t>(limit));
        } else {
            st.bind(1, std::int64_t{0}).bind(2, cursor.rowId).bind(3, static_cast<std::int64_t>(limit));
        }
        std::optional<SyncFileColumns> columns;
        int rowIdColumn = -1, depthColumn = -1;
        readAll(st, rows, [&](const db::Stmt& s) {
            if (!columns) {
                columns.emplace(s, true);
                rowIdColumn = s.column("qn_rowid");
                depthColumn = s.column("qn_depth");
            }
            cursor.rowId = s.getInt64(rowIdColumn);
            cursor.depth = s.getInt64(depthColumn);
            return syncFileRow(s, *columns, logger);
        });
    });
    return rows;
}

namespace {

// A database file attached under a schema name for one operation, detached
// when it ends (after a failure the connection is closed or dropped right
// after, which detaches it too).
class Attached {
  public:
    Attached(db::Db& db, const std::filesystem::path& file, std::string schema) : db_(db), schema_(std::move(schema)) {
        attachExisting(db_, file, schema_);
    }
    ~Attached() {
        try {
            detach(db_, schema_);
        } catch (const db::DbError&) {
            // see above
        }
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

  private:
    db::Db& db_;
    std::string schema_;
};

}  // namespace

bool DownloadTableImpl::closeEntries(const std::filesystem::path& snapshotFile, const std::string& table,
                                     const std::vector<FileTO>& fromQueue, const std::vector<FileTO>& asIs,
                                     const std::vector<FileTO>& remove, const std::function<void()>& beforeCommit) {
    static constexpr const char* kFailure = "SQLException while closing finished download entries";
    if (!QuillonSQLConstants::isImageTableName(table)) {
        logger->error("{}: not a snapshot name: {}", kFailure, table);
        return false;
    }
    if (fromQueue.empty() && asIs.empty() && remove.empty()) return true;
    return runOnKeptConnection(kFailure, [&](db::Db& db) {
        const Attached snapshot(db, snapshotFile, "closing");
        // One commit for both files: the snapshot entry and the queue's row
        // change together or not at all.
        db::Txn txn(db);
        {
            auto store = db.prepare("INSERT INTO closing." + table + " Values(?,?,?,?,?,?,?,?);");
            const auto put = [&](const FileTO& f) {
                bindSyncFile(store, f);
                store.run();
                store.reset();
            };
            auto select = db.prepare("select * from main.DownloadTable where filepath=? and filename=?");
            std::optional<SyncFileColumns> columns;
            for (const FileTO& key : fromQueue) {
                select.bind(1, key.abstractFilePath).bind(2, key.fileName);
                if (select.step()) {
                    if (!columns) columns.emplace(select, true);
                    const FileTO row = syncFileRow(select, *columns, logger);
                    select.reset();
                    put(row);
                } else {
                    select.reset();
                }
            }
            for (const FileTO& f : asIs) put(f);
            auto erase = db.prepare("delete from main.DownloadTable where filepath=? and filename=?;");
            for (const FileTO& key : remove) {
                erase.bind(1, key.abstractFilePath).bind(2, key.fileName).run();
                erase.reset();
            }
        }
        if (beforeCommit) beforeCommit();
        txn.commit();
    });
}

bool DownloadTableImpl::appendStaged(const std::filesystem::path& stageFile) {
    return run(Open::Plain, queue.insertFailure, [&](db::Db& db) {
        const Attached reply(db, stageFile, "reply");
        db::Txn txn(db);
        db.exec(
            "INSERT INTO main.DownloadTable SELECT filename, filepath, miniCloudId, checksum, metadata, "
            "modifiedtimestamp, folder, fileRevId, exist FROM reply.Staged ORDER BY rowid;");
        txn.commit();
    });
}

namespace {
constexpr const char* kStageFailure = "SQLException while staging the download entries of an answer";
}

DownloadReplyStage::DownloadReplyStage(std::filesystem::path stageFile)
    : BaseDAO(std::move(stageFile), "DownloadReplyStage") {}

bool DownloadReplyStage::reset() {
    remove();
    return run(Open::ForCreating, kStageFailure, [&](db::Db& db) {
        // The download queue's columns, without its key: rows are kept as
        // given, duplicates and order included.
        db.exec(
            "CREATE TABLE Staged (filename, filepath, miniCloudId, checksum, metadata, modifiedtimestamp, folder, "
            "fileRevId, exist);");
    });
}

bool DownloadReplyStage::add(const std::vector<FileTO>& files) {
    if (files.empty()) return true;
    return run(Open::Plain, kStageFailure, [&](db::Db& db) {
        // A scratch file: a crash loses nothing that is not sent again.
        db.exec("PRAGMA synchronous=OFF;");
        auto st = db.prepare("INSERT INTO Staged VALUES(?,?,?,?,?,?,?,?,?);");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const FileTO& f) {
            bindSyncFile(s, f, true);
            return true;
        });
    });
}

std::int64_t DownloadReplyStage::count() {
    std::int64_t n = 0;
    run(Open::Plain, kStageFailure, [&](db::Db& db) {
        auto st = db.prepare("select count(*) from Staged");
        if (st.step()) n = st.getInt64(0);
    });
    return n;
}

void DownloadReplyStage::remove() {
    closeConnection();
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(connectionURL.string() + suffix, ec);
}

DodTableImpl::DodTableImpl(std::filesystem::path dodDbFile) : BaseDAO(std::move(dodDbFile), "DodTableImpl") {}

}  // namespace quillon
