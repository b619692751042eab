#pragma once
// The rows that the sync engine keeps (snapshot tables, upload and download
// queues) and the attaching of a snapshot file to a connection.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Inserts sync rows into one table through a connection of its own, all in
// one write transaction: one commit (one round of disk syncs) for any number
// of rows, where a list store commits every thousand. Other connections see
// none of the rows before commit(); a crash before it leaves the table as it
// was. Failures are logged with the message given and make the writer fail
// (every later call returns false and commits nothing).
class SyncRowWriter {
  public:
    // Opens the existing file and begins the transaction (`table` must be a
    // validated name); failed() tells whether that worked.
    SyncRowWriter(const std::filesystem::path& file, const std::string& table, bool withRevision, logging::Logger log,
                  std::string_view failure);
    // Rolls back what was not committed.
    ~SyncRowWriter();
    SyncRowWriter(const SyncRowWriter&) = delete;
    SyncRowWriter& operator=(const SyncRowWriter&) = delete;

    bool add(const FileTO& row);
    bool add(const std::vector<FileTO>& rows);
    // Commits the rows added; the writer is closed afterwards.
    bool commit();
    bool failed() const { return failed_; }
    std::size_t added() const { return count_; }

  private:
    void fail(const std::exception& e);

    logging::Logger log_;
    std::string failure_;
    db::Db db_;
    db::Stmt insert_;
    bool withRevision_ = false;
    bool inTransaction_ = false;
    bool failed_ = false;
    std::size_t count_ = 0;
};

// Attaches the database file under the schema name. The file must exist:
// ATTACH would otherwise create an empty one. Raises db::DbError.
void attachExisting(db::Db& db, const std::filesystem::path& file, const std::string& schema);
void detach(db::Db& db, const std::string& schema);

}  // namespace quillon
