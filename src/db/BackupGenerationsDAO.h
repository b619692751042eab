#pragma once
// The backup crawl in three generations and the file lists for change
// detection.
//
// "BackupCrawlDB" keeps the per-file backup state of the current run
// (NewBkupCrawl), the previous run (NewPrev_BkupCrawl) and the one before
// (OldBkupCrawl); "BackupDB" keeps the bare file lists NEWBKITABLE,
// NEWPREV_BKITABLE and OldPrevBKIT, and the de-duplication list Dedup_Table.
// A run rotates the generations one step at its start, or back after a crawl
// that was cut off; added and deleted files are the set differences of the
// current and the previous list.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/BaseDAO.h"

namespace quillon {

// What a step-by-step rotation of one table family did: `emptied` when the
// previous generation was emptied, `shifted` when the current one was copied
// into it (the family moved one step).
struct GenerationShift {
    bool emptied = false;
    bool shifted = false;
    // The family shifted and its current generation kept its rows (asked
    // for): they equal the previous generation's now.
    bool currentKept = false;
};

// One connection to a database file held for the writes of a whole crawl.
// A crawl writes its lists in slices of a few thousand rows. Opening the
// file, preparing the statements and reading the index pages back into a
// cold page cache for every slice, and syncing the journal and the file for
// every slice's commit, cost more than the writes themselves. The session
// keeps the connection, its statements and a page cache large enough that a
// slice is not spilled to the file before it is committed, and groups the
// slices of up to half a second into one transaction (each slice under a
// savepoint of its own, so a failed slice is undone alone).
//
// What a crash loses is at most the last half second of a crawl that is
// then cut off anyway: the next run rolls a cut-off crawl back to the
// previous generations. Everything is committed, with the file's usual
// syncs, when the session commits or closes, that is when the crawl's
// operation ends, before the run relies on the lists. Another connection
// that writes the file waits for at most one group (readers are not held
// up). One thread uses a session at a time.
class CrawlWriteSession {
  public:
    using Work = std::function<void(db::Db&, db::Stmt&)>;

    explicit CrawlWriteSession(std::filesystem::path file);
    // Commits what is pending and closes.
    ~CrawlWriteSession();
    CrawlWriteSession(const CrawlWriteSession&) = delete;
    CrawlWriteSession& operator=(const CrawlWriteSession&) = delete;

    // Runs `work` with the statement of `sql` (prepared once) as one write
    // of the session's current group. A failure undoes this write and
    // leaves through db::DbError; the group's earlier writes stay.
    void write(std::string_view sql, const Work& work);
    // Runs a read (it sees the pending writes).
    void read(std::string_view sql, const Work& work);
    // Commits the pending writes. A failure rolls them back and is logged;
    // false then.
    bool commit();
    // Commits and closes the connection (the next use opens it again).
    void close();

  private:
    db::Db& connection();
    db::Stmt& statement(std::string_view sql);

