/*
 * Gets a set of SQLite files ready for use: setAsideCorruptDatabases clears away unfinished
 * snapshots and renames damaged files, initiateAndCreateDatabases makes the tables, and
 * alterTables changes existing ones. Setting aside has to precede creation, because the rename is
 * what frees a damaged file's path for a new database. Snapshots are files in baseDb whose names
 * also stand in a register, imageTableHistoryDb, and a snapshot that is set aside is struck from
 * it. Database errors caught here are logged, not passed on.
 */
#include "db/DatabaseBootstrap.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>

#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/BackupStatisticsDAO.h"
#include "db/FolderDAO.h"
#include "db/MediaDAO.h"
#include "db/QueueTableDAO.h"
#include "db/QuillonSQLConstants.h"
#include "db/Sqlite.h"
#include "db/SyncPolicyDAO.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace quillon {

namespace {

// The eleven files.
std::vector<const std::filesystem::path*> allFiles(const DatabaseFiles& files) {
    return {&files.activityDb,      &files.folderDb,      &files.syncedFilesDb, &files.imageTableHistoryDb,
            &files.downloadTableDb, &files.uploadTableDb, &files.dodTableDb,    &files.backUpDb,
            &files.mediaDb,         &files.backUpCrawlDb, &files.syncDb};
}

// Files made by older versions may be readable by everyone: each database
// file that exists, with its journal, WAL and shared-memory files, becomes
// private to the user (symbolic links are left alone).
void makeExistingFilesPrivate(const DatabaseFiles& files) {
    for (const auto* file : allFiles(files)) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::filesystem::path p = *file;
            p += suffix;
            std::error_code ec;
            // symlink_status looks at the link itself, whereas chmod would follow it and change
            // the mode of its target. A side file that does not exist fails this test too.
            if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec))) continue;
            if (::chmod(p.c_str(), 0600) != 0) {
                logging::get("DatabaseBootstrap")->error("cannot make {} private", p.string());
            }
        }
    }
}

// SQLite's primary codes of a damaged file.
bool damaged(int code) {
    // An extended code carries its primary code in the low eight bits: SQLITE_CORRUPT_VTAB is 267,
    // and 267 & 0xff is 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// What is wrong with the file: absent when it passed, or when it could not be
// checked (logged). The connection is read-only: it neither replays nor
// deletes a WAL file, so a damaged set is moved aside as it was found.
std::optional<std::string> checkProblem(const std::filesystem::path& file) {
    sqlite3* handle = nullptr;
    std::string findings;
    int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* check = nullptr;
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(handle, 1);
        sqlite3_busy_timeout(handle, 5000);
        rc = sqlite3_prepare_v2(handle, "pragma quick_check;", -1, &check, nullptr);
    }
    // If the open or the prepare failed, the loop is skipped and rc still holds that error for the
    // test below. Otherwise it ends with SQLITE_DONE or with the error of a failed step.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(check);
        if (rc != SQLITE_ROW) break;
        const auto* line = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        const std::string text = line != nullptr ? line : "";
        // A sound file yields the single row "ok", a damaged one a row per problem. Past 500
        // characters further rows are still stepped through but no longer kept, so the log line
        // stays bounded while rc can still reach SQLITE_DONE.
        if (text == "ok" || findings.size() > 500) continue;
        findings += (findings.empty() ? "" : "; ") + text;
    }
    // Copied before the connection is closed, because sqlite3_errmsg points into memory of the
    // connection. The handle is null only if SQLite could not allocate it.
    const std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_finalize(check);
    sqlite3_close_v2(handle);
    if (rc != SQLITE_DONE) {
        // Only a damage code condemns the file. Another error, such as a lock that outlasts the
        // five seconds, says nothing about its content, so the file stays where it is.
        if (damaged(rc)) return message;
        logging::get("DatabaseBootstrap")->error("The database {} could not be checked: {}", file.string(), message);
        return std::nullopt;
    }
    if (findings.empty()) return std::nullopt;
    return findings;
}

