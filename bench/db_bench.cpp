// The local database on the main road of backup and sync, at a million rows,
// each figure next to a baseline doing the same work on the same data:
//   crawl     1M crawl rows written in lists of 5000 (NewBackUpCrawlDAOImpl)
//             vs a raw C prepared-statement loop, one transaction per list
//   except    added and deleted files by EXCEPT at 100k and 1M rows with 1%,
//             10% and 50% churn vs the sqlite3 shell running the same SQL on
//             the same file
//   enrich    the deleted-file enrichment of 50k of 1M rows (target under 10 s)
//             vs a raw C loop running the same temporary table and join (one
//             lookup per element would take hours)
//   snapshot  a sync snapshot cycle at 1M entries, per step
// Usage: db_bench [crawl|except|enrich|snapshot|all] [--rows N] [--dir FOLDER]
// The data come from the fixed-seed generator in BenchData.h. Ours and the
// baseline run in turns; min, median and the ratio of every pair are printed.
// Cost: "all" at 1M rows runs about 10 minutes and writes about 1 GB into a
// temporary folder that it removes at the end.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchData.h"
#include "BenchTiming.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackupGenerationsDAO.h"
#include "db/DatabaseFiles.h"
#include "db/ImageTableDAO.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QuillonSQLConstants.h"
#include "db/Sqlite.h"

namespace stdfs = std::filesystem;
using namespace quillon;

namespace {

double millisOf(const std::function<void()>& work) {
    return qnbench::timeMs(work);
}

bool haveShell() {
    return std::system("sqlite3 -version > /dev/null 2>&1") == 0;
}

// The sqlite3 shell running the script on the file, its output discarded.
double shellMillis(const stdfs::path& file, const std::string& script, const stdfs::path& scratch) {
    stdfs::path scriptFile = scratch / "bench.sql";
    std::ofstream(scriptFile) << script << "\n";
    std::string command = "sqlite3 '" + file.string() + "' < '" + scriptFile.string() + "' > /dev/null";
    double ms = millisOf([&] {
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sqlite3 shell failed\n");
    });
    return ms;
}

void resetFile(const stdfs::path& file) {
    removeDatabaseFile(file);
}

// --- crawl -------------------------------------------------------------------------

// `perList`: a connection per list, as the data-access object opens one per call.
void rawCrawlInsert(const stdfs::path& file, const std::vector<std::vector<BackupTO>>& lists, bool perList) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    auto open = [&] {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_exec(db, QuillonSQLConstants::CREATE_NEW_BACKUP_CRAWL_TABLE_QUERY, nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db,
                           "insert into NewBkupCrawl (filename,filepath,bkupfilestatus,gatewayIP,checksum,size,"
                           "modifiedtimestamp,folder) Values(?,?,?,?,?,?,?,?);",
                           -1, &st, nullptr);
    };
    auto close = [&] {
        sqlite3_finalize(st);
        sqlite3_close(db);
    };
    open();
    for (const auto& list : lists) {
        if (perList && &list != &lists.front()) {
            close();
            open();
        }
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto& f : list) {
            std::string size = std::to_string(f.fileSize);
            std::string time = std::to_string(f.lastModifiedTimestamp);
            sqlite3_bind_text(st, 1, f.fileName->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, f.abstractFilePath->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_null(st, 3);
            sqlite3_bind_null(st, 4);
            sqlite3_bind_text(st, 5, f.md5checksum->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 6, size.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 7, time.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 8, f.isFolder ? "true" : "false", -1, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) std::fprintf(stderr, "raw insert failed\n");
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    close();
}

void benchCrawl(const stdfs::path& dir, std::size_t rows) {
    bench::BenchData data;
    auto files = data.backupFiles(rows);
    std::vector<std::vector<BackupTO>> lists;
    for (std::size_t i = 0; i < files.size(); i += 5000) {
        lists.emplace_back(files.begin() + static_cast<std::ptrdiff_t>(i),
                           files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), i + 5000)));
    }
    stdfs::path oursFile = dir / "BackupCrawlDB";
    stdfs::path rawFile = dir / "raw-crawl";
    // Ours runs first in each pair, so that our first connection starts SQLite
    // with the page-cache arena that the database layer sets up; the raw loops
    // then run on the same SQLite. The fair baseline opens one connection per
    // list, as the data-access object does; one connection for all lists is
    // shown beside it.
    auto prepare = [&] {
        resetFile(rawFile);
        resetFile(oursFile);
        NewBackUpCrawlDAOImpl(oursFile).createTable();
    };
    auto ours = [&] {
        NewBackUpCrawlDAOImpl dao(oursFile);
        for (const auto& list : lists) {
            if (!dao.insertListIntoTable(list)) std::fprintf(stderr, "insert failed\n");
        }
    };
    qnbench::report(std::to_string(rows) + " crawl rows in lists of 5000", "raw C loop, connection per list",
                    qnbench::alternate(
                        3, ours, [&] { rawCrawlInsert(rawFile, lists, true); }, prepare));
    qnbench::report(std::to_string(rows) + " crawl rows in lists of 5000", "raw C loop, one connection",
                    qnbench::alternate(
                        3, ours, [&] { rawCrawlInsert(rawFile, lists, false); }, prepare));
}

