#include "db/QueueTableDAO.h"

#include <string>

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
    : TransferQueueDAO(std::move(uploadDbFile), "UploadTableImpl", kUpload) {}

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

DownloadTableImpl::DownloadTableImpl(std::filesystem::path downloadDbFile)
    : TransferQueueDAO(std::move(downloadDbFile), "DownloadTableImpl", kDownload) {}

DodTableImpl::DodTableImpl(std::filesystem::path dodDbFile) : BaseDAO(std::move(dodDbFile), "DodTableImpl") {}

}  // namespace quillon