    std::filesystem::path file_;
    std::optional<db::Db> db_;
    std::vector<std::pair<std::string, db::Stmt>> statements_;
    std::chrono::steady_clock::time_point groupStart_{};
};

// A name and the path it is stored under in a crawl table.
struct CrawlKey {
    std::string fileName;
    std::string filePath;
};

class NewBackUpCrawlDAO {
  public:
    virtual ~NewBackUpCrawlDAO() = default;
    virtual bool alterTable() = 0;
    virtual void createTable() = 0;
    virtual void createNewPrevBackupCrawlTable() = 0;
    virtual void createOldBackupCrawlTable() = 0;
    virtual bool deleteEntireTable() = 0;
    virtual bool deleteEntirePrevCrawlTable() = 0;
    virtual bool deleteEntireOldBackpCrawlTable() = 0;
    // "NewBkupCrawlToPrevNewBackupCrawl" or "PrevNewBackupCrawlToNewBkupCrawl".
    virtual bool copyNewToPrevOrPrevToNewBkupCrawlTable(const std::string& direction) = 0;
    // "NewPrevBkupToOldBkup" or "OldBkupToNewPrevBkup".
    virtual bool copyPrevToOldOrOldToPrevBkupCrawlTable(const std::string& direction) = 0;
    // Writes the files (a file already present is replaced, with a new Id);
    // files without an MD5 are skipped. One transaction per call.
    virtual bool insertListIntoTable(const std::vector<BackupTO>& files) = 0;
    // As insertListIntoTable, but a file already present keeps its row.
    virtual bool checkFileExistsAndInsertFiles(const std::vector<BackupTO>& files) = 0;
    virtual bool insertFileToNewBackupCrawlTable(const BackupTO& file) = 0;
    virtual bool updateEventToNewBackupCrawlTable(const BackupTO& file) = 0;
    virtual bool updateFailedEventForBackupList(const std::vector<BackupTO>& files) = 0;
    virtual bool removeListFromTable(const std::vector<BackupTO>& files) = 0;
    virtual std::optional<BackupTO> getBackupFileFromTableWithID(std::int64_t id) = 0;
    virtual std::optional<std::vector<BackupTO>> readAllEntriesFromBackupImageTable() = 0;
    virtual std::optional<std::vector<BackupTO>> searchFilename() = 0;
    // Previous-generation rows whose status is present and not COMPLETED.
    virtual std::optional<std::vector<BackupTO>> getFailedBackupListFromTable() = 0;
    virtual std::optional<std::vector<BackupTO>> getFailedBackupListFromTableForRemoveBkupImageTable() = 0;
    virtual std::int64_t getCountOfTable(bool all) = 0;
    virtual std::int64_t getCountOfRemainingFilesForBackup(bool filesOnly) = 0;
    virtual std::int64_t getCountOfTableForGivenId(std::int32_t id) = 0;
    // The lowest unfinished Id; 0 when none.
    virtual std::int64_t getIdForRestart() = 0;
    // Shifts the generations one step (current to previous, previous to old,
    // current emptied) in one transaction: all or nothing.
    virtual bool rotateGenerations() = 0;
    // Shifts them back after a cut-off crawl (previous to current, old to
    // previous) in one transaction.
    virtual bool rollbackGenerations() = 0;
};

class NewBackUpCrawlDAOImpl : public BaseDAO, public NewBackUpCrawlDAO {
  public:
    explicit NewBackUpCrawlDAOImpl(std::filesystem::path backupCrawlDbFile);

    bool alterTable() override;
    void createTable() override;
    void createNewPrevBackupCrawlTable() override;
    void createOldBackupCrawlTable() override;
    bool deleteEntireTable() override;
    bool deleteEntirePrevCrawlTable() override;
    bool deleteEntireOldBackpCrawlTable() override;
    bool copyNewToPrevOrPrevToNewBkupCrawlTable(const std::string& direction) override;
    bool copyPrevToOldOrOldToPrevBkupCrawlTable(const std::string& direction) override;
    bool insertListIntoTable(const std::vector<BackupTO>& files) override;
    bool checkFileExistsAndInsertFiles(const std::vector<BackupTO>& files) override;
    bool insertFileToNewBackupCrawlTable(const BackupTO& file) override;
    bool updateEventToNewBackupCrawlTable(const BackupTO& file) override;
    bool updateFailedEventForBackupList(const std::vector<BackupTO>& files) override;
    bool removeListFromTable(const std::vector<BackupTO>& files) override;
    std::optional<BackupTO> getBackupFileFromTableWithID(std::int64_t id) override;
    std::optional<std::vector<BackupTO>> readAllEntriesFromBackupImageTable() override;
    std::optional<std::vector<BackupTO>> searchFilename() override;
    std::optional<std::vector<BackupTO>> getFailedBackupListFromTable() override;
    std::optional<std::vector<BackupTO>> getFailedBackupListFromTableForRemoveBkupImageTable() override;
    std::int64_t getCountOfTable(bool all) override;
    std::int64_t getCountOfRemainingFilesForBackup(bool filesOnly) override;
    std::int64_t getCountOfTableForGivenId(std::int32_t id) override;
    std::int64_t getIdForRestart() override;
    bool rotateGenerations() override;
    bool rollbackGenerations() override;