// --- except / enrich -------------------------------------------------------------

// The current and previous file lists: `rows` entries, the current one churned.
void fillFileLists(const stdfs::path& file, std::size_t rows, std::uint64_t churnPerMillion) {
    resetFile(file);
    NewBackupImageDAOImpl lists(file);
    lists.createNewBackUpImageTable();
    lists.createNewPrevBackUpImageTable();
    bench::BenchData data;
    auto previous = data.backupFiles(rows);
    auto current = data.churn(previous, churnPerMillion, [&] { return data.backupFile(); });
    auto db = db::Db::open(file, db::OpenMode::CreateIfMissing, std::chrono::milliseconds(1000));
    db::Txn txn(db);
    for (auto [table, list] : {std::pair{"NEWPREV_BKITABLE", &previous}, std::pair{"NEWBKITABLE", &current}}) {
        auto st = db.prepare(std::string("insert into ") + table + "(FileName,filepath,IsFolder,size) values(?,?,?,?)");
        for (const auto& f : *list) {
            st.bind(1, *f.fileName)
                .bind(2, *f.abstractFilePath + "/" + *f.fileName)
                .bind(3, "false")
                .bind(4, std::to_string(f.fileSize))
                .run();
            st.reset();
        }
    }
    txn.commit();
}

constexpr const char* kAddedSql =
    "select FileName , FilePath from NEWBKITABLE EXCEPT select FileName , FilePath from "
    "NEWPREV_BKITABLE;";
constexpr const char* kDeletedScript =
    "CREATE TEMP TABLE IF NOT EXISTS deleted_input (ord INTEGER PRIMARY KEY, FileName TEXT, "
    "filepath TEXT);\n"
    "INSERT INTO temp.deleted_input (FileName, filepath) select FileName , FilePath from "
    "NEWPREV_BKITABLE EXCEPT "
    "select FileName , FilePath from NEWBKITABLE;\n"
    "SELECT p.Id, p.FileName, p.filepath, p.size, p.IsFolder FROM temp.deleted_input AS d JOIN "
    "NEWPREV_BKITABLE AS p "
    "ON p.FileName = d.FileName AND p.filepath = d.filepath ORDER BY d.ord, p.Id;";

