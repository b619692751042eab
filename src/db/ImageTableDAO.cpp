/*
 * Compares, fills and edits the snapshots of the synced files, one SQLite file per snapshot with a
 * table of the same name. Queries and edits go through onSnapshot, which checks the names and
 * opens the file; comparisons then attach the previous snapshot beside it. Entries of the previous
 * snapshot come over in one of two ways: carryPreviousEntries copies what the crawl did not write,
 * or seedFromPrevious starts from a copy of the whole file and flagSeededEntries later marks what
 * is gone. The queries for deleted files read those marks, so they have to come last.
 */
#include "db/ImageTableDAO.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/DatabaseFiles.h"
#include "db/QuillonSQLConstants.h"
#include "db/SyncRows.h"
#include "model/Checkpoints.h"
#include "model/StringLiterals.h"
#include "platform/UniqueFd.h"

namespace quillon {

ImageTableImpl::ImageTableImpl(std::filesystem::path dbFile, std::filesystem::path baseFolderURL_)
    : BaseDAO(std::move(dbFile), "ImageTableImpl"), baseFolderURL(std::move(baseFolderURL_)) {}

// Runs the body on the snapshot's file. A table name cannot be a bound parameter, so callers join
// names into their SQL, and each name they join has to be listed here to be checked. A refused
// name is logged and gives false before a file is opened.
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

// Attaches the previous snapshot under its own name as schema, which is why the queries write it
// twice, as in ImageTable1.ImageTable1. A failure is logged and returned, not thrown, so callers
// must leave their body themselves and keep their own success flag.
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
    // The columns are looked up once, on the first row, and reused for the rest; an empty result
    // needs no lookup.
    std::optional<SyncFileColumns> columns;
    while (st.step()) {
        if (!columns) columns.emplace(st);
        visit(syncFileRow(st, *columns, log));
    }
}

}  // namespace