    // --- The crawl's step-by-step rotation with its rotation marker.
    //
    // Empties OLD and copies PREV into it; empties PREV and, when that
    // worked, copies NEW into it; when that worked too, empties NEW. A failed
    // step leaves the later guarded steps undone. All of it, and the marker
    // `rotation` (written only when the family shifted), is one transaction,
    // so a kill leaves the family either as it was or fully rotated. A copy
    // into a table that holds exactly the rows it would receive (Ids and
    // values alike; no trigger on it) is left out: the tables end the same.
    GenerationShift rotateStepwise(std::int64_t rotation);
    // Moves the family one step back (PREV to NEW, OLD to PREV; OLD keeps its
    // rows) and clears its marker, in one transaction.
    bool rollbackStepwise();
    // The rotation marker of the family's last shift; 0 when there is none
    // (or after a rollback).
    std::int64_t generationMarker();

    // The highest row Id; 0 for an empty table (or one that cannot be read).
    std::int64_t getHighestId();

    // --- Paged and keyed reads (a page holds at most `limit` rows).

    // Rows still to be uploaded (status empty or not "STARTED", as
    // readAllEntriesFromBackupImageTable) with an Id above `afterId`, by Id;
    // each record's restartId holds its Id.
    std::optional<std::vector<BackupTO>> readNotStartedPage(std::int64_t afterId, std::size_t limit);
    // For each key, whether NewBkupCrawl holds a row of that name and path.
    // Empty when the table cannot be read.
    std::vector<bool> hasCrawlRows(const std::vector<CrawlKey>& keys);

    // --- The same operations on a crawl's held connection (see
    // CrawlWriteSession); failures are logged as by the plain ones.
    bool insertListIntoTable(const std::vector<BackupTO>& files, CrawlWriteSession& session);
    bool checkFileExistsAndInsertFiles(const std::vector<BackupTO>& files, CrawlWriteSession& session);
    std::vector<bool> hasCrawlRows(const std::vector<CrawlKey>& keys, CrawlWriteSession& session);

  private:
    bool insertList(const char* sql, const std::vector<BackupTO>& files, const char* skipMessage, Failure failure,
                    CrawlWriteSession* session);
    std::optional<std::vector<BackupTO>> read(const char* sql, bool full, Failure failure);
    std::int64_t count(const char* sql, std::optional<std::int64_t> parameter);
    bool copy(const std::string& direction, const char* first, const char* second, Failure failure);
};

// The result of a set difference of the file lists.
enum class ChangeSetMode { ADDED, DELETED };

// Rows of a file list in Id order, as they are stored: the four texts of a
// row side by side in one buffer (no allocation per row).
class FileListRows {
  public:
    struct Row {
        std::int64_t id = 0;
        std::uint32_t at = 0;  // where the name starts; path, size and folder flag follow it
        std::uint32_t name = 0, path = 0, size = 0, folder = 0;
        bool allText = true;  // false when a value is not stored as text (NULL, a blob)
    };

    void clear() {
        rows_.clear();
        texts_.clear();
    }
    void add(std::int64_t id, std::string_view name, std::string_view path, std::string_view size,
             std::string_view folder, bool allText);
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const Row& operator[](std::size_t i) const { return rows_[i]; }
    std::string_view name(const Row& r) const { return {texts_.data() + r.at, r.name}; }
    std::string_view path(const Row& r) const { return {texts_.data() + r.at + r.name, r.path}; }
    std::string_view sizeText(const Row& r) const { return {texts_.data() + r.at + r.name + r.path, r.size}; }
    std::string_view folderText(const Row& r) const {
        return {texts_.data() + r.at + r.name + r.path + r.size, r.folder};
    }