// Local time as 15 characters, date and time joined by a hyphen: 14:07:09 ends the text as
// "140709". With its NUL it fits the buffer easily.
std::string stampOf(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Does not follow links, so a link whose target is gone still counts as present. A path whose
// status cannot be read counts as absent.
bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

std::filesystem::path withSuffix(std::filesystem::path p, const char* suffix) {
    p += suffix;
    return p;
}

// The snapshot files in the folder, oldest first.
std::vector<std::filesystem::path> snapshotFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (isSnapshotFileName(it->path().filename().string()) &&
            std::filesystem::is_regular_file(std::filesystem::symlink_status(it->path(), ec)))
            found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The names the register lists; none when it cannot be read. The
// connection may write: a hot journal of the register is rolled back first.
std::optional<std::set<std::string>> registeredSnapshots(const std::filesystem::path& history) {
    // No register means that no snapshot is registered, which is not the same as an unreadable
    // one: the empty set lets removeUncommittedSnapshots delete snapshots that have a journal, the
    // absent result stops it from deleting them.
    if (!present(history)) return std::set<std::string>{};
    try {
        db::Db db = db::Db::open(history, db::OpenMode::ExistingOnly, std::chrono::seconds(5));
        std::set<std::string> names;
        auto st = db.prepare("select name from ImageTableHistory");
        while (st.step()) names.insert(st.getString(0));
        return names;
    } catch (const db::DbError& e) {
        logging::get("DatabaseBootstrap")->warn("The snapshot register could not be read: {}", e.what());
        return std::nullopt;
    }
}

// A multi-file transaction's super-journal lists its files' journals, each
// name ended by a NUL byte.
std::vector<std::filesystem::path> journalsListedIn(const std::filesystem::path& superJournal) {
    std::vector<std::filesystem::path> journals;
    std::string text;
    try {
        text = platform::readWholeFile(superJournal);
    } catch (const std::exception&) {
        return journals;
    }
    // For "a", NUL, "b", NUL the ends are 1 and 3, giving "a" and "b", and the loop stops at 4. If
    // the last NUL is missing, find returns npos and min cuts it to the text's size. Two NULs in a
    // row give an empty name, which is skipped.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        if (end > at) journals.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return journals;
}

// A super-journal whose snapshot is gone. Its transaction never committed
// (committing removes it): each listed journal whose database is there is
// rolled back by opening the database, one whose database is gone goes, and
// then the super-journal itself, once no listed journal is left.
void removeOrphanSuperJournal(const std::filesystem::path& superJournal) {
    const auto log = logging::get("DatabaseBootstrap");
    bool left = false;
    for (const auto& journal : journalsListedIn(superJournal)) {
        const std::string name = journal.string();
        static constexpr std::string_view suffix = "-journal";
        if (!name.ends_with(suffix) || journal.parent_path() != superJournal.parent_path() || !present(journal))
            continue;
        // Cuts the eight characters of "-journal": "x.db-journal" becomes "x.db".
        const std::filesystem::path database = name.substr(0, name.size() - suffix.size());
        if (!present(database)) {
            std::error_code ec;
            std::filesystem::remove(journal, ec);
        } else {
            try {
                db::Db db = db::Db::open(database, db::OpenMode::ExistingOnly, std::chrono::seconds(5));
                // Opening alone does not read the file; this first read makes SQLite find the
                // journal and roll it back. The super-journal must still be there, since SQLite
                // takes a journal whose super-journal is gone as committed and drops it without a
                // rollback.
                db.prepare("select count(*) from sqlite_master").step();
            } catch (const db::DbError& e) {
                log->error("The unfinished transaction of {} could not be rolled back: {}", database.string(),
                           e.what());
            }
        }
        left = left || present(journal);
    }
    // A journal that is still present was not rolled back, and it needs the super-journal for
    // that, so both stay for a later run.
    if (left || !present(superJournal)) return;
    std::error_code ec;
    std::filesystem::remove(superJournal, ec);
    if (!ec) log->info("Removed {}, left by a snapshot that was never made", superJournal.filename().string());
}

// Files of snapshots a killed run never committed: a snapshot the register
// does not list that still has its journal, and super-journals whose
// snapshot is gone.
void removeUncommittedSnapshots(const DatabaseFiles& files) {
    const auto log = logging::get("DatabaseBootstrap");
    // Snapshots go before the search for super-journals: deleting one can turn its super-journal
    // into an orphan, which the search below then finds in the same run.
    if (const auto registered = registeredSnapshots(files.imageTableHistoryDb)) {
        for (const auto& snapshot : snapshotFiles(files.baseDb)) {
            const std::string name = snapshot.filename().string();
            // Both signs are required: a registered snapshot is kept even with a journal, and an
            // unregistered one without a journal is left alone.
            if (registered->count(name) || !present(withSuffix(snapshot, "-journal"))) continue;
            if (removeDatabaseFile(snapshot)) log->info("Removed the snapshot {} that was never made", name);
        }
    }
    std::error_code ec;
    // Collected first and handled afterwards, because handling them deletes files from the folder
    // being listed.
    std::vector<std::filesystem::path> superJournals;
    for (std::filesystem::directory_iterator it(files.baseDb, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // SQLite names a super-journal after the transaction's main database with "-mj" and more
        // characters added, so the part before the mark is the snapshot's name.
        const auto mark = name.find("-mj");
        if (mark != std::string::npos && isSnapshotFileName(name.substr(0, mark)) &&
            !present(files.baseDb / name.substr(0, mark)))
            superJournals.push_back(it->path());
    }
    for (const auto& superJournal : superJournals) removeOrphanSuperJournal(superJournal);
}

}  // namespace

// Wants the prefix and then digits only, at least one. A name with a tail such as "-journal" or
// ".corrupt-" and a stamp therefore fails, which keeps side files and set-aside copies out of the
// snapshot lists.
bool isSnapshotFileName(std::string_view name) {
    const std::string_view prefix = QuillonSQLConstants::IMAGE_TABLE_PREFIX;
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The deletes run one by one with no transaction around them: a failure ends the loop, and names
// already deleted stay deleted.
void unregisterSnapshots(const std::filesystem::path& history, const std::vector<std::string>& names) {
    if (names.empty() || !present(history)) return;
    try {
        db::Db db = db::Db::open(history, db::OpenMode::ExistingOnly, std::chrono::seconds(5));
        for (const auto& name : names) db.prepare("delete from ImageTableHistory where name = ?").bind(1, name).run();
    } catch (const db::DbError& e) {
        logging::get("DatabaseBootstrap")->error("The snapshot register could not be updated: {}", e.what());
    }
}

// Absent for an empty path, a missing file, a link, a file that passed or could not be checked,
// and also when a rename failed; only a complete move returns a record.
std::optional<SetAsideDatabase> setAsideIfDamaged(const std::filesystem::path& file,
                                                  std::chrono::system_clock::time_point now) {
    const auto log = logging::get("DatabaseBootstrap");
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
        return std::nullopt;
    auto problem = checkProblem(file);
    if (!problem) return std::nullopt;
    std::filesystem::path target = file;
    target += ".corrupt-" + stampOf(now);
    // The main file last: until it goes, a failed rename leaves the set as it
    // was found.
    for (const char* suffix : {"-journal", "-wal", "-shm", ""}) {
        // The suffix goes behind the stamp: "x.db-wal" becomes "x.db.corrupt-", the stamp and
        // "-wal". The moved files thus still match by name, and SQLite can open them as one set.
        const std::filesystem::path from = withSuffix(file, suffix), to = withSuffix(target, suffix);
        if (!present(from)) continue;
        std::filesystem::rename(from, to, ec);
        if (ec) {
            log->error("The damaged database {} could not be set aside: {}", from.string(), ec.message());
            return std::nullopt;
        }
    }
    log->error("The database {} is damaged ({}); it was set aside as {} and is built anew", file.string(), *problem,
               target.string());
    return SetAsideDatabase{file, target, std::move(*problem)};
}

std::vector<SetAsideDatabase> setAsideCorruptDatabases(const DatabaseFiles& files,
                                                       std::chrono::system_clock::time_point now) {
    // Runs before the checks, so that a half-made snapshot is deleted instead of checked and
    // unfinished transactions are rolled back first. An empty baseDb turns off all work on
    // snapshots.
    if (!files.baseDb.empty()) removeUncommittedSnapshots(files);
    std::vector<SetAsideDatabase> setAside;
    bool registerSetAside = false;
    for (const auto* file : allFiles(files)) {
        if (auto aside = setAsideIfDamaged(*file, now)) {
            registerSetAside = registerSetAside || *file == files.imageTableHistoryDb;
            setAside.push_back(std::move(*aside));
        }
    }
    std::vector<std::string> snapshots;
    for (const auto& snapshot :
         files.baseDb.empty() ? std::vector<std::filesystem::path>{} : snapshotFiles(files.baseDb)) {
        if (auto aside = setAsideIfDamaged(snapshot, now)) {
            snapshots.push_back(snapshot.filename().string());
            setAside.push_back(std::move(*aside));
        }
    }
    // When the register itself was set aside, its path holds no database any more and there is
    // nothing to strike the names from.
    if (!registerSetAside) unregisterSnapshots(files.imageTableHistoryDb, snapshots);
    return setAside;
}

void initiateAndCreateDatabases(const DatabaseFiles& files) {
    // SQLite creates a missing file but not a missing folder, so the folder comes first. If that
    // fails, the calls below still run.
    if (!ensurePrivateFolder(files.baseDb)) {
        logging::get("DatabaseBootstrap")->error("cannot create the databases folder {}", files.baseDb.string());
    }
    makeExistingFilesPrivate(files);
    ActivityHistoryImpl activity(files.activityDb);
    DodTableImpl dod(files.dodTableDb);  // opens nothing: no DodTable file appears
    DownloadTableImpl download(files.downloadTableDb);
    UploadTableImpl upload(files.uploadTableDb);
    BackUpFolderDAOImpl backupFolders(files.backUpDb);
    BackUpImageDAOImpl backupImage(files.backUpDb);
    MediaFolderDAOImpl mediaFolders(files.mediaDb);
    MediaImageDAOImpl mediaImage(files.mediaDb);
    BackupActivityHistoryDAOImpl backupActivity(files.activityDb);
    backupActivity.createBackupActivityHistoryDB();
    BackupPolicyDAOImpl policy(files.backUpDb);
    RestoreActivityHistoryDAOImpl restoreActivity(files.activityDb);
    BackupCrawlDAOImpl backupCrawl(files.backUpCrawlDb);
    FolderDaoImpl folders(files.folderDb);
    BackupStatisticsDAOImpl statistics(files.backUpDb);
    SyncPolicyDAOImpl syncPolicy(files.syncDb);

    // Several of these objects share a file, each with its own connection; called one after
    // another, they do not wait for each other's locks.
    activity.createActivityHistoryDB();
    download.createDownloadTable();
    upload.createUploadTable();
    backupImage.createTable();
    backupFolders.createBackUpTable();
    mediaImage.createTable();
    mediaFolders.createMediaTable();
    policy.createPolicyTables();
    restoreActivity.createRestoreActivityHistoryDB();
    backupCrawl.createBackUpCrawlTable();
    statistics.createBackupStatisticsTable();
    syncPolicy.createSyncPolicyTable();
    syncPolicy.createInclusionsTable();
    syncPolicy.createShareTable();
    folders.createFolderDB();
}

// Expects the tables to exist, since SQLite cannot alter a missing one. Each object lives for its
// own statement only. An exception that leaves one step skips the steps after it.
void alterTables(const DatabaseFiles& files) {
    try {
        BackupPolicyDAOImpl(files.backUpDb).alterTable();
        BackupCrawlDAOImpl(files.backUpCrawlDb).alterTable();
        BackupActivityHistoryDAOImpl(files.activityDb).alterTable();
        BackUpFolderDAOImpl(files.backUpDb).newAlterTable();
        SyncPolicyDAOImpl(files.syncDb).alterTable();
    } catch (const std::exception& e) {
        passFaults(e);
        logging::get("DatabaseBootstrap")->error("error in alter table {}", e.what());
    }
}

}  // namespace quillon