// Collects a comparison into a list. The list has no value when a name is refused or the attach
// fails, which differs from an empty list, where the query found nothing.
std::optional<std::vector<FileTO>> ImageTableImpl::difference(const std::string& previous, const std::string& current,
                                                              const std::string& sql, const Text& miniCloudId,
                                                              bool bindExistFirst, Failure failure) {
    std::optional<std::vector<FileTO>> rows;
    onSnapshot(current, {&previous, &current}, failure, [&](db::Db& db) {
        if (!attachImageTableDataInCurrentTable(db, previous)) return;
        {
            // The block ends the statement before the detach; SQLite refuses to detach a database
            // that an unfinished statement still uses.
            auto st = db.prepare(sql);
            // The query for new files numbers its parameters, ?1 for exist and ?2 for the mini
            // cloud; the one for modified files has a single parameter, so the id moves to
            // position 1.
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
    // Set only after the last row was visited. onSnapshot's own result would not do, as a failed
    // attach leaves the body by a plain return. On false the visitor may already have seen some
    // rows.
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

// An entry is unchanged or modified only against the previous row of the
// same mini cloud: one whose path now lies in another mini cloud is new there.
std::string ImageTableImpl::newlyCreatedQuery(const std::string& p, const std::string& c) {
    // EXCEPT takes away the previous paths that existed in this mini cloud, and the join fetches
    // the full rows of the rest. With docs/a.txt before, and docs/a.txt and docs/b.txt now, only
    // b.txt remains. A previous row with exist 0 takes nothing away, so a file that came back
    // counts as new.
    return "Select A.* from " + c + " as A inner join (select filename, filepath from " + c +
           " EXCEPT select filename, filepath from " + p + "." + p +
           " where exist =?1 and miniCloudId =?2) as B on A.filename = B.filename and A.filepath = B.filepath and "
           "A.miniCloudId =?2;";
}

std::string ImageTableImpl::modifiedQuery(const std::string& p, const std::string& c) {
    // Keeps the rows whose checksum differs from the previous one. In SQL a comparison with NULL
    // is not true, so a row without a checksum on either side is not reported.
    return "Select A.* from " + c + " as A inner join (select filename, filepath, checksum, miniCloudId from " + p +
           "." + p +
           " ) as B on A.filename = B.filename and A.filepath = B.filepath and A.checksum <> "
           "B.checksum and A.miniCloudId =? and B.miniCloudId = A.miniCloudId";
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

// Needs no previous snapshot: a deleted file is a row of the current one with exist 0, as
// carryPreviousEntries or flagSeededEntries left it, so one of them has to run first.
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
    const std::string sep = StringLiterals::FILE_SEPARATOR();
    std::string full;
    return carryPreviousEntries(p, c, miniCloudId, [&](std::string_view filePath, std::string_view fileName) {
        full.assign(syncFolder).append(sep).append(filePath).append(sep).append(fileName);
        std::error_code ec;
        return std::filesystem::exists(full, ec);
    });
}

namespace {

// The presence check behind the SQL function of a carry-over: called once
// per carried row with its folder path and name.
struct Presence {
    const ImageTableImpl::PresenceCheck& check;
    std::int64_t gone = 0;
};

// The text is fetched before its length because sqlite3_value_text may convert the value, and the
// length has to be that of the converted text. NULL gives an empty view. The view points into
// SQLite's memory and holds only during the callback.
std::string_view textArgument(sqlite3_value* v) {
    const unsigned char* p = sqlite3_value_text(v);
    if (p == nullptr) return {};
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

void presenceFunction(sqlite3_context* context, int, sqlite3_value** args) {
    auto* presence = static_cast<Presence*>(sqlite3_user_data(context));
    // A C++ exception must not pass through SQLite's C code. It becomes an SQL error instead,
    // which stops the statement, so a carry-over or flagging whose check throws changes no rows.
    try {
        const bool present = presence->check(textArgument(args[0]), textArgument(args[1]));
        if (!present) ++presence->gone;
        sqlite3_result_int(context, present ? 1 : 0);
    } catch (const std::exception& e) {
        sqlite3_result_error(context, e.what(), -1);
    }
}

}  // namespace

bool ImageTableImpl::carryPreviousEntries(const std::string& p, const std::string& c, const Text& miniCloudId,
                                          const PresenceCheck& present, std::int64_t* gone) {
    // The previous snapshot's entries of this mini cloud that existed then
    // and that the crawl did not write, copied in one statement, by name and
    // then folder path, each flagged by the presence check (an application
    // function the statement calls per row). SQLite reads the rows into a
    // temporary table before it writes them, as the statement reads the
    // table it writes. The previous rows are read in table order and sorted
    // (reading them through the key index costs a random read per row). One
    // statement is one transaction: all or nothing.
    bool carried = false;
    // Lives outside the body because SQLite keeps its address as user data and the count is read
    // after the body has ended.
    Presence presence{present};
    onSnapshot(c, {&p, &c}, "SQLException whiling adding data from previous Image Table", [&](db::Db& db) {
        if (!attachImageTableDataInCurrentTable(db, p)) return;
        // Functions belong to a connection, so each newly opened one needs its own registration.
        // SQLITE_DIRECTONLY keeps the function out of triggers and views.
        const int rc = sqlite3_create_function_v2(db.handle(), "qn_still_present", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                                  &presence, presenceFunction, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw db::DbError(rc, sqlite3_errmsg(db.handle()));
        {
            // The not-exists test leaves the mini cloud out: a path that the crawl stored under
            // another one is not carried either. Say docs/a.txt had exist 1 and the crawl wrote no
            // such row: if the check finds the file, the copy gets exist 1; if not, it gets exist
            // 0 and the gone count rises by 1.
            auto st = db.prepare("INSERT INTO main." + c +
                                 " Select A.filename, A.filepath, A.miniCloudId, A.checksum, A.metadata, "
                                 "A.modifiedtimestamp, (A.folder = 1), qn_still_present(A.filepath, A.filename) "
                                 "from " +
                                 p + "." + p +
                                 " as A NOT INDEXED where A.exist=? and A.miniCloudId =? and not exists (select 1 from "
                                 "main." +
                                 c +
                                 " as B where B.filename = A.filename and B.filepath = A.filepath) order by "
                                 "A.filename, A.filepath;");
            st.bind(1, 1).bind(2, miniCloudId);
            st.run();
        }
        detachImageTableDataInCurrentTable(db, p);
        carried = true;
    });
    if (carried && gone) *gone = presence.gone;
    return carried;
}

namespace {

// Copies the file `from` into the new file `into` (0600) and makes its bytes
// durable; false (errno set) when it could not.
bool copyWholeFile(const std::filesystem::path& from, const std::filesystem::path& into) {
    const platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    const platform::UniqueFd out(::open(into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return false;
    bool inKernel = true;
    std::vector<char> buffer;
    while (true) {
        ssize_t n = -1;
        if (inKernel) {
            // Null offsets make the kernel use and advance the positions of both descriptors, so a
            // fallback to read and write goes on where the last kernel copy ended. A call moves at
            // most 1 GiB and may move less, hence the loop.
            n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                inKernel = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
            n = ::read(in.get(), buffer.data(), buffer.size());
            // write may take only part of the buffer. With 1048576 bytes read and 400000 written,
            // done is 400000 and the next call offers the remaining 648576.
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return false;
                done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
    }
    // Reached only at end of file. Without the fsync, a crash could leave a file whose copied
    // bytes never got to the disk.
    return ::fsync(out.get()) == 0;
}

// A rename changes the folder, so the folder needs its own fsync for the new name to survive a
// power loss. A failure is not reported, as the rename has already happened.
void syncFolderOf(const std::filesystem::path& file) {
    const platform::UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
}

}  // namespace

// Starts snapshot c from the content of p: the file is copied under a seed name, its table renamed
// and trimmed there, and the seed then renamed over c's file. Returns the highest row id taken
// over, 0 when no row was left. No value means failure, and c then stays as it was.
std::optional<std::int64_t> ImageTableImpl::seedFromPrevious(const std::string& p, const std::string& c,
                                                             const std::vector<std::string>& miniCloudIds) {
    static constexpr const char* kFailure = "Could not take the previous Image Table's rows over: ";
    if (!QuillonSQLConstants::isImageTableName(p) || !QuillonSQLConstants::isImageTableName(c) || p == c) {
        logger->error("{}not a pair of snapshot names: {} {}", kFailure, p, c);
        return std::nullopt;
    }
    const std::filesystem::path from = baseFolderURL / p, into = baseFolderURL / c;
    // The seed lies in the same folder as its target, so the final rename stays within one file
    // system.
    std::filesystem::path seed = into;
    seed += SEED_SUFFIX;
    std::error_code ec;
    // Seeds a killed run left behind go; one of them may have this name.
    std::vector<std::filesystem::path> stray;
    // Paths are gathered first and removed after the walk, because it is unspecified whether a
    // running directory_iterator sees changes to the folder. Only a snapshot name followed by the
    // suffix matches; other files stay.
    for (const auto& entry : std::filesystem::directory_iterator(baseFolderURL, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string_view suffix = SEED_SUFFIX;
        if (name.ends_with(suffix) &&
            QuillonSQLConstants::isImageTableName(std::string_view(name).substr(0, name.size() - suffix.size())))
            stray.push_back(entry.path());
    }
    for (const auto& file : stray) removeDatabaseFile(file);
    // Only a previous file without a journal is taken over as it lies (a
    // journal would hold part of its content), and only into a snapshot that
    // holds nothing yet.
    for (const char* suffix : {"-journal", "-wal"}) {
        std::filesystem::path side = from;
        side += suffix;
        // An error while looking counts as a journal: the copy is refused unless the journal is
        // known to be absent.
        if (std::filesystem::exists(side, ec) || ec) {
            logger->info("{}{} has a journal", kFailure, p);
            return std::nullopt;
        }
    }
    // lastRowId gives 0 for an empty table and no value when it could not be read; value_or(1)
    // turns the latter into a refusal too. So the file and table of c must exist before the call.
    if (lastRowId(c).value_or(1) != 0) {
        logger->error("{}{} holds rows already", kFailure, c);
        return std::nullopt;
    }
    if (!copyWholeFile(from, seed)) {
        logger->error("{}copy of {}: {}", kFailure, p, std::strerror(errno));
        removeDatabaseFile(seed);
        return std::nullopt;
    }
    std::optional<std::int64_t> upTo;
    try {
        db::Db db = db::Db::open(seed, db::OpenMode::ExistingOnly, busyTimeout());
        {
            db::Txn txn(db);
            db.exec("ALTER TABLE " + p + " RENAME TO " + c);
            // The rows the carry-over would not copy go: those gone then and those
            // of mini clouds not crawled now.
            std::string drop = "DELETE FROM " + c + " WHERE exist <> 1 OR miniCloudId NOT IN (";
            // One placeholder per id: three ids give (?,?,?). With no ids SQLite accepts the empty
            // list, NOT IN is then true for each row, and the table is emptied.
            for (std::size_t i = 0; i < miniCloudIds.size(); ++i) drop += i == 0 ? "?" : ",?";
            drop += ")";
            auto st = db.prepare(drop);
            for (std::size_t i = 0; i < miniCloudIds.size(); ++i) st.bind(static_cast<int>(i) + 1, miniCloudIds[i]);
            st.run();
            // Read after the delete. With rows 1 to 5 and row 5 dropped this is 4, and the next
            // insert gets 5, since SQLite gives a new row the highest id plus one. The bound thus
            // parts seeded rows from later ones.
            auto last = db.prepare("select coalesce(max(rowid), 0) from " + c);
            if (last.step()) upTo = last.getInt64(0);
            // The renamed table's statement names it in quotes; it is stored as
            // the statement of a snapshot made new names it.
            std::string sql;
            {
                auto schema = db.prepare("select sql from sqlite_master where type = 'table' and name = ?");
                schema.bind(1, c);
                if (schema.step()) sql = orEmpty(schema.getText(0));
            }
            // For a table ImageTable5, the stored text CREATE TABLE "ImageTable5" becomes CREATE
            // TABLE ImageTable5, and the column list after it is kept. A text with another
            // beginning is left as it is.
            const std::string quoted = "CREATE TABLE \"" + c + "\"";
            if (sql.starts_with(quoted)) {
                sql = "CREATE TABLE " + c + sql.substr(quoted.size());
                // SQLite rejects writes to sqlite_master unless writable_schema is on; it goes off
                // again right after the one update.
                db.exec("PRAGMA writable_schema = ON");
                db.prepare("update sqlite_master set sql = ? where type = 'table' and name = ?")
                    .bind(1, sql)
                    .bind(2, c)
                    .run();
                db.exec("PRAGMA writable_schema = OFF");
            }
            txn.commit();
        }
        db.close();
    } catch (const db::DbError& e) {
        logger->error("{}{}", kFailure, e.what());
        // upTo may already be set when a later step or the commit throws; clearing it keeps the
        // unfinished seed from being put in place.
        upTo.reset();
    }
    if (upTo) Checkpoints::pass("sync.seedMade");
    // rename swaps the finished file for the empty one in a single step. A process killed before
    // this leaves c empty and a seed behind, which the next call removes as a stray.
    if (!upTo || ::rename(seed.c_str(), into.c_str()) != 0) {
        if (upTo) logger->error("{}rename of the seed: {}", kFailure, std::strerror(errno));
        removeDatabaseFile(seed);
        return std::nullopt;
    }
    syncFolderOf(into);
    return upTo;
}

// The counterpart of carryPreviousEntries for a seeded snapshot: the rows are there already, so
// only exist changes, from 1 to 0, where the check does not find the file. With seededUpTo 4, rows
// 1 to 4 are checked and row 5, written later, keeps its flag.
bool ImageTableImpl::flagSeededEntries(const std::string& c, const Text& miniCloudId, std::int64_t seededUpTo,
                                       const PresenceCheck& present, std::int64_t* gone) {
    bool flagged = false;
    Presence presence{present};
    onSnapshot(c, {&c}, "SQLException whiling flagging the entries of the previous Image Table", [&](db::Db& db) {
        const int rc = sqlite3_create_function_v2(db.handle(), "qn_still_present", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                                  &presence, presenceFunction, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw db::DbError(rc, sqlite3_errmsg(db.handle()));
        auto st = db.prepare("UPDATE " + c +
                             " SET exist = 0 WHERE rowid <= ? AND miniCloudId = ? AND exist = 1 AND NOT "
                             "qn_still_present(filepath, filename)");
        st.bind(1, seededUpTo).bind(2, miniCloudId);
        st.run();
        flagged = true;
    });
    if (flagged && gone) *gone = presence.gone;
    return flagged;
}

std::optional<std::int64_t> ImageTableImpl::lastRowId(const std::string& table) {
    std::optional<std::int64_t> last;
    onSnapshot(table, {&table}, "SQLException while geting Image Information", [&](db::Db& db) {
        // max over an empty table is NULL, which coalesce turns into 0. No value is thus left to
        // mean that the snapshot could not be read, a difference seedFromPrevious relies on.
        auto st = db.prepare("select coalesce(max(rowid), 0) from " + table);
        if (st.step()) last = st.getInt64(0);
    });
    return last;
}

// The window leaves out its lower bound and includes its upper one: after 4 and upTo 9 give rows 5
// to 9, so a next window with after 9 repeats nothing.
bool ImageTableImpl::forEachNewlyCreatedFile(const std::string& p, const std::string& c, const Text& miniCloudId,
                                             const RowWindow& window, const RowVisitor& visit) {
    // The order of the unrestricted form: by name, then folder path (it
    // reads the difference's keys in that order).
    bool read = false;
    onSnapshot(c, {&p, &c},
               "SQLException while getting newly added records from Image Table "
               "getNewlyCreatedFilesBetweenImageTables",
               [&](db::Db& db) {
                   if (!attachImageTableDataInCurrentTable(db, p)) return;
                   {
                       // NOT INDEXED bars the key index for A but not the lookup by row id, so the
                       // window still limits what is read. A previous row with exist 0 does not
                       // count as a match, so its path is new here too.
                       auto st = db.prepare("Select A.* from " + c +
                                            " as A NOT INDEXED where A.rowid > ? and A.rowid <= ? and A.miniCloudId "
                                            "=? and not exists (select 1 from " +
                                            p + "." + p +
                                            " as B where B.filename = A.filename and B.filepath = A.filepath and "
                                            "B.miniCloudId = A.miniCloudId and B.exist = ?) order by A.filename, "
                                            "A.filepath;");
                       st.bind(1, window.after).bind(2, window.upTo).bind(3, miniCloudId).bind(4, 1);
                       visitSyncFiles(st, logger, visit);
                       read = true;
                   }
                   detachImageTableDataInCurrentTable(db, p);
               });
    return read;
}

bool ImageTableImpl::forEachModifiedFile(const std::string& p, const std::string& c, const Text& miniCloudId,
                                         const RowWindow& window, const RowVisitor& visit) {
    // The order of the unrestricted form: the current snapshot's rows in
    // row order.
    bool read = false;
    onSnapshot(c, {&p, &c},
               "SQLException while getting modified records from Image Table "
               "getFilesModifilesBetweenImageTables",
               [&](db::Db& db) {
                   if (!attachImageTableDataInCurrentTable(db, p)) return;
                   {
                       auto st = db.prepare(
                           "Select A.* from " + c +
                           " as A NOT INDEXED inner join (select filename, filepath, checksum, miniCloudId from " + p +
                           "." + p +
                           " ) as B on A.filename = B.filename and A.filepath = B.filepath and "
                           "A.checksum <> B.checksum and A.miniCloudId =? and B.miniCloudId = "
                           "A.miniCloudId where A.rowid > ? and "
                           "A.rowid <= ? order by A.rowid;");
                       // The mini cloud is bound first because its placeholder stands in the join
                       // condition, ahead of the two window bounds.
                       st.bind(1, miniCloudId).bind(2, window.after).bind(3, window.upTo);
                       visitSyncFiles(st, logger, visit);
                       read = true;
                   }
                   detachImageTableDataInCurrentTable(db, p);
               });
    return read;
}

bool ImageTableImpl::forEachDeletedFile(const std::string& c, const Text& miniCloudId, const RowWindow& window,
                                        const RowVisitor& visit) {
    return onSnapshot(c, {&c}, "SQLException while getting deleted records from Image Table", [&](db::Db& db) {
        auto st = db.prepare("Select * from " + c +
                             " where rowid > ? and rowid <= ? and exist = ? and miniCloudId =? order by filename, "
                             "filepath");
        // The flag is bound to 0, so within the window only entries marked as gone are visited.
        st.bind(1, window.after).bind(2, window.upTo).bind(3, 0).bind(4, miniCloudId);
        visitSyncFiles(st, logger, visit);
    });
}

// Checks the name itself instead of using onSnapshot, because the writer lives on beyond this
// call. The caller owns it; a null pointer means a refused name or a writer that reports failure.
std::unique_ptr<SyncRowWriter> ImageTableImpl::openWriter(const std::string& table) {
    static constexpr const char* kFailure = "SQLException while storing Image Information";
    if (!QuillonSQLConstants::isImageTableName(table)) {
        logger->error("{}: not a snapshot name: {}", kFailure, table);
        return nullptr;
    }
    auto writer = std::make_unique<SyncRowWriter>(baseFolderURL / table, table, false, logger, kFailure);
    if (writer->failed()) return nullptr;
    return writer;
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

// Visits the rows that getImageInformationWithMiniCloudId would collect, without holding them all
// in memory.
bool ImageTableImpl::forEachEntryWithMiniCloudId(const std::string& table, const Text& miniCloudId,
                                                 const RowVisitor& visit) {
    return onSnapshot(table, {&table}, "SQLException while geting Image Information With Mini Cloud Id",
                      [&](db::Db& db) {
                          auto st = db.prepare("select * from " + table + " where miniCloudId =?;");
                          st.bind(1, miniCloudId);
                          visitSyncFiles(st, logger, visit);
                      });
}

// Gives two answers: the result says whether the table could be read, and row whether an entry was
// found. True with an empty row means the mini cloud has no entries. row is cleared before the
// result is tested, so no earlier value survives a failure.
bool ImageTableImpl::anyEntryWithMiniCloudId(const std::string& table, const Text& miniCloudId,
                                             std::optional<FileTO>& row) {
    std::optional<std::vector<FileTO>> rows;
    const bool done =
        onSnapshot(table, {&table}, "SQLException while geting Image Information With Mini Cloud Id", [&](db::Db& db) {
            auto st = db.prepare("select * from " + table + " where miniCloudId =? limit 1;");
            st.bind(1, miniCloudId);
            readSyncFiles(st, rows, logger);
        });
    row.reset();
    if (!done || !rows) return false;
    if (!rows->empty()) row = std::move(rows->front());
    return true;
}

// No value covers both a missing entry and a failed read, unlike anyEntryWithMiniCloudId, which
// tells them apart.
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

// Deletes by folder path and name alone, without regard to the mini cloud. A file that has no row
// is passed over without an error.
bool ImageTableImpl::removeFilTOListFromTable(const std::vector<FileTO>& files, const std::string& table) {
    return onSnapshot(table, {&table}, "SQLException while removing Fil TO List From Table", [&](db::Db& db) {
        auto st = db.prepare("delete from " + table + " where filepath=? and filename=?;");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const FileTO& f) {
            s.bind(1, f.abstractFilePath).bind(2, f.fileName);
            return true;
        });
    });
}

// Looks the entries up under their old names, so rows that updateTable has already renamed are not
// found.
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
        // The eight values go in by position; carryPreviousEntries shows the column order, from
        // filename and filepath to folder and exist.
        auto st = db.prepare("INSERT INTO " + table + " Values(?,?,?,?,?,?,?,?);");
        bindSyncFile(st, file);
        st.run();
    });
}

bool ImageTableImpl::storeImageInformation(const std::vector<FileTO>& files, const std::string& table) {
    return onSnapshot(table, {&table}, "SQLException while storing Image Information", [&](db::Db& db) {
        auto st = db.prepare("INSERT INTO " + table + " Values(?,?,?,?,?,?,?,?);");
        // With commits after the rows of index 0, 1000, 2000 and so on, a failure at index 1500
        // leaves the first 1001 rows stored.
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
        // The order of the list matters: with a to b followed by b to c, the row a becomes b and
        // then c. A failure leaves the earlier renames in place.
        for (const auto& f : files) {
            st.bind(1, f.newfileName).bind(2, f.oldFileName).bind(3, f.abstractFilePath).run();
            st.reset();
        }
    });
}

bool ImageTableImpl::moveMiniCloudFolder(const std::string& table, const Text& miniCloudId, const std::string& from,
                                         const std::string& to, const std::string& separator) {
    // The separator keeps out a folder that merely begins with the same letters: for Work the
    // prefix is Work/, which Workshop does not have.
    const std::string below = from + separator;
    return onSnapshot(table, {&table}, "SQLException while moving a mini cloud's rows", [&](db::Db& db) {
        // Lengths in characters, as substr counts them.
        db.prepare("UPDATE " + table +
                   " SET filepath = ?1 || substr(filepath, length(?2) + 1) WHERE miniCloudId = ?4 AND (filepath = "
                   "?2 OR substr(filepath, 1, length(?3)) = ?3)")
            .bind(1, to)
            .bind(2, from)
            .bind(3, below)
            .bind(4, miniCloudId)
            .run();
    });
}

}  // namespace quillon