  private:
    std::vector<Row> rows_;
    std::string texts_;
};

class NewBackupImageDAO {
  public:
    virtual ~NewBackupImageDAO() = default;
    virtual bool alterTable() = 0;
    virtual bool createNewBackUpImageTable() = 0;
    virtual bool createNewPrevBackUpImageTable() = 0;
    virtual bool createOldPrevBackUpImageTable() = 0;
    virtual bool createDedupTable() = 0;
    virtual bool clearEntireTable() = 0;
    virtual bool clearEntirePrevBackupImageTable() = 0;
    virtual bool clearEntireOldBackupImageTable() = 0;
    virtual bool clearDedupTable() = 0;
    // "NewBackupToNewPrevBackupImageTable" or "NewPrevBackupToNewBackupImageTable".
    virtual bool copyNewToPrevOrPrevToNewBackUpImageTable(const std::string& direction) = 0;
    // "NewPrevBKITtoOldPrevBKIT" or "OldPrevBKITtoNewPrevBKIT".
    virtual bool copyOldToPrevOrPrevToOldBkUpImgTable(const std::string& direction) = 0;
    virtual bool insertListOfFileNamesIntoTable(const std::vector<std::filesystem::path>& files) = 0;
    virtual bool insertListOfBackupTOsIntoTable(const std::vector<BackupTO>& files) = 0;
    virtual bool deleteFailedFilesFromBackupImageTable(const std::vector<BackupTO>& files) = 0;
    virtual bool insertListOfDedupsIntoTable(const std::vector<DedupTO>& dedups) = 0;
    virtual std::optional<std::vector<DedupTO>> getListOfDedupsFromTable() = 0;
    virtual std::optional<std::vector<BackUpCrawlFileTO>> getCrawlBackUpFiles() = 0;
    // Files (not folders) of the PREVIOUS list.
    virtual std::int64_t getCountOfTable() = 0;
    // "ADDED": pairs (name, full path) of the current list that the previous
    // one lacks; "DELETED": the reverse, with Id, folder flag and size of the
    // previous list's rows.
    virtual std::optional<std::vector<BackUpCrawlFileTO>> getAddedORDeletedFilesByComparing(ChangeSetMode mode) = 0;
    // The previous list's rows of the given (name, full path) pairs, in the
    // order of the pairs; pairs without a row are dropped.
    virtual std::optional<std::vector<BackUpCrawlFileTO>> getDeletedList(
        const std::vector<BackUpCrawlFileTO>& files) = 0;
    virtual bool rotateGenerations() = 0;
    virtual bool rollbackGenerations() = 0;
};

class NewBackupImageDAOImpl : public BaseDAO, public NewBackupImageDAO {
  public:
    explicit NewBackupImageDAOImpl(std::filesystem::path backupDbFile);

    bool alterTable() override;
    bool createNewBackUpImageTable() override;
    bool createNewPrevBackUpImageTable() override;
    bool createOldPrevBackUpImageTable() override;
    bool createDedupTable() override;
    bool clearEntireTable() override;
    bool clearEntirePrevBackupImageTable() override;
    bool clearEntireOldBackupImageTable() override;
    bool clearDedupTable() override;
    bool copyNewToPrevOrPrevToNewBackUpImageTable(const std::string& direction) override;
    bool copyOldToPrevOrPrevToOldBkUpImgTable(const std::string& direction) override;
    bool insertListOfFileNamesIntoTable(const std::vector<std::filesystem::path>& files) override;
    bool insertListOfBackupTOsIntoTable(const std::vector<BackupTO>& files) override;
    bool deleteFailedFilesFromBackupImageTable(const std::vector<BackupTO>& files) override;
    bool insertListOfDedupsIntoTable(const std::vector<DedupTO>& dedups) override;
    std::optional<std::vector<DedupTO>> getListOfDedupsFromTable() override;
    std::optional<std::vector<BackUpCrawlFileTO>> getCrawlBackUpFiles() override;
    std::int64_t getCountOfTable() override;
    std::optional<std::vector<BackUpCrawlFileTO>> getAddedORDeletedFilesByComparing(ChangeSetMode mode) override;
    std::optional<std::vector<BackUpCrawlFileTO>> getDeletedList(const std::vector<BackUpCrawlFileTO>& files) override;
    bool rotateGenerations() override;
    bool rollbackGenerations() override;

    // --- The file list's step-by-step rotation, as the crawl's (see there).
    // `keepCurrent`: the current list is not emptied after its copy (the
    // crawl replaces its rows itself, see readCurrentRowsAfter).
    GenerationShift rotateStepwise(std::int64_t rotation, bool keepCurrent = false);
    bool rollbackStepwise();
    std::int64_t generationMarker();

