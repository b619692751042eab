#pragma once
// The rows that the sync engine keeps (snapshot tables, upload and download
// queues) and the attaching of a snapshot file to a connection.

#include <filesystem>
#include <optional>

#include "db/BaseDAO.h"

namespace quillon {

// The columns of a snapshot or queue row, looked up once per query.
struct SyncFileColumns {
    explicit SyncFileColumns(const db::Stmt& st, bool withRevision = false);
    int filename, filepath, miniCloudId, checksum, metadata, modifiedtimestamp, folder, exist;
    int fileRevId = -1;
};

// One row as a FileTO: folder and exist flags read as "equals 1", the time
// parsed as a decimal number.
FileTO syncFileRow(const db::Stmt& st, const SyncFileColumns& c, const logging::Logger& log);

// Reads every row of the query as a FileTO (see readAll for the results).
void readSyncFiles(db::Stmt& st, std::optional<std::vector<FileTO>>& rows, const logging::Logger& log,
                   bool withRevision = false);

// Binds the eight columns of a snapshot or upload row (filename, filepath,
// miniCloudId, checksum, metadata, modifiedtimestamp, folder, exist); with
// the revision, the download row's nine (fileRevId between folder and exist).
void bindSyncFile(db::Stmt& st, const FileTO& f, bool withRevision = false);

// Attaches the database file under the schema name. The file must exist:
// ATTACH would otherwise create an empty one. Raises db::DbError.
void attachExisting(db::Db& db, const std::filesystem::path& file, const std::string& schema);
void detach(db::Db& db, const std::string& schema);

}  // namespace quillon
