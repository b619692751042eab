#pragma once
// The sync engine's persistent transfer queues: UploadTable and DownloadTable,
// each in a file of the same name, keyed on (filename, filepath) so an entry
// is queued at most once; and the unused DodTable family.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/BaseDAO.h"
#include "db/QuillonSQLConstants.h"
#include "db/SyncRows.h"

namespace quillon {

class UploadTableDAO {
  public:
    static constexpr const char* createUploadTableSqlQuery = QuillonSQLConstants::CREATE_TABLE_UPLOAD_SQLQUERY;
    virtual ~UploadTableDAO() = default;
    virtual void clearTable() = 0;
    virtual bool createUploadTable() = 0;
    virtual std::int64_t getRowCountFromTable() = 0;
    // Commits after the rows of index 0, 1000, 2000, ... and at the end.
    virtual bool insertListToTable(const std::vector<FileTO>& files) = 0;
    virtual void removeFromTable(const FileTO& file) = 0;
    // Does nothing.
    virtual void removeListFromTable(const std::vector<FileTO>& files) = 0;
    // Every queued entry; empty when the queue cannot be read.
    virtual std::vector<FileTO> selectListFromTable() = 0;
    // Folders first, then by depth (separators in the path), shallow first.
    virtual std::vector<FileTO> selectSortedListFromTable() = 0;
    virtual bool updateTable(const std::vector<RenamedTO>& files) = 0;
};

class DownloadTableDAO {
  public:
    static constexpr const char* createDownloadTableSqlQuery = QuillonSQLConstants::CREATE_TABLE_DOWNLOAD_SQLQUERY;
    virtual ~DownloadTableDAO() = default;
    virtual void clearTable() = 0;
    virtual bool createDownloadTable() = 0;
    virtual std::int64_t getRowCountFromTable() = 0;
    virtual bool insertListToTable(const std::vector<FileTO>& files) = 0;
    virtual void removeFromTable(const FileTO& file) = 0;
    virtual void removeListFromTable(const std::vector<FileTO>& files) = 0;
    virtual std::vector<FileTO> selectListFromTable() = 0;
    virtual std::vector<FileTO> selectSortedListFromTable() = 0;
};

// What tells the two queues apart: the table, the download queue's revision
// column and the log texts.
struct QueueTable {
    const char* table;
    bool withRevision;
    const char* createSql;
    const char* createFailure;
    const char* clearFailure;
    const char* countFailure;
    const char* insertFailure;
    const char* removeFailure;
    const char* selectFailure;
    const char* sortedFailure;
};

// The operations both queues share.
class TransferQueueDAO : public BaseDAO {
  public:
    TransferQueueDAO(std::filesystem::path dbFile, const std::string& loggerName, const QueueTable& queue);

    // The rows of files, folders left out (the counters of a run count
    // files); 0 when the queue cannot be read.
    std::int64_t fileRowCount();
    // True when a row of this entry (matched exactly by path and name) is
    // queued.
    bool containsEntry(const Text& filePath, const Text& fileName);
    // The rows at or below the folder path `from` (its components joined by
    // `separator`) are moved below `to` (a renamed mini cloud's queued
    // transfers follow its folder). False when the queue cannot be changed.
    bool moveFolder(const std::string& from, const std::string& to, const std::string& separator);

  protected:
    void clearQueue();
    bool createQueue();
    std::int64_t rowCount();
    bool insertList(const std::vector<FileTO>& files);
    void removeOne(const FileTO& file);
    std::vector<FileTO> select(bool sorted);

    const QueueTable& queue;
};

// Where a paged read of the upload queue goes on: after the row of this kind
// (1 folder, 0 file; 2 before the first row), depth and row id.
struct UploadCursor {
    std::int64_t folder = 2;
    std::int64_t depth = -1;
    std::int64_t rowId = -1;
};

// A row of the upload queue read with its row id.
struct QueuedRow {
    std::int64_t rowId = 0;
    FileTO row;
};

// A row of the upload queue to delete: its id and the entry it held when it
// was read.
struct QueuedRowKey {
    std::int64_t rowId = 0;
    std::string filePath;
    std::string fileName;
};

class UploadTableImpl : public TransferQueueDAO, public UploadTableDAO {
  public:
    explicit UploadTableImpl(std::filesystem::path uploadDbFile);

