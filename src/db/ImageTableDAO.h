#pragma once
// The sync snapshot tables and their differences. Every operation opens the
// file of the snapshot it works on (ImageTable<stamp> in the databases
// folder); a difference attaches the previous snapshot's file to the current
// one's connection. Snapshot names are checked before they are placed into a
// statement, and a missing snapshot file is never created.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/BaseDAO.h"
#include "db/SyncRows.h"

namespace quillon {

class ImageTableDAO {
  public:
    virtual ~ImageTableDAO() = default;
    // Carries the previous snapshot's entries of this mini-cloud that the
    // crawl did not see into the current one, each flagged by whether it still
    // exists below the sync folder.
    virtual bool addPreviousFilesFromPreviousImageTable(const std::string& previous, const std::string& current,
                                                        const std::string& syncFolder, const Text& miniCloudId) = 0;
    virtual std::optional<std::vector<FileTO>> getDeletedFilesBetweenImageTables(const std::string& current,
                                                                                 const Text& miniCloudId) = 0;
    virtual std::optional<std::vector<FileTO>> getFilesModifilesBetweenImageTables(const std::string& previous,
                                                                                   const std::string& current,
                                                                                   const Text& miniCloudId) = 0;
    virtual std::optional<std::vector<FileTO>> getImageInformation(const std::string& table) = 0;
    virtual std::optional<std::vector<FileTO>> getImageInformationWithMiniCloudId(const std::string& table,
                                                                                  const Text& miniCloudId) = 0;
    virtual std::optional<std::vector<FileTO>> getNewlyCreatedFilesBetweenImageTables(const std::string& previous,
                                                                                      const std::string& current,
                                                                                      const Text& miniCloudId) = 0;
    virtual bool removeFilTOListFromTable(const std::vector<FileTO>& files, const std::string& table) = 0;
    virtual bool removeFromTable(const std::vector<RenamedTO>& files, const std::string& table) = 0;
    virtual bool storeImageInformation(const FileTO& file, const std::string& table) = 0;
    // Commits after the rows of index 0, 1000, 2000, ... and at the end.
    virtual bool storeImageInformation(const std::vector<FileTO>& files, const std::string& table) = 0;
    // Does nothing: false.
    virtual bool updateMD5(const Text& md5, const FileTO& file) = 0;
    virtual bool updateTable(const std::vector<RenamedTO>& files, const std::string& table) = 0;
};

class ImageTableImpl : public BaseDAO, public ImageTableDAO {
  public:
    ImageTableImpl(std::filesystem::path dbFile, std::filesystem::path baseFolderURL);

    bool addPreviousFilesFromPreviousImageTable(const std::string& previous, const std::string& current,
                                                const std::string& syncFolder, const Text& miniCloudId) override;
    std::optional<std::vector<FileTO>> getDeletedFilesBetweenImageTables(const std::string& current,
                                                                         const Text& miniCloudId) override;
    std::optional<std::vector<FileTO>> getFilesModifilesBetweenImageTables(const std::string& previous,
                                                                           const std::string& current,
                                                                           const Text& miniCloudId) override;
    std::optional<std::vector<FileTO>> getImageInformation(const std::string& table) override;
    std::optional<std::vector<FileTO>> getImageInformationWithMiniCloudId(const std::string& table,
                                                                          const Text& miniCloudId) override;
    std::optional<std::vector<FileTO>> getNewlyCreatedFilesBetweenImageTables(const std::string& previous,
                                                                              const std::string& current,
                                                                              const Text& miniCloudId) override;
    bool removeFilTOFromTable(const FileTO& file, const std::string& table);

    // --- Row by row, for snapshots of any size: each row is handed to the
    // visitor as it is read and nothing is collected. False when the query
    // failed (rows already visited stay visited).
    using RowVisitor = std::function<void(FileTO&& row)>;
    bool forEachEntryWithMiniCloudId(const std::string& table, const Text& miniCloudId, const RowVisitor& visit);
    // One row of the mini cloud (the first found); absent when it holds none.
    // False when the query failed.
    bool anyEntryWithMiniCloudId(const std::string& table, const Text& miniCloudId, std::optional<FileTO>& row);
    // The rows of getNewlyCreatedFilesBetweenImageTables,
    // getFilesModifilesBetweenImageTables and getDeletedFilesBetweenImageTables
    // in their order.
    bool forEachNewlyCreatedFile(const std::string& previous, const std::string& current, const Text& miniCloudId,
                                 const RowVisitor& visit);
    bool forEachModifiedFile(const std::string& previous, const std::string& current, const Text& miniCloudId,
                             const RowVisitor& visit);
    bool forEachDeletedFile(const std::string& current, const Text& miniCloudId, const RowVisitor& visit);
    // The snapshot's row of one entry (matched exactly by path and name);
    // absent when there is none or the snapshot cannot be read.
    std::optional<FileTO> findEntry(const std::string& table, const Text& filePath, const Text& fileName);

    // --- The crawl and delta cycle at scale

