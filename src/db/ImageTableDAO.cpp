#include "db/ImageTableDAO.h"

#include "db/QuillonSQLConstants.h"
#include "db/SyncRows.h"
#include "model/StringLiterals.h"

namespace quillon {

ImageTableImpl::ImageTableImpl(std::filesystem::path dbFile, std::filesystem::path baseFolderURL_)
    : BaseDAO(std::move(dbFile), "ImageTableImpl"), baseFolderURL(std::move(baseFolderURL_)) {}

template <class Body>
bool ImageTableImpl::onSnapshot(const std::string& table, std::initializer_list<const std::string*> names,
                                Failure failure, Body&& body) {
    for (const std::string* n : names) {
        if (!QuillonSQLConstants::isImageTableName(*n)) {
            logger->error("{}: not a snapshot name: {}", failure.text, *n);
            return false;
        }
    }
    return runAt(baseFolderURL / table, OpenAt::ExistingOnly, failure, body);
}

bool ImageTableImpl::attachImageTableDataInCurrentTable(db::Db& db, const std::string& previous) {
    try {
        attachExisting(db, baseFolderURL / previous, previous);
        return true;
    } catch (const db::DbError& e) {
        logFailure("SQLException while attaching Image Table", e);
        return false;
    }
}

void ImageTableImpl::detachImageTableDataInCurrentTable(db::Db& db, const std::string& previous) {
    try {
        detach(db, previous);
    } catch (const db::DbError& e) {
        logFailure("SQLException while Detaching Image Table", e);
    }
}

namespace {

// Reads the rows of the statement one by one into the visitor.
void visitSyncFiles(db::Stmt& st, const logging::Logger& log, const ImageTableImpl::RowVisitor& visit) {
    std::optional<SyncFileColumns> columns;
    while (st.step()) {
        if (!columns) columns.emplace(st);
        visit(syncFileRow(st, *columns, log));
    }
}

// Rows carried from the previous snapshot are written in transactions of this
// many rows.
constexpr int kCarryBatch = 5000;

}  // namespace

std::optional<std::vector<FileTO>> ImageTableImpl::difference(const std::string& previous, const std::string& current,
                                                              const std::string& sql, const Text& miniCloudId,
                                                              bool bindExistFirst, Failure failure) {
    std::optional<std::vector<FileTO>> rows;
    onSnapshot(current, {&previous, &current}, failure, [&](db::Db& db) {
        if (!attachImageTableDataInCurrentTable(db, previous)) return;
        {
            auto st = db.prepare(sql);
            if (bindExistFirst) {
                st.bind(1, 1).bind(2, miniCloudId);
            } else {
                st.bind(1, miniCloudId);
            }
            readSyncFiles(st, rows, logger);
        }
        detachImageTableDataInCurrentTable(db, previous);
    });
    return rows;
}

bool ImageTableImpl::forEachDifference(const std::string& previous, const std::string& current, const std::string& sql,
                                       const Text& miniCloudId, bool bindExistFirst, Failure failure,
                                       const RowVisitor& visit) {
    bool read = false;
    onSnapshot(current, {&previous, &current}, failure, [&](db::Db& db) {
        if (!attachImageTableDataInCurrentTable(db, previous)) return;
        {
            auto st = db.prepare(sql);
            if (bindExistFirst) {
                st.bind(1, 1).bind(2, miniCloudId);
            } else {
                st.bind(1, miniCloudId);
            }
            visitSyncFiles(st, logger, visit);
            read = true;
        }
        detachImageTableDataInCurrentTable(db, previous);
    });
    return read;
}

std::string ImageTableImpl::newlyCreatedQuery(const std::string& p, const std::string& c) {
    return "Select A.* from " + c + " as A inner join (select filename, filepath from " + c +
           " EXCEPT select filename, filepath from " + p + "." + p +
           " where exist =?) as B on A.filename = B.filename and A.filepath = B.filepath and "
           "A.miniCloudId =?;";
}

std::string ImageTableImpl::modifiedQuery(const std::string& p, const std::string& c) {
    return "Select A.* from " + c + " as A inner join (select filename, filepath, checksum from " + p + "." + p +
           " ) as B on A.filename = B.filename and A.filepath = B.filepath and A.checksum <> "
           "B.checksum and A.miniCloudId =?";
}

std::optional<std::vector<FileTO>> ImageTableImpl::getNewlyCreatedFilesBetweenImageTables(const std::string& p,
                                                                                          const std::string& c,
                                                                                          const Text& miniCloudId) {
    return difference(p, c, newlyCreatedQuery(p, c), miniCloudId, true,
                      "SQLException while getting newly added records from Image Table "
                      "getNewlyCreatedFilesBetweenImageTables");
}

bool ImageTableImpl::forEachNewlyCreatedFile(const std::string& p, const std::string& c, const Text& miniCloudId,
                                             const RowVisitor& visit) {
    return forEachDifference(p, c, newlyCreatedQuery(p, c), miniCloudId, true,
                             "SQLException while getting newly added records from Image Table "
                             "getNewlyCreatedFilesBetweenImageTables",
                             visit);
}

std::optional<std::vector<FileTO>> ImageTableImpl::getFilesModifilesBetweenImageTables(const std::string& p,
                                                                                       const std::string& c,
                                                                                       const Text& miniCloudId) {
    return difference(p, c, modifiedQuery(p, c), miniCloudId, false,
                      "SQLException while getting modified records from Image Table "
                      "getFilesModifilesBetweenImageTables");
}

bool ImageTableImpl::forEachModifiedFile(const std::string& p, const std::string& c, const Text& miniCloudId,
                                         const RowVisitor& visit) {
    return forEachDifference(p, c, modifiedQuery(p, c), miniCloudId, false,
                             "SQLException while getting modified records from Image Table "
                             "getFilesModifilesBetweenImageTables",
                             visit);
}

std::optional<std::vector<FileTO>> ImageTableImpl::getDeletedFilesBetweenImageTables(const std::string& c,
                                                                                     const Text& miniCloudId) {
    std::optional<std::vector<FileTO>> rows;
    onSnapshot(c, {&c}, "SQLException while getting deleted records from Image Table", [&](db::Db& db) {
        auto st = db.prepare("Select * from " + c + " where exist = ? and miniCloudId =?");
        st.bind(1, 0).bind(2, miniCloudId);
        readSyncFiles(st, rows, logger);
    });
    return rows;
}

bool ImageTableImpl::forEachDeletedFile(const std::string& c, const Text& miniCloudId, const RowVisitor& visit) {
    return onSnapshot(c, {&c}, "SQLException while getting deleted records from Image Table", [&](db::Db& db) {
        auto st = db.prepare("Select * from " + c + " where exist = ? and miniCloudId =?");
        st.bind(1, 0).bind(2, miniCloudId);
        visitSyncFiles(st, logger, visit);
    });
}

bool ImageTableImpl::addPreviousFilesFromPreviousImageTable(const std::string& p, const std::string& c,
                                                            const std::string& syncFolder, const Text& miniCloudId) {
    // The carried rows are first set aside in a temporary table (on disk, as
    // SQLite keeps them), then copied into the snapshot a transaction of rows
    // at a time, each flagged by a look at the disk: no list of them is held
    // in memory, whatever the size of the snapshot.
    bool carried = false;
    const std::string sep = StringLiterals::FILE_SEPARATOR();
    onSnapshot(c, {&p, &c}, "SQLException whiling adding data from previous Image Table", [&](db::Db& db) {
        if (!attachImageTableDataInCurrentTable(db, p)) return;
        db.exec("DROP TABLE IF EXISTS temp.carried");
        {
            db.exec("CREATE TEMP TABLE carried AS Select * from " + p + "." + p + " where 0");
            auto st = db.prepare("INSERT INTO temp.carried Select A.* from " + p + "." + p +
                                 " as A inner join (select filename, filepath from " + p + "." + p +
                                 " EXCEPT select filename, filepath from main." + c +
                                 ") as B on A.filename = B.filename and A.filepath = "
                                 "B.filepath and A.exist=? and "
                                 "A.miniCloudId =?;");
            st.bind(1, 1).bind(2, miniCloudId);
            st.run();
        }
        detachImageTableDataInCurrentTable(db, p);
        {
            auto read = db.prepare("select * from temp.carried");
            auto insert = db.prepare("INSERT INTO main." + c + " Values(?,?,?,?,?,?,?,?);");
            std::optional<SyncFileColumns> columns;
            db::Txn txn(db);
            int n = 0;
            while (read.step()) {
                if (!columns) columns.emplace(read);
                FileTO f = syncFileRow(read, *columns, logger);
                std::error_code ec;
                f.isExists = std::filesystem::exists(
                    syncFolder + sep + orEmpty(f.abstractFilePath) + sep + orEmpty(f.fileName), ec);
                bindSyncFile(insert, f);
                insert.run();
                insert.reset();
                if (++n % kCarryBatch == 0) txn.commitAndBegin();
            }
            txn.commit();
        }
        db.exec("DROP TABLE IF EXISTS temp.carried");
        carried = true;
    });
    return carried;
}

std::optional<std::vector<FileTO>> ImageTableImpl::getImageInformation(const std::string& table) {
    std::optional<std::vector<FileTO>> rows;
    onSnapshot(table, {&table}, "SQLException while geting Image Information", [&](db::Db& db) {
        auto st = db.prepare("select * from " + table);
        readSyncFiles(st, rows, logger);
    });
    return rows;
}

std::optional<std::vector<FileTO>> ImageTableImpl::getImageInformationWithMiniCloudId(const std::string& table,
                                                                                      const Text& miniCloudId) {
    std::optional<std::vector<FileTO>> rows;
    onSnapshot(table, {&table}, "SQLException while geting Image Information With Mini Cloud Id", [&](db::Db& db) {
        auto st = db.prepare("select * from " + table + " where miniCloudId =?;");
        st.bind(1, miniCloudId);
        readSyncFiles(st, rows, logger);
    });
    return rows;
}

bool ImageTableImpl::forEachEntryWithMiniCloudId(const std::string& table, const Text& miniCloudId,
                                                 const RowVisitor& visit) {
    return onSnapshot(table, {&table}, "SQLException while geting Image Information With Mini Cloud Id",
                      [&](db::Db& db) {
                          auto st = db.prepare("select * from " + table + " where miniCloudId =?;");
                          st.bind(1, miniCloudId);
                          visitSyncFiles(st, logger, visit);
                      });
}

std::optional<FileTO> ImageTableImpl::findEntry(const std::string& table, const Text& filePath, const Text& fileName) {
    std::optional<std::vector<FileTO>> rows;
    onSnapshot(table, {&table}, "SQLException while finding an entry of the Image Table", [&](db::Db& db) {
        auto st = db.prepare("select * from " + table + " where filepath=? and filename=? limit 1;");
        st.bind(1, filePath).bind(2, fileName);
        readSyncFiles(st, rows, logger);
    });
    if (!rows || rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

bool ImageTableImpl::removeFilTOFromTable(const FileTO& file, const std::string& table) {
    return removeFilTOListFromTable({file}, table);
}

bool ImageTableImpl::removeFilTOListFromTable(const std::vector<FileTO>& files, const std::string& table) {
    return onSnapshot(table, {&table}, "SQLException while removing Fil TO List From Table", [&](db::Db& db) {
        auto st = db.prepare("delete from " + table + " where filepath=? and filename=?;");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const FileTO& f) {
            s.bind(1, f.abstractFilePath).bind(2, f.fileName);
            return true;
        });
    });
}

bool ImageTableImpl::removeFromTable(const std::vector<RenamedTO>& files, const std::string& table) {
    return onSnapshot(table, {&table}, "SQLException while removing From Table", [&](db::Db& db) {
        auto st = db.prepare("delete from " + table + " where filepath=? and filename=?;");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const RenamedTO& f) {
            s.bind(1, f.abstractFilePath).bind(2, f.oldFileName);
            return true;
        });
    });
}