    // Writes rows of the current list from what the crawl already knows of
    // each entry (no file is looked at again). One transaction per call.
    bool insertListOfLocalFilesIntoTable(const std::vector<LocalFile>& files);
    // Copies the previous list's rows below the folder (paths starting with
    // the folder and the separator) into the current list: a folder that
    // could not be read keeps what it held, so nothing below it looks deleted.
    bool keepPreviousRowsBelow(const std::string& folderPath, const std::string& separator);
    // The same two on a crawl's held connection (see CrawlWriteSession).
    bool insertListOfLocalFilesIntoTable(const std::vector<LocalFile>& files, CrawlWriteSession& session);
    bool keepPreviousRowsBelow(const std::string& folderPath, const std::string& separator, CrawlWriteSession& session);
    // Copies the previous list's rows below none of the folders into the
    // current list, in their order: a crawl of some folders (one container's)
    // keeps what the list holds of the others, so that they read neither as
    // added nor as deleted. A row of a folder itself is outside it.
    bool keepPreviousRowsOutside(const std::vector<std::string>& folderPaths, const std::string& separator,
                                 CrawlWriteSession& session);
    // Copies the previous list's rows below any of the folders whose paths
    // the current list does not hold yet, in their order, after the rows
    // written so far: a crawl leaves what lies below another container's
    // folder inside its own to that container, so that nothing the crawl
    // did not see there (a link, an unmounted disk, a file its own rules
    // skip) reads as deleted, and nothing reads twice.
    bool keepPreviousRowsNotListedBelow(const std::vector<std::string>& folderPaths, const std::string& separator,
                                        CrawlWriteSession& session);
    // Copies the previous list's rows of exactly these paths that the
    // current list does not hold yet, in their order (entries that a crawl's
    // own rules leave to another container).
    bool keepPreviousRowsOf(const std::vector<std::string>& paths, CrawlWriteSession& session);
    // Whether the previous list holds such rows; absent when it cannot be read.
    std::optional<bool> previousHoldsRowsOutside(const std::vector<std::string>& folderPaths,
                                                 const std::string& separator, CrawlWriteSession& session);
    // Whether the previous list holds rows below the folder (those that
    // keepPreviousRowsBelow copies); absent when it cannot be read.
    std::optional<bool> previousHoldsRowsBelow(const std::string& folderPath, const std::string& separator,
                                               CrawlWriteSession& session);
    // Up to `limit` rows of the current list with an Id above `afterId`, by
    // Id, into `rows` (replaced); each page is one short read. False when the
    // list cannot be read (`rows` empty then).
    bool readCurrentRowsAfter(std::int64_t afterId, std::size_t limit, FileListRows& rows, CrawlWriteSession& session);
    // Deletes the current list's rows with an Id above `id`.
    bool dropCurrentRowsAfter(std::int64_t id, CrawlWriteSession& session);
    // The set difference of getAddedORDeletedFilesByComparing, handed over in
    // pages of at most `limit` rows while the difference itself waits in a
    // temporary table, with one more change: a pair whose kind changed (a
    // file that became a folder, or the reverse; the kind of the pair's first
    // row in each list) is both added and deleted, so that the server drops
    // the entry of the old kind. Lists with the same entries in the same row
    // order give no page without sorting either. False when the difference
    // could not be made or read.
    bool forEachChangePage(ChangeSetMode mode, std::size_t limit,
                           const std::function<void(std::vector<BackUpCrawlFileTO>&)>& page);
    // Ends a comparison: drops any index that an earlier version's
    // comparison left on the lists (they keep their schema between runs).
    bool endComparison();

  private:
    bool exec(Open how, const char* sql, Failure failure);
    bool insertLocalFiles(const std::vector<LocalFile>& files, CrawlWriteSession* session);
    bool keepRowsBelow(const std::string& folderPath, const std::string& separator, CrawlWriteSession* session);
    bool copy(const std::string& direction, const char* first, const char* second);
};

// The mode's name: "ADDED" or "DELETED".
const char* name(ChangeSetMode mode);

}  // namespace quillon