    // Whether an entry carried over from the previous snapshot is still on
    // the disk, asked with its stored folder path and name.
    using PresenceCheck = std::function<bool(std::string_view filePath, std::string_view fileName)>;
    // The carry-over of addPreviousFilesFromPreviousImageTable (the same rows,
    // flags and order: by name, then folder path) in one statement, each
    // carried entry flagged by `present`. `gone` (when given) receives the
    // number of carried entries flagged as no longer there. False when it
    // failed (logged; nothing carried then).
    bool carryPreviousEntries(const std::string& previous, const std::string& current, const Text& miniCloudId,
                              const PresenceCheck& present, std::int64_t* gone = nullptr);
    // The carry-over without copying rows: the current snapshot (as created,
    // with no row yet) becomes a copy of the previous snapshot's file, made
    // beside it under a temporary name and renamed over it, holding the
    // previous rows of the given mini clouds that existed then, with their
    // row ids and order. The crawl's rows replace those of the entries it
    // writes and go after them; flagSeededEntries then flags the rest. A kill
    // leaves the current snapshot either as created or seeded whole (and at
    // most the temporary file, removed by the next seeding). The largest
    // seeded row id (every row up to it is a seeded one); absent when it was
    // not done (logged; the current snapshot is left as it was, for the
    // carry-over).
    std::optional<std::int64_t> seedFromPrevious(const std::string& previous, const std::string& current,
                                                 const std::vector<std::string>& miniCloudIds);
    // The flags of the carry-over for a seeded snapshot: the seeded rows of
    // the mini cloud left (row ids up to `seededUpTo`, those the crawl did
    // not write again) that `present` finds gone get exist = 0. `gone` (when
    // given) receives their number. False when it failed (logged; nothing
    // flagged then).
    bool flagSeededEntries(const std::string& current, const Text& miniCloudId, std::int64_t seededUpTo,
                           const PresenceCheck& present, std::int64_t* gone = nullptr);
    // The file name suffix of a seed while it is made.
    static constexpr const char* SEED_SUFFIX = ".seed";
    // The largest row id of the snapshot (0 when it is empty); absent when it
    // cannot be read.
    std::optional<std::int64_t> lastRowId(const std::string& table);
    // The rows of the current snapshot a difference looks at: row ids after
    // `after` and up to `upTo`.
    struct RowWindow {
        std::int64_t after = 0;
        std::int64_t upTo = INT64_MAX;
    };
    // The differences restricted to the rows of the window, in the order of
    // the unrestricted forms. When the window holds every row of the mini
    // cloud that can be in the list (the rows its crawl wrote for new and
    // modified entries, the rows carried over for deleted ones), they visit
    // what the unrestricted forms visit, at the cost of the window's rows
    // instead of the snapshots'.
    bool forEachNewlyCreatedFile(const std::string& previous, const std::string& current, const Text& miniCloudId,
                                 const RowWindow& window, const RowVisitor& visit);
    bool forEachModifiedFile(const std::string& previous, const std::string& current, const Text& miniCloudId,
                             const RowWindow& window, const RowVisitor& visit);
    // The deleted ones by name, then folder path: the order the carry-over
    // writes them in, whether it copied them or they were seeded.
    bool forEachDeletedFile(const std::string& current, const Text& miniCloudId, const RowWindow& window,
                            const RowVisitor& visit);
    // A writer of many rows into the snapshot in one transaction (see
    // SyncRowWriter); null when the name is not a snapshot name or the file
    // cannot be opened (logged).
    std::unique_ptr<SyncRowWriter> openWriter(const std::string& table);
    bool removeFilTOListFromTable(const std::vector<FileTO>& files, const std::string& table) override;
    bool removeFromTable(const std::vector<RenamedTO>& files, const std::string& table) override;
    bool storeImageInformation(const FileTO& file, const std::string& table) override;
    bool storeImageInformation(const std::vector<FileTO>& files, const std::string& table) override;
    bool updateMD5(const Text& md5, const FileTO& file) override;
    bool updateTable(const std::vector<RenamedTO>& files, const std::string& table) override;
    // The mini cloud's rows at or below the folder path `from` (components
    // joined by `separator`) are moved below `to`: a mini cloud the server
    // renamed keeps its rows under the new name.
    bool moveMiniCloudFolder(const std::string& table, const Text& miniCloudId, const std::string& from,
                             const std::string& to, const std::string& separator);

  private:
    // Runs the body on the snapshot's file; false without running it when a
    // name is not a snapshot name (logged with the failure message).
    template <class Body>
    bool onSnapshot(const std::string& table, std::initializer_list<const std::string*> names, Failure failure,
                    Body&& body);
    // Attaches the previous snapshot; false (logged) when it cannot.
    bool attachImageTableDataInCurrentTable(db::Db& db, const std::string& previous);
    void detachImageTableDataInCurrentTable(db::Db& db, const std::string& previous);
    std::optional<std::vector<FileTO>> difference(const std::string& previous, const std::string& current,
                                                  const std::string& sql, const Text& miniCloudId, bool bindExistFirst,
                                                  Failure failure);
    bool forEachDifference(const std::string& previous, const std::string& current, const std::string& sql,
                           const Text& miniCloudId, bool bindExistFirst, Failure failure, const RowVisitor& visit);
    static std::string newlyCreatedQuery(const std::string& previous, const std::string& current);
    static std::string modifiedQuery(const std::string& previous, const std::string& current);

    const std::filesystem::path baseFolderURL;
};

}  // namespace quillon
