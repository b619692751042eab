// The start-up of the local databases: which files and tables a first start
// creates, with exactly the stored CREATE texts, and the column migrations of
// files made by earlier versions.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <regex>

#include "DbTestSupport.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QuillonSQLConstants.h"
#include "platform/Log.h"

namespace quillon {
namespace {

using testing::DbFolder;
using testing::openDb;
using Q = QuillonSQLConstants;

// File -> table -> the constant that creates it.
const std::map<std::string, std::map<std::string, const char*>>& bootstrapSchema() {
    // The map is built on the first call and shared by the tests below. Its outer keys are joined
    // to baseDb as file names, so their spelling, SycnDB included, must match the names on disk.
    // INCLUSIONS stands under two files with the same constant, so a table is identified only by
    // file and table together. A table added to the bootstrap needs an entry here too, or the
    // exact comparisons fail.
    static const std::map<std::string, std::map<std::string, const char*>> schema = {
        {"ActivityTable",
         {{"ActivityHistory", Q::CREATE_ACTIVITY_TABLE_WINDOWS_QUERY},
          {"BackupActivityHistory", Q::CREATE_BACKUP_ACTIVITY_TABLE_QUERY},
          {"RestoreActivityHistory", Q::CREATE_RESTORE_ACTIVITY_TABLE_QUERY}}},
        {"DownloadTable", {{"DownloadTable", Q::CREATE_TABLE_DOWNLOAD_SQLQUERY}}},
        {"UploadTable", {{"UploadTable", Q::CREATE_TABLE_UPLOAD_SQLQUERY}}},
        {"BackupDB",
         {{"BKIT", Q::CREATE_BACKUP_IMAGE_TABLE_QUERY},
          {"BKFT", Q::CREATE_BACKUP_FOLDER_TABLE_QUERY},
          {"BACKUP_POLICY", Q::CREATE_BACKUP_POLICY_FOLDER_TABLE_QUERY},
          {"INCLUSIONS", Q::CREATE_INCLUSIONS_TABLE_QUERY},
          {"NETWORKTHROTTLING", Q::CREATE_NETWORK_THROTTLING_TABLE_QUERY},
          {"GATEWAYLIST", Q::CREATE_PRIVACY_GATEWAY_TABLE_QUERY},
          {"SCHEDULES", Q::CREATE_SCHEDULES_TABLE_QUERY},
          {"BP_DEFAULTFOLDERS", Q::CREATE_BACKUP_POLICY_DEFAULT_FOLDER_TABLE_QUERY},
          {"BKUP_STAT", Q::CREATE_BACKUP_STATISTICS_TABLE_QUERY},
          {"policyExcludedFolders", Q::CREATE_BKUP_POLICY_EXCLUDED_FOLDER_TABLE_QUERY},
          {"KDMX", Q::CREATE_KDMX_TABLE_QUERY},
          {"SCRIPTS", Q::CREATE_CALLOUT_SCRIPT_TABLE_QUERY},
          {"SCRIPTSCHEDULE", Q::CREATE_FULL_BACKUP_SCHEDULES_TABLE_QUERY},
          {"CONTAINERS", Q::CREATE_CONTAINER_TABLE_QUERY}}},
        {"MediaDB", {{"MKIT", Q::CREATE_MEDIA_IMAGE_TABLE_QUERY}, {"MKFT", Q::CREATE_MEDIA_FOLDER_TABLE_QUERY}}},
        {"BackupCrawlDB", {{"CRAWLTABLE_", Q::CREATE_BACKUP_FOLDER_CRAWL_TABLE_QUERY}}},
        {"SycnDB",
         {{"SYNC_POLICY", Q::CREATE_SYNC_POLICY_TABLE_QUERY},
          {"INCLUSIONS", Q::CREATE_INCLUSIONS_TABLE_QUERY},
          {"SHARE", Q::CREATE_SHARE_TABLE_QUERY}}},
        {"FolderSync", {{"FolderSync", Q::CREATE_FOLDER_TABLE_SQL}}},
    };
    return schema;
}

// SQLite stores a CREATE statement from the table name on, after the words
// "CREATE TABLE", without "if not exists" and the final semicolon.
std::string storedForm(const std::string& createStatement) {
    // Both sides of a comparison pass through here, the constant and the text SQLite stored. A
    // stored text has no "if not exists", so this step leaves it alone, while "create table if not
    // exists T (a);" becomes "CREATE TABLE T (a);" and loses its semicolon in the next step.
    std::string s = std::regex_replace(createStatement, std::regex("^create table if not exists ", std::regex::icase),
                                       "CREATE TABLE ");
    // This also takes off the newline that fgets leaves at the end of a line from the shell.
    s = std::regex_replace(s, std::regex("[;\\s]+$"), "");
    // Runs of white space shrink to one space, so a constant wrapped or indented differently still
    // compares equal.
    return std::regex_replace(s, std::regex("\\s+"), " ");
}

// The order of a directory_iterator is unspecified; the set gives the names a fixed order, so two
// listings can be compared directly. Every direct entry counts, journals and foreign files
// included.
std::set<std::string> filesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST(BootstrapTest, AFirstStartCreatesExactlyTheBootstrapFilesAndTables) {
    DbFolder folder;
    initiateAndCreateDatabases(folder.files);

    std::set<std::string> expectedFiles;
    for (const auto& [file, tables] : bootstrapSchema()) expectedFiles.insert(file);
    // Comparing whole sets fails in both directions: for a file that was not created and for one
    // too many, such as a journal left behind.
    EXPECT_EQ(filesIn(folder.files.baseDb), expectedFiles);

    for (const auto& [file, tables] : bootstrapSchema()) {
        std::set<std::string> expectedTables;
        for (const auto& [table, sql] : tables) expectedTables.insert(table);
        EXPECT_EQ(testing::tableNames(folder.files.baseDb / file), expectedTables) << file;
    }
}

TEST(BootstrapTest, EveryStoredCreateTextIsTheConstantAsTheSqliteShellShowsIt) {
    // The redirection keeps the probe's output out of the test log. A nonzero result means that
    // the shell could not be run, and the test is skipped rather than failed.
    if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 shell not installed";
    DbFolder folder;
    initiateAndCreateDatabases(folder.files);

    for (const auto& [file, tables] : bootstrapSchema()) {
        std::string command = "sqlite3 -separator '|' '" + (folder.files.baseDb / file).string() +
                              "' \"select name, sql from sqlite_master where type = 'table'\"";
        // A failed ASSERT returns from the test at once; the unique_ptr with pclose as its deleter
        // closes the pipe on that path too.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        ASSERT_TRUE(pipe);
        std::map<std::string, std::string> stored;
        // Each row has to arrive as one line of at most 4095 characters. The rest of a longer
        // text, or of one with a line break in it, would come from the next fgets as a line of its
        // own, without a table name in front.
        char line[4096];
        while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
            std::string text(line);
            // Only the first bar separates name from text, so a bar inside the CREATE text stays
            // part of it.
            auto bar = text.find('|');
            ASSERT_NE(bar, std::string::npos) << text;
            stored[text.substr(0, bar)] = storedForm(text.substr(bar + 1));
        }
        // The count is checked before the lookup below because stored[table] inserts an empty text
        // for a name that is not there. With equal counts, a table under a wrong name shows up as
        // an empty text that differs from its constant.
        ASSERT_EQ(stored.size(), tables.size()) << file;
        for (const auto& [table, sql] : tables) {
            EXPECT_EQ(stored[table], storedForm(sql)) << file << " " << table;
        }
    }
}

TEST(BootstrapTest, ASecondRunChangesNothingAndLogsNothing) {
    DbFolder folder;
    initiateAndCreateDatabases(folder.files);
    std::map<std::string, std::string> before;
    // The whole bytes are kept, not just the schema, so even a rewrite that leaves the tables
    // equal would show. The listing is taken again after the second run, so a file that appeared
    // or vanished makes the maps differ as well.
    for (const auto& name : filesIn(folder.files.baseDb)) {
        before[name] = testing::readFile(folder.files.baseDb / name);
    }

    // The capture starts after the first run, so only lines of the second one count.
    logging::Capture capture;
    initiateAndCreateDatabases(folder.files);

    EXPECT_TRUE(capture.lines().empty()) << capture.joined();
    std::map<std::string, std::string> after;
    for (const auto& name : filesIn(folder.files.baseDb)) {
        after[name] = testing::readFile(folder.files.baseDb / name);
    }
    EXPECT_EQ(before, after);
}

// A run right after a complete one may leave the files alone; whatever
// changed a file's tables in between makes the next run create them again.
TEST(BootstrapTest, ARunAfterATableChangeCreatesTheMissingTablesAgain) {
    // The lambdas capture nothing and therefore convert to plain function pointers; whatever a
    // change needs comes in through the DatabaseFiles of its own folder.
    struct Case {
        const char* name;
        void (*change)(const DatabaseFiles&);
    };
    const Case cases[] = {
        {"a table dropped", [](const DatabaseFiles& f) { openDb(f.backUpDb).exec("drop table KDMX"); }},
        {"a file deleted", [](const DatabaseFiles& f) { std::filesystem::remove(f.activityDb); }},
        {"a file replaced by another database",
         [](const DatabaseFiles& f) {
             // The replacement goes through three schema changes, two creates and a drop, and the
             // sync file has three tables of its own. A comparison by the number of schema changes
             // alone could therefore take the one for the other, although none of the expected
             // tables is in the new file.
             std::filesystem::remove(f.syncDb);
             openDb(f.syncDb).exec("create table other (a); create table more (b); drop table more");
         }},
        {"a table dropped while a journal lies beside the file",
         [](const DatabaseFiles& f) {
             // The drop is committed, and the temporary database object is gone at the end of this
             // statement, before the journal is written. SQLite does not roll back from an empty
             // journal, so the table stays dropped.
             openDb(f.folderDb).exec("drop table FolderSync");
             testing::writeFile(f.folderDb.string() + "-journal", "");
         }},
    };
    for (const auto& c : cases) {
        DbFolder folder;
        initiateAndCreateDatabases(folder.files);
        // The second run is the one that may leave complete files alone. The change comes after
        // it, so the third run has to notice the change in spite of an earlier run that found
        // everything in place.
        initiateAndCreateDatabases(folder.files);
        c.change(folder.files);
        initiateAndCreateDatabases(folder.files);
        for (const auto& [file, tables] : bootstrapSchema()) {
            // Here the expected tables need only be among those found, because the replaced sync
            // file keeps its foreign table "other" beside them.
            const auto found = testing::tableNames(folder.files.baseDb / file);
            for (const auto& [table, sql] : tables)
                EXPECT_TRUE(found.contains(table)) << c.name << ": " << file << "." << table;
        }
    }
}

TEST(BootstrapTest, DatabaseFilesOfAnOlderVersionBecomePrivate) {
    DbFolder folder;
    initiateAndCreateDatabases(folder.files);
    // An older version left its files readable by everyone, with a journal beside one.
    const std::filesystem::path journal = folder.files.backUpDb.string() + "-journal";
    testing::writeFile(journal, "");
    const std::filesystem::path other = folder.files.baseDb / "notes.txt";  // not a database of ours
    testing::writeFile(other, "x");
    // Every file gets the open mode, the journal and the foreign file too, so a 0600 found
    // afterwards can only come from the run below.
    for (const auto& name : filesIn(folder.files.baseDb))
        std::filesystem::permissions(folder.files.baseDb / name, std::filesystem::perms(0644));

    initiateAndCreateDatabases(folder.files);
    // The folder is listed anew after the run, so a journal that the run removed is not looked at,
    // while one that is still there must be private like its database.
    for (const auto& name : filesIn(folder.files.baseDb)) {
        const auto mode = std::filesystem::status(folder.files.baseDb / name).permissions();
        EXPECT_EQ(mode, std::filesystem::perms(name == "notes.txt" ? 0644 : 0600)) << name;
    }
}

TEST(BootstrapTest, AnUnwritableTableStepIsLoggedAndTheNextStepsRun) {
    DbFolder folder;
    // A SQLite file starts with a fixed header text. A page of x characters lacks it, so
    // statements on this file fail, while the other files can still be created.
    testing::writeFile(folder.files.backUpDb, std::string(4096, 'x'));  // not a database
    logging::Capture capture;
    initiateAndCreateDatabases(folder.files);

    EXPECT_TRUE(capture.containsFragment("sql exception creating backup policy table"));
    EXPECT_EQ(testing::tableNames(folder.files.syncDb), (std::set<std::string>{"SYNC_POLICY", "INCLUSIONS", "SHARE"}));
    EXPECT_EQ(testing::tableNames(folder.files.folderDb), std::set<std::string>{"FolderSync"});
}

// --- Migrations ----------------------------------------------------------------

std::map<std::string, std::string> schemaTexts(const DatabaseFiles& files) {
    // Keys join file and name, as in "BackupDB.INCLUSIONS" and "SycnDB.INCLUSIONS", so equal table
    // names in two files do not overwrite each other. The query does not filter by type, so
    // indexes are part of the comparison as well.
    std::map<std::string, std::string> all;
    for (const auto& [file, tables] : bootstrapSchema()) {
        auto db = openDb(files.baseDb / file);
        auto st = db.prepare("select name, sql from sqlite_master order by name");
        while (st.step()) all[file + "." + st.getString(0)] = st.getString(1);
    }
    return all;
}

// A damaged file is moved aside under a dated name with its companions and
// built anew; sound and missing files are left as they are.
TEST(BootstrapTest, DamagedFilesAreSetAsideUnderADatedNameAndBuiltAnew) {
    DbFolder folder;
    initiateAndCreateDatabases(folder.files);
    BackupPolicyTO policy;
    policy.policyGroupName = "sales";
    // The check has to deal with a file that holds a row, not just empty tables.
    ASSERT_TRUE(BackupPolicyDAOImpl(folder.files.backUpDb).insertBackupPolicyDetailsToTable(policy));
    std::filesystem::remove(folder.files.dodTableDb);  // missing: nothing to check

    // Not a database at all, with a WAL and a shared-memory file beside it.
    const std::string garbage(8192, 'x');
    testing::writeFile(folder.files.activityDb, garbage);
    testing::writeFile(folder.files.activityDb.string() + "-wal", "wal bytes");
    testing::writeFile(folder.files.activityDb.string() + "-shm", "shm bytes");
    // A database whose second page (a table's root) was overwritten.
    std::string backup = testing::readFile(folder.files.backUpDb);
    // This guards the offsets used below: with pages of 4096 bytes, the file must reach beyond its
    // third page for the overwritten part to lie well inside it.
    ASSERT_GT(backup.size(), 3 * 4096u);
    // Bytes 4096 to 4159 are the start of page 2, where its b-tree header lies, and 0xff is no
    // valid page type. Page 1 with the file header stays intact, so the file still passes for a
    // database and the damage shows only when its pages are examined.
    for (std::size_t i = 4096; i < 4096 + 64; ++i) backup[i] = '\xff';
    testing::writeFile(folder.files.backUpDb, backup);

    std::map<std::string, std::string> sound;
    for (const auto& name : filesIn(folder.files.baseDb)) {
        // The two damaged databases and the companions of the first are left out, as they are to
        // move. The rest is recorded before the check, so that any write to a sound file shows up
        // afterwards.
        if (name != "ActivityTable" && name.find("ActivityTable-") != 0 && name != "BackupDB")
            sound[name] = testing::readFile(folder.files.baseDb / name);
    }

    // The expected names carry local time: mktime reads these fields as local, with years counted
    // from 1900 and months from 0, and -1 lets it work out daylight saving itself. 2024-01-02
    // 03:04:05 thus gives the suffix 20240102-030405 in any time zone.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    local.tm_isdst = -1;
    const auto now = std::chrono::system_clock::from_time_t(std::mktime(&local));
    logging::Capture capture;
    const auto setAside = setAsideCorruptDatabases(folder.files, now);

    // The size is asserted because the lines below index both entries. Their order matters too:
    // the activity database is reported before the backup database.
    ASSERT_EQ(setAside.size(), 2u) << capture.joined();
    const auto aside = [&](const char* name) { return folder.files.baseDb / name; };
    EXPECT_EQ(setAside[0].file, folder.files.activityDb);
    EXPECT_EQ(setAside[0].setAsideAs, aside("ActivityTable.corrupt-20240102-030405"));
    EXPECT_NE(setAside[0].problem.find("not a database"), std::string::npos) << setAside[0].problem;
    EXPECT_EQ(setAside[1].file, folder.files.backUpDb);
    EXPECT_EQ(setAside[1].setAsideAs, aside("BackupDB.corrupt-20240102-030405"));
    EXPECT_EQ(testing::readFile(aside("ActivityTable.corrupt-20240102-030405")), garbage);
    // The companion's suffix follows the dated name, not the old one, so the moved database and
    // its WAL still match under SQLite's naming.
    EXPECT_EQ(testing::readFile(aside("ActivityTable.corrupt-20240102-030405-wal")), "wal bytes");
    // The shared-memory index is SQLite's to rebuild; it goes along all the same.
    EXPECT_TRUE(std::filesystem::exists(aside("ActivityTable.corrupt-20240102-030405-shm")));
    EXPECT_EQ(testing::readFile(aside("BackupDB.corrupt-20240102-030405")), backup);
    // Nothing may stay under the old names: a WAL left there would lie beside the database that is
    // built next, to which it does not belong.
    for (const char* gone : {"ActivityTable", "ActivityTable-wal", "ActivityTable-shm", "BackupDB"}) {
        EXPECT_FALSE(std::filesystem::exists(aside(gone))) << gone;
    }
    EXPECT_TRUE(capture.contains("The database " + folder.files.backUpDb.string() + " is damaged (" +
                                 setAside[1].problem + "); it was set aside as " +
                                 aside("BackupDB.corrupt-20240102-030405").string() + " and is built anew"));
    for (const auto& [name, bytes] : sound) EXPECT_EQ(testing::readFile(folder.files.baseDb / name), bytes) << name;

    // The next creation builds both anew; a second check finds nothing.
    initiateAndCreateDatabases(folder.files);
    for (const char* file : {"ActivityTable", "BackupDB"}) {
        std::set<std::string> expectedTables;
        for (const auto& [table, sql] : bootstrapSchema().at(file)) expectedTables.insert(table);
        EXPECT_EQ(testing::tableNames(aside(file)), expectedTables) << file;
    }
    // With the same time passed again, another damaged file would get the same dated name; the
    // result is empty because both files are now sound.
    EXPECT_TRUE(setAsideCorruptDatabases(folder.files, now).empty());
}

// What a killed sync left of a snapshot it never committed goes at start:
// a super-journal whose snapshot is gone (with the journal it lists of that
// snapshot) and a snapshot the register does not list that still has its
// journal. What a run may still need stays.
TEST(BootstrapTest, LeftoversOfSnapshotsNeverCommittedGoAtStart) {
    DbFolder folder;
    initiateAndCreateDatabases(folder.files);
    const std::string registered = "ImageTable1700000000000";
    // The register's table has to exist before createImageTable can enter a snapshot. That call
    // also makes the snapshot's file, whose bytes serve below as the content of two unregistered
    // ones.
    ImageTableHistoryImpl history(folder.files.imageTableHistoryDb, "1700000000000", folder.files.baseDb);
    ASSERT_TRUE(history.createImageTableHistory());
    ActivityTO scanning;
    scanning.activityName = "SCANNING";
    ASSERT_TRUE(history.createImageTable(scanning));
    const auto at = [&](const std::string& name) { return folder.files.baseDb / name; };
    const std::string snapshotBytes = testing::readFile(at(registered));

    struct Leftover {
        std::string name, content;
        bool removed;
    };
    const std::string gone = "ImageTable1700000005000";
    // SQLite's super-journal lists the paths of its journals, each closed by a zero byte. The byte
    // is appended as a one-character string, since a '\0' at the end of a literal would be lost.
    // The entry for 1700000007000 has no closing byte and names a journal that does not exist, and
    // it must go all the same.
    const std::vector<Leftover> leftovers = {
        {gone + "-mj1A2B3C9D4", at(gone + "-journal").string() + std::string(1, '\0'), true},
        {gone + "-journal", "journal of a snapshot that is gone", true},
        {"ImageTable1700000009000", snapshotBytes, true},
        {"ImageTable1700000009000-journal", "journal of a snapshot never registered", true},
        {"ImageTable1700000007000-mj0000009FF", at("ImageTable1700000007000-journal").string(), true},
        // The register's snapshot with an empty journal: its run's recovery
        // deals with it.
        {registered + "-journal", "", false},
        // A super-journal whose snapshot is there.
        {registered + "-mj0A0B0C9D0", at(registered + "-journal").string() + std::string(1, '\0'), false},
        // An unregistered snapshot without a journal is not a killed write.
        {"ImageTable1700000003000", snapshotBytes, false},
        {"ImageTableHistory-mj0000009AA", "not a snapshot's", false},
    };
    for (const auto& l : leftovers) testing::writeFile(at(l.name), l.content);

    // Removing leftovers is not setting a database aside, so the result stays empty although five
    // files go.
    EXPECT_TRUE(setAsideCorruptDatabases(folder.files, std::chrono::system_clock::now()).empty());
    for (const auto& l : leftovers) EXPECT_EQ(std::filesystem::exists(at(l.name)), !l.removed) << l.name;
    // A second object made with another number asks the register, so the answer comes from the
    // file and not from the state of the first object.
    EXPECT_EQ(orEmpty(ImageTableHistoryImpl(folder.files.imageTableHistoryDb, "0", folder.files.baseDb)
                          .getCurrentImageTableName()),
              registered);
}

TEST(MigrationTest, ANewInstallLogsEveryAlterWithItsLabelAndKeepsItsSchema) {
    DbFolder folder;
    initiateAndCreateDatabases(folder.files);
    auto before = schemaTexts(folder.files);

    logging::Capture capture;
    alterTables(folder.files);

    EXPECT_EQ(schemaTexts(folder.files), before);
    // The numbers are lower limits for lines that begin with the label, and a short label also
    // counts the longer ones that start with it. For BACKUP_POLICY the longer labels add up to
    // 1+1+1+2+1+1+1 = 8, so a 9 for the short one asks for at least one line more. That matches
    // the nine columns listed for this table in kAddedColumns.
    const std::vector<std::pair<std::string, int>> labels = {
        {"ALTER table GATEWAYLIST ADD COLUMN", 2},
        {"ALTER table BACKUP_POLICY ADD COLUMN", 9},
        {"ALTER table BACKUP_POLICY ADD COLUMN COLUMN_BACKUP_VSS_ENABLED", 1},
        {"ALTER table BACKUP_POLICY ADD COLUMN COLUMN_BACKUP_SYSTEMFILES_ENABLED", 1},
        {"ALTER table BACKUP_POLICY ADD COLUMN COLUMN_FILE_CHUNK_SIZE", 1},
        {"ALTER table BACKUP_POLICY ADD COLUMN COLUMN_BACKUP_CRAWL_LIMIT", 2},
        {"ALTER table BACKUP_POLICY ADD COLUMN COLUMN_MEMORY_UTIL", 1},
        {"ALTER table BACKUP_POLICY ADD COLUMN COLUMN_NETWORK_THROTTLE_SPEED", 1},
        {"ALTER table BACKUP_POLICY ADD COLUMN COLUMN_PG_SELECTION_ALGORITHM", 1},
        {"ALTER table TABLE_NAME_INCLUSIONS ADD COLUMN COLUMN_BP_GROUP_NAME", 2},
        {"ALTER table TABLE_NAME_SCHEDULES ADD COLUMN COLUMN_CONTAINER_NAME", 1},
        {"ALTER table TABLE_NAME_SCHEDULES ADD COLUMN COLUMN_SCHEDULE_BACKUP_TYPE", 1},
        {"SQL Exeception in CREATE_ACTIVITY_TABLE", 1},
        {"ALTER table TABLE_NAME_INCLUSIONS ADD COLUMN sync filter type :", 1},
        {"ALTER table SYNC_POLICY ADD COLUMN nwThrottleSpeed INTEGER;", 1},
    };
    auto lines = capture.lines();
    for (const auto& [label, times] : labels) {
        int n = 0;
        for (const auto& line : lines) {
            // SQLite's "duplicate column name" shows that the ALTER was really tried and refused
            // because the column was there, not that it failed for some other reason.
            if (line.text.rfind(label, 0) == 0 && line.text.find("duplicate column name") != std::string::npos) ++n;
        }
        EXPECT_GE(n, times) << label;
    }
    // The steps known to be done already say so at debug level, and nothing
    // of an up-to-date file is an error.
    EXPECT_TRUE(capture.contains("CRAWLTABLE_ has its IsFolder column already"));
    EXPECT_TRUE(capture.contains("BKFT has its policyGroupName column already"));
    for (const auto& line : lines) EXPECT_LT(line.level, spdlog::level::err) << line.logger << ": " << line.text;
}

// Every start after the first finds the columns in place: not one error line.
TEST(MigrationTest, ASecondStartOfTheSameFilesLogsNoError) {
    DbFolder folder;
    initiateAndCreateDatabases(folder.files);
    alterTables(folder.files);
    logging::Capture capture;
    initiateAndCreateDatabases(folder.files);
    alterTables(folder.files);
    for (const auto& line : capture.lines())
        EXPECT_LT(line.level, spdlog::level::err) << line.logger << ": " << line.text;
    // The steps for CRAWLTABLE_ and BKFT look for their column first, so on a second start they
    // must not even try the ALTER.
    EXPECT_FALSE(capture.containsFragment("duplicate column name: IsFolder"));
    EXPECT_FALSE(capture.containsFragment("Alter folder table"));
}

// Tables as versions before each added column created them.
struct OldTable {
    // A pointer to member names the database without a folder; files.*(t.file) then gives the path
    // in the folder of the test at hand.
    std::filesystem::path DatabaseFiles::*file;
    const char* create;
};
// A column listed in kAddedColumns must be absent from its table here, or the test for missing
// columns stops before the migration. The two INCLUSIONS differ: the one in the backup database
// lacks policyGroupName and filterType, the one in the sync database only filterType.
const OldTable kOldTables[] = {
    {&DatabaseFiles::backUpDb, "CREATE TABLE GATEWAYLIST (GatewayName TEXT,HitTime INTEGER)"},
    {&DatabaseFiles::backUpDb,
     "CREATE TABLE BACKUP_POLICY (policyGroupName TEXT NOT NULL PRIMARY KEY,destination TEXT NOT "
     "NULL ,maxVersions "
     "TEXT,osType TEXT,maxFileSize TEXT,PFTenabled TEXT,PFTsize INTEGER,cpuutil "
     "INTEGER,refreshinterval "
     "INTEGER,lastModifiedTime TEXT,statisticsrefreshinterval INTEGER,isStatisticsCollectorEnabled "
     "TEXT)"},
    {&DatabaseFiles::backUpDb, "CREATE TABLE INCLUSIONS (filterName TEXT NOT NULL PRIMARY KEY,extensionName TEXT)"},
    {&DatabaseFiles::backUpDb,
     "CREATE TABLE SCHEDULES (scheduleName TEXT NOT NULL PRIMARY KEY,startTime TEXT, dayArray "
     "TEXT)"},
    {&DatabaseFiles::backUpDb,
     "CREATE TABLE BKFT (id INTEGER NOT NULL PRIMARY KEY,completefolderpath TEXT NOT NULL, "
     "lastBackup INTEGER NOT NULL "
     "DEFAULT 0, createdBy TEXT)"},
    {&DatabaseFiles::backUpCrawlDb,
     "CREATE TABLE CRAWLTABLE_ (Id INTEGER PRIMARY KEY,FileName TEXT NOT NULL,filepath TEXT NOT "
     "NULL)"},
    {&DatabaseFiles::activityDb,
     "CREATE TABLE BackupActivityHistory (timestamp TEXT NOT NULL, status TEXT NOT "
     "NULL,batchStatus TEXT NOT "
     "NULL,failCode INTEGER,batchID TEXT NOT NULL,uploadcount TEXT,totalUploadSize TEXT,id INTEGER "
     "PRIMARY KEY,"
     "fullbackup TEXT)"},
    {&DatabaseFiles::syncDb,
     "CREATE TABLE INCLUSIONS (filterName TEXT NOT NULL PRIMARY KEY,extensionName TEXT, "
     "policyGroupName TEXT)"},
    {&DatabaseFiles::syncDb,
     "CREATE TABLE SYNC_POLICY (policyGroupName TEXT NOT NULL PRIMARY KEY,maxVersions "
     "TEXT,maxFileSize TEXT)"},
};

struct AddedColumn {
    std::filesystem::path DatabaseFiles::*file;
    const char* table;
    const char* column;
    const char* type;
};
// A new migration step needs a row here. The type is the one declared in the ALTER, and it can
// differ between tables for the same column: nwThrottleSpeed is TEXT in BACKUP_POLICY but INTEGER
// in SYNC_POLICY.
const AddedColumn kAddedColumns[] = {
    {&DatabaseFiles::backUpDb, "GATEWAYLIST", "Type", "TEXT"},
    {&DatabaseFiles::backUpDb, "GATEWAYLIST", "policyGroupName", "TEXT"},
    {&DatabaseFiles::backUpDb, "BACKUP_POLICY", "legalholdenabled", "TEXT"},
    {&DatabaseFiles::backUpDb, "BACKUP_POLICY", "vssenabled", "TEXT"},
    {&DatabaseFiles::backUpDb, "BACKUP_POLICY", "backupsystemfiles", "TEXT"},
    {&DatabaseFiles::backUpDb, "BACKUP_POLICY", "chunkSize", "INTEGER"},
    {&DatabaseFiles::backUpDb, "BACKUP_POLICY", "crawlLimit", "TEXT"},
    {&DatabaseFiles::backUpDb, "BACKUP_POLICY", "compressionEnabled", "TEXT"},
    {&DatabaseFiles::backUpDb, "BACKUP_POLICY", "memoryutil", "TEXT"},
    {&DatabaseFiles::backUpDb, "BACKUP_POLICY", "nwThrottleSpeed", "TEXT"},
    {&DatabaseFiles::backUpDb, "BACKUP_POLICY", "pgSelectionAlgorithm", "TEXT"},
    {&DatabaseFiles::backUpDb, "INCLUSIONS", "policyGroupName", "TEXT"},
    {&DatabaseFiles::backUpDb, "INCLUSIONS", "filterType", "TEXT"},
    {&DatabaseFiles::backUpDb, "SCHEDULES", "containerName", "TEXT"},
    {&DatabaseFiles::backUpDb, "SCHEDULES", "backupType", "TEXT"},
    {&DatabaseFiles::backUpDb, "BKFT", "policyGroupName", "TEXT"},
    {&DatabaseFiles::backUpCrawlDb, "CRAWLTABLE_", "IsFolder", "TEXT"},
    {&DatabaseFiles::activityDb, "BackupActivityHistory", "restartid", "INTEGER"},
    {&DatabaseFiles::syncDb, "INCLUSIONS", "filterType", "TEXT"},
    {&DatabaseFiles::syncDb, "SYNC_POLICY", "nwThrottleSpeed", "INTEGER"},
};

// The default, a null member pointer, equals no entry's file, so without an argument all the old
// tables are created.
void createOldTables(const DatabaseFiles& files, std::filesystem::path DatabaseFiles::*skip = nullptr) {
    for (const auto& t : kOldTables) {
        if (t.file == skip) continue;
        openDb(files.*(t.file)).exec(t.create);
    }
}

// The placeholder for an absent column is no type used in kAddedColumns, so one comparison covers
// both an absent column and one with a wrong type.
std::string typeOf(const DatabaseFiles& files, const AddedColumn& c) {
    for (const auto& [name, type] : testing::columns(files.*(c.file), c.table)) {
        if (name == c.column) return type;
    }
    return "(missing)";
}

TEST(MigrationTest, AnOldFileGainsEveryAddedColumnWithTheTypeOfItsAlter) {
    DbFolder folder;
    createOldTables(folder.files);
    // Without this check a column already present in the old table would pass below even if its
    // ALTER never ran.
    for (const auto& c : kAddedColumns) ASSERT_EQ(typeOf(folder.files, c), "(missing)") << c.table << "." << c.column;

    alterTables(folder.files);

    for (const auto& c : kAddedColumns) EXPECT_EQ(typeOf(folder.files, c), c.type) << c.table << "." << c.column;
}

TEST(MigrationTest, APolicyStoredBeforeTheAlgorithmColumnReadsWithoutOne) {
    DbFolder folder;
    createOldTables(folder.files);
    // The row goes in while the table still has its old columns. SQLite gives existing rows NULL
    // in a column added without a default, and the DAO has to turn that into an empty optional.
    // The version count, stored as the text '3', must still read as the number 3.
    openDb(folder.files.backUpDb)
        .exec(
            "insert into BACKUP_POLICY(policyGroupName,destination,maxVersions) "
            "values('old','azure','3')");

    alterTables(folder.files);

    auto policies = BackupPolicyDAOImpl(folder.files.backUpDb).getBackupPolicyDetails();
    ASSERT_TRUE(policies);
    ASSERT_EQ(policies->size(), 1u);
    EXPECT_EQ(policies->front().policyGroupName, "old");
    EXPECT_EQ(policies->front().maxVersions, 3);
    EXPECT_FALSE(policies->front().zantrexSelectionAlgorithm.has_value());
}

TEST(MigrationTest, AFileThatCannotBeMigratedDoesNotStopTheOthers) {
    DbFolder folder;
    // The backup tables are skipped because the file is written as garbage in the next step.
    createOldTables(folder.files, &DatabaseFiles::backUpDb);
    testing::writeFile(folder.files.backUpDb, std::string(4096, 'x'));  // not a database

    alterTables(folder.files);

    for (const auto& c : kAddedColumns) {
        // Of the 20 added columns 16 belong to the unreadable backup database. The four left, in
        // the crawl, activity and sync databases, must be there in spite of its failure.
        if (c.file == &DatabaseFiles::backUpDb) continue;
        EXPECT_EQ(typeOf(folder.files, c), c.type) << c.table << "." << c.column;
    }
}

}  // namespace
}  // namespace quillon