    // Up to `limit` rows after the cursor: folders first, then by depth
    // (separators in the folder path, "/" and "\" alike, so a parent comes
    // before its children whichever separator the paths use), row order
    // within a depth; the cursor moved past them. Rows removed meanwhile do
    // not disturb the reading. Absent when the queue cannot be read.
    std::optional<std::vector<FileTO>> selectSortedPage(UploadCursor& cursor, std::size_t limit);
    // The sync upload workers' reads and deletes below run on a connection
    // the object keeps open until endOfRun() (a run reads a page per
    // thousand rows and deletes the rows of confirmed batches every half
    // second; a new connection would read the schema again each time, and
    // the kept one keeps its pages cached between them).
    //
    // The row ids of every row in the order of selectSortedPage, read in one
    // query (a paged read sorts the whole table again for every page; these
    // ids cost 8 bytes a row). Absent when the queue cannot be read.
    // `folderRows`, when given, gets how many of them are folders (they
    // come first).
    std::optional<std::vector<std::int64_t>> selectSortedRowIds(std::size_t* folderRows = nullptr);
    // The rows of these ids with their ids, in their order; ids without a
    // row (removed meanwhile) are left out. Absent when the queue cannot be
    // read.
    std::optional<std::vector<QueuedRow>> selectRows(std::span<const std::int64_t> rowIds);
    // Deletes these rows in one statement and one transaction, each only
    // while its id still holds the entry it was read with (path and name
    // exactly); false when it failed (nothing was deleted then).
    bool removeRows(std::span<const QueuedRowKey> rows);
    // The same for a run's last rows: when they are every row the table
    // holds, the table is emptied in one step (deleting row by row changes
    // every page of the table and its index).
    bool removeLastRows(std::span<const QueuedRowKey> rows);
    // Closes the connection of the reads and deletes above.
    void endOfRun() { releaseKeptConnection(); }
    // Deletes the rows of these entries (matched exactly by path and name) in
    // one transaction; false when it failed (nothing was deleted then).
    bool removeEntries(const std::vector<FileTO>& keys);

    void clearTable() override { clearQueue(); }
    bool createUploadTable() override { return createQueue(); }
    std::int64_t getRowCountFromTable() override { return rowCount(); }
    bool insertListToTable(const std::vector<FileTO>& files) override { return insertList(files); }
    void removeFromTable(const FileTO& file) override;
    void removeListFromTable(const std::vector<FileTO>&) override {}
    std::vector<FileTO> selectListFromTable() override { return select(false); }
    std::vector<FileTO> selectSortedListFromTable() override { return select(true); }
    bool updateTable(const std::vector<RenamedTO>& files) override;
    // A writer of many rows into the queue in one transaction (see
    // SyncRowWriter), for filling it from the delta; null when the queue's
    // file cannot be opened (logged). createUploadTable() first.
    std::unique_ptr<SyncRowWriter> openWriter();

  private:
    bool deleteRows(std::span<const QueuedRowKey> rows, bool mayBeAll);
};

// Where a paged read of the download queue goes on: after the row of this
// depth (separators in its folder path) and row id.
struct QueueCursor {
    std::int64_t depth = -1;
    std::int64_t rowId = -1;
};

class DownloadTableImpl : public TransferQueueDAO, public DownloadTableDAO {
  public:
    explicit DownloadTableImpl(std::filesystem::path downloadDbFile);