void benchExcept(const stdfs::path& dir, std::size_t maxRows) {
    if (!haveShell()) {
        std::printf("except: sqlite3 shell not installed, skipped\n");
        return;
    }
    stdfs::path file = dir / "BackupDB";
    fillFileLists(file, 10, 0);
    double startup = 1e300;
    for (int i = 0; i < 5; ++i) startup = std::min(startup, shellMillis(file, "select 1;", dir));
    std::printf("(the shell's figures include its start-up, %.1f ms)\n", startup);
    for (std::size_t rows : {maxRows / 10, maxRows}) {
        for (std::uint64_t churn : {10'000ULL, 100'000ULL, 500'000ULL}) {
            fillFileLists(file, rows, churn);
            NewBackupImageDAOImpl lists(file);
            std::size_t added = 0, deleted = 0;
            std::string label = std::to_string(rows) + " rows, " + std::to_string(churn / 10'000) + "% churn";
            // The two sides take turns, five runs each on a warm page cache.
            auto duel = [&](const std::function<void()>& ours, const std::string& script) {
                return qnbench::alternate(5, ours, [&] { shellMillis(file, script, dir); });
            };
            auto addedPairs =
                duel([&] { added = lists.getAddedORDeletedFilesByComparing(ChangeSetMode::ADDED)->size(); }, kAddedSql);
            qnbench::report(label + ": ADDED (" + std::to_string(added) + ")", "sqlite3 shell", addedPairs);
            auto deletedPairs =
                duel([&] { deleted = lists.getAddedORDeletedFilesByComparing(ChangeSetMode::DELETED)->size(); },
                     kDeletedScript);
            qnbench::report(label + ": DELETED+enrich (" + std::to_string(deleted) + ")", "sqlite3 shell",
                            deletedPairs);
        }
    }
}

// The enrichment as a raw C loop on its own connection: the pairs into a
// temporary table in one transaction, one join, every row read into a record.
std::size_t rawEnrich(const stdfs::path& file, const std::vector<BackUpCrawlFileTO>& pairs) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "CREATE TEMP TABLE deleted_input (ord INTEGER PRIMARY KEY, FileName TEXT, filepath TEXT); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO temp.deleted_input (FileName, filepath) values(?,?)", -1, &st, nullptr);
    for (const auto& f : pairs) {
        sqlite3_bind_text(st, 1, f.fileName->c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, f.completePath->c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) std::fprintf(stderr, "raw insert failed\n");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT p.Id, p.FileName, p.filepath, p.size, p.IsFolder FROM temp.deleted_input AS d JOIN "
                       "NEWPREV_BKITABLE AS p ON p.FileName = d.FileName AND p.filepath = d.filepath ORDER BY d.ord, "
                       "p.Id",
                       -1, &st, nullptr);
    std::vector<BackUpCrawlFileTO> rows;
    auto text = [&](int c) {
        const auto* t = sqlite3_column_text(st, c);
        return t ? Text(std::string(reinterpret_cast<const char*>(t))) : Text();
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
        BackUpCrawlFileTO& f = rows.emplace_back();
        f.id = sqlite3_column_int(st, 0);
        f.fileName = text(1);
        f.completePath = text(2);
        f.fileSize = sqlite3_column_int64(st, 3);
        f.isFolder = text(4) == Text("true");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows.size();
}

void benchEnrich(const stdfs::path& dir, std::size_t rows) {
    stdfs::path file = dir / "BackupDB";
    fillFileLists(file, rows, 50'000);  // 5%: 50k of 1M deleted
    NewBackupImageDAOImpl lists(file);
    // The pairs of the deleted files, as the caller would hand them over.
    std::vector<BackUpCrawlFileTO> pairs;
    {
        auto db = db::Db::open(file, db::OpenMode::ExistingOnly, std::chrono::milliseconds(1000));
        auto st = db.prepare(
            "select FileName , FilePath from NEWPREV_BKITABLE EXCEPT select FileName , FilePath "
            "from NEWBKITABLE");
        while (st.step()) {
            BackUpCrawlFileTO f;
            f.fileName = st.getString(0);
            f.completePath = st.getString(1);
            pairs.push_back(f);
        }
    }
    std::size_t found = 0, rawFound = 0;
    auto pairsOfRuns = qnbench::alternate(
        3, [&] { found = lists.getDeletedList(pairs)->size(); }, [&] { rawFound = rawEnrich(file, pairs); });
    qnbench::report("enrich " + std::to_string(pairs.size()) + " deleted of " + std::to_string(rows) + " (" +
                        std::to_string(found) + " found; target under 10 s)",
                    "raw C loop, same temporary table and join", pairsOfRuns);
    if (found != rawFound) std::printf("  MISMATCH: the raw loop found %zu rows\n", rawFound);
}

// --- snapshot ----------------------------------------------------------------------

void benchSnapshot(const stdfs::path& dir, std::size_t rows) {
    stdfs::path base = dir / "databases";
    stdfs::remove_all(base);
    ensurePrivateFolder(base);
    auto files = DatabaseFiles::inFolder(base);
    ActivityHistoryImpl(files.activityDb).createActivityHistoryDB();
    ImageTableHistoryImpl(files.imageTableHistoryDb, "0", base).createImageTableHistory();
    ImageTableImpl images(base / "unused", base);
    stdfs::path syncFolder = dir / "sync";
    stdfs::create_directories(syncFolder);

    bench::BenchData data;
    auto previousCrawl = data.syncFiles(rows);
    auto currentCrawl = data.churn(previousCrawl, 10'000, [&] { return data.syncFile("mc1"); });
    // The files that left the crawl are partly still on disk (outside the crawled
    // folders): nothing here exists, so every one of them reads as deleted.

    ActivityTO scanning;
    scanning.activityName = "SCANNING";
    auto first = ImageTableHistoryImpl(files.imageTableHistoryDb, "1700000000000", base).createImageTable(scanning);
    std::string previous = *first->imageTableName;
    images.storeImageInformation(previousCrawl, previous);

    std::printf("snapshot cycle, %zu entries, 1%% churn:\n", rows);
    double total = 0;
    auto step = [&](const char* name, const std::function<void()>& work) {
        double ms = millisOf(work);
        total += ms;
        std::printf("  %-40s %9.1f ms\n", name, ms);
        std::fflush(stdout);
    };
    std::string current;
    ImageTableHistoryImpl history(files.imageTableHistoryDb, "1700000100000", base);
    std::optional<CrawlDbTo> created;
    step("create snapshot", [&] {
        created = history.createImageTable(scanning);
        current = *created->imageTableName;
    });
    step("store crawl (commit every 1000)", [&] { images.storeImageInformation(currentCrawl, current); });
    step("carry over previous entries",
         [&] { images.addPreviousFilesFromPreviousImageTable(previous, current, syncFolder.string(), "mc1"); });
    std::size_t deleted = 0, modified = 0, added = 0;
    step("deleted entries", [&] { deleted = images.getDeletedFilesBetweenImageTables(current, "mc1")->size(); });
    step("modified entries",
         [&] { modified = images.getFilesModifilesBetweenImageTables(previous, current, "mc1")->size(); });
    step("new entries",
         [&] { added = images.getNewlyCreatedFilesBetweenImageTables(previous, current, "mc1")->size(); });
    step("drop previous snapshot", [&] {
        ActivityTO finished;
        finished.activityName = "FINISHED";
        finished.activityID = created->activityId;
        history.deleteImageTable(previous, finished);
        removeDatabaseFile(base / previous);
    });
    std::printf("  %-40s %9.1f ms   (deleted %zu, modified %zu, new %zu)\n", "whole cycle", total, deleted, modified,
                added);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::printf(
                "usage: db_bench [crawl|except|enrich|snapshot|all] [--rows N] [--dir FOLDER]\n"
                "  crawl     crawl rows in lists of 5000 next to a raw C loop\n"
                "  except    ADDED/DELETED by EXCEPT at N/10 and N rows next to the sqlite3 shell\n"
                "  enrich    deleted-file enrichment of 5%% of N rows\n"
                "  snapshot  one sync snapshot cycle of N entries, per step\n"
                "  --rows N      rows (default 1000000)\n"
                "  --dir FOLDER  scratch folder (default a new one in /tmp, removed at the end); about 1 GB\n");
            return 0;
        }
    }
    std::string section = "all";
    std::size_t rows = 1'000'000;
    stdfs::path dir;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--rows" && i + 1 < argc) {
            rows = std::stoul(argv[++i]);
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            section = arg;
        }
    }
    bool ownDir = dir.empty();
    if (ownDir) dir = stdfs::temp_directory_path() / ("qn-db-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);

    if (section == "crawl" || section == "all") benchCrawl(dir, rows);
    if (section == "except" || section == "all") benchExcept(dir, rows);
    if (section == "enrich" || section == "all") benchEnrich(dir, rows);
    if (section == "snapshot" || section == "all") benchSnapshot(dir, rows);

    if (ownDir) stdfs::remove_all(dir);
    return 0;
}