bool ImageTableImpl::storeImageInformation(const FileTO& file, const std::string& table) {
    return onSnapshot(table, {&table}, "SQLException while storing Image Information", [&](db::Db& db) {
        auto st = db.prepare("INSERT INTO " + table + " Values(?,?,?,?,?,?,?,?);");
        bindSyncFile(st, file);
        st.run();
    });
}

bool ImageTableImpl::storeImageInformation(const std::vector<FileTO>& files, const std::string& table) {
    return onSnapshot(table, {&table}, "SQLException while storing Image Information", [&](db::Db& db) {
        auto st = db.prepare("INSERT INTO " + table + " Values(?,?,?,?,?,?,?,?);");
        writeRows(db, st, files, CommitPoints::EveryThousand, [](db::Stmt& s, const FileTO& f) {
            bindSyncFile(s, f);
            return true;
        });
    });
}

bool ImageTableImpl::updateMD5(const Text&, const FileTO&) {
    return false;
}

bool ImageTableImpl::updateTable(const std::vector<RenamedTO>& files, const std::string& table) {
    // Each rename commits by itself.
    return onSnapshot(table, {&table}, "SQLException while updating Table", [&](db::Db& db) {
        auto st = db.prepare("UPDATE " + table + " SET filename=? where filename=? And filepath=?");
        for (const auto& f : files) {
            st.bind(1, f.newfileName).bind(2, f.oldFileName).bind(3, f.abstractFilePath).run();
            st.reset();
        }
    });
}

}  // namespace quillon