    // The number of folder rows (`folders`) or file rows.
    std::int64_t countRows(bool folders);
    // Up to `limit` folder or file rows after the cursor, the cursor moved
    // past them: folders shallow first and in row order within a depth, files
    // in row order (a page costs its own rows, not a pass over the table).
    // Rows removed meanwhile do not disturb the reading. Absent when the
    // queue cannot be read.
    std::optional<std::vector<FileTO>> selectSortedPage(bool folders, QueueCursor& cursor, std::size_t limit);
    // Closes finished entries in one transaction, on a connection kept for
    // the run (endOfRun() closes it): the queued rows of the `fromQueue`
    // entries (matched exactly by path and name; entries without a row are
    // left out) and the `asIs` rows are stored in the snapshot `table`, kept
    // in `snapshotFile`, and the rows of the `remove` entries leave the
    // queue. False when it failed (nothing changed then, in either file).
    // `beforeCommit`, when given, is called inside the transaction once every
    // row is written, just before the commit.
    bool closeEntries(const std::filesystem::path& snapshotFile, const std::string& table,
                      const std::vector<FileTO>& fromQueue, const std::vector<FileTO>& asIs,
                      const std::vector<FileTO>& remove, const std::function<void()>& beforeCommit = {});
    // Closes the connection of closeEntries.
    void endOfRun() { releaseKeptConnection(); }
    // Appends the rows of a DownloadReplyStage file in their order, in one
    // transaction: the queue ends as inserting them here one after another
    // would leave it (a later row of an entry replaces an earlier one).
    bool appendStaged(const std::filesystem::path& stageFile);

    void clearTable() override { clearQueue(); }
    bool createDownloadTable() override { return createQueue(); }
    std::int64_t getRowCountFromTable() override { return rowCount(); }
    bool insertListToTable(const std::vector<FileTO>& files) override { return insertList(files); }
    void removeFromTable(const FileTO& file) override { removeOne(file); }
    void removeListFromTable(const std::vector<FileTO>&) override {}
    std::vector<FileTO> selectListFromTable() override { return select(false); }
    std::vector<FileTO> selectSortedListFromTable() override { return select(true); }
};

// The download entries of a server answer, held in a file of their own until
// the whole answer was read; then DownloadTableImpl::appendStaged moves them
// into the queue at once. An answer that turns out unreadable, or a process
// that dies meanwhile, leaves the queue as it was.
class DownloadReplyStage : public BaseDAO {
  public:
    explicit DownloadReplyStage(std::filesystem::path stageFile);

    // Starts an empty stage (what an earlier answer left goes).
    bool reset();
    // Appends the entries in one transaction.
    bool add(const std::vector<FileTO>& files);
    std::int64_t count();
    // Deletes the file.
    void remove();
};

// Kept for the shape of the family: it opens no connection, creates no table
// and stores nothing.
class DodTableDAO {
  public:
    virtual ~DodTableDAO() = default;
    virtual void clearTable() = 0;
    virtual bool createDodTable() = 0;
    virtual void dropTable() = 0;
    virtual std::optional<FileTO> getDodFile() = 0;
    virtual std::optional<std::vector<FileTO>> getDodListFromTable() = 0;
    virtual bool insertListToTable(const std::vector<FileTO>& files) = 0;
    virtual bool insertListToTable(const FileTO& file) = 0;
    virtual bool removeFromTable(const FileTO& file) = 0;
    virtual bool removeListFromTable(const std::vector<FileTO>& files) = 0;
};

class DodTableImpl : public BaseDAO, public DodTableDAO {
  public:
    explicit DodTableImpl(std::filesystem::path dodDbFile);

    void clearTable() override {}
    bool createDodTable() override { return false; }
    void dropTable() override {}
    std::optional<FileTO> getDodFile() override { return std::nullopt; }
    std::optional<std::vector<FileTO>> getDodListFromTable() override { return std::nullopt; }
    bool insertListToTable(const std::vector<FileTO>&) override { return false; }
    bool insertListToTable(const FileTO&) override { return false; }
    bool removeFromTable(const FileTO&) override { return false; }
    bool removeListFromTable(const std::vector<FileTO>&) override { return false; }

  private:
    std::vector<FileTO> list;
    FileTO fileTo;
};

}  // namespace quillon
