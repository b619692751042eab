/*
 * Supplies the SQL text for the agent's SQLite databases as compile-time strings; nothing here
 * opens a database or runs a statement. The CREATE constants are complete and can go straight to
 * Db::exec or Db::prepare, while the pieces become valid SQL only when joined with table, column
 * and condition text in the right order. Snapshot tables get their names at run time, so their
 * path has two steps: the full name is checked first, then its suffix is turned into a statement.
 * There is no mutable state, so threads can use all of it without a lock.
 */
#pragma once
// Every statement that creates a table of the agent's databases, exactly as
// existing installations created them: the files, tables, columns and the
// stored CREATE texts must stay as they are so that a databases folder of an
// earlier version keeps working. Also the pieces some statements are
// assembled from and the snapshot-table statement of the sync engine.

#include <string>
#include <string_view>

namespace quillon {

// "if not exists" compares only the table name: editing a column list here leaves a table that
// already exists in its old layout, without an error. With ON CONFLICT REPLACE an insert that
// repeats a key deletes the old row first. In MKFT path and media type are each unique, so one
// insert can remove two rows: with (/a, photo) and (/b, video) stored, adding (/a, video) leaves
// just the new one. BKFT has no such clause, so a repeated path and group fails, yet a NULL
// policyGroupName never counts as a repeat. A filename column without a type keeps numbers and
// text distinct.
struct QuillonSQLConstants {
    // Every member is static and is reached through the type name, so an object would carry
    // nothing; a plain variable of this type does not compile.
    QuillonSQLConstants() = delete;

    // ActivityTable: ActivityHistory
    static constexpr const char* CREATE_ACTIVITY_TABLE_WINDOWS_QUERY =
        "create table if not exists ActivityHistory (id INTEGER NOT NULL PRIMARY KEY,batchID TEXT "
        ", timestamp TEXT , currentactivity TEXT NOT NULL,uploadcount TEXT,downloadcount TEXT )";
    // ActivityTable: BackupActivityHistory
    static constexpr const char* CREATE_BACKUP_ACTIVITY_TABLE_QUERY =
        "create table if not exists BackupActivityHistory (timestamp TEXT NOT NULL, status TEXT "
        "NOT NULL,batchStatus TEXT NOT NULL,failCode INTEGER,batchID TEXT NOT NULL,uploadcount "
        "TEXT,totalUploadSize TEXT,restartid INTEGER,id INTEGER PRIMARY KEY,fullbackup TEXT ,  "
        "UNIQUE (timestamp ) ON CONFLICT REPLACE )";
    // ActivityTable: RestoreActivityHistory
    static constexpr const char* CREATE_RESTORE_ACTIVITY_TABLE_QUERY =
        "create table if not exists RestoreActivityHistory (restoreBatchID TEXT NOT "
        "NULL,restoreBatchStatus TEXT NOT NULL )";
    // FolderSync: FolderSync
    static constexpr const char* CREATE_FOLDER_TABLE_SQL =
        "create table if not exists FolderSync (folderpath TEXT NOT NULL PRIMARY KEY, isselected "
        "TEXT NOT NULL,UNIQUE (folderpath ) ON CONFLICT REPLACE )";
    // SyncedFiles: SyncedFiles
    static constexpr const char* CREATE_SYNCED_FILES_TABLE_SQL =
        "create table if not exists SyncedFiles (filepath TEXT,filename TEXT, UNIQUE "
        "(filepath,filename) ON CONFLICT REPLACE )";
    // ImageTableHistory: ImageTableHistory
    static constexpr const char* CREATE_IMAGE_TABLE_HISTORY_SQLQUERY =
        "CREATE TABLE if not exists ImageTableHistory (name NOT NULL PRIMARY KEY, UNIQUE (name) ON "
        "CONFLICT REPLACE);";
    // DownloadTable: DownloadTable
    static constexpr const char* CREATE_TABLE_DOWNLOAD_SQLQUERY =
        "CREATE TABLE if not exists DownloadTable (filename NOT NULL,filepath TEXT NOT "
        "NULL,miniCloudId  TEXT NOT NULL, checksum TEXT,metadata TEXT, modifiedtimestamp Text NOT "
        "NULL,folder INTEGER NOT NULL,fileRevId TEXT, exist INTEGER NOT NULL, Primary key "
        "(filename, filepath) UNIQUE (filename, filepath) ON CONFLICT REPLACE);";
    // UploadTable: UploadTable
    static constexpr const char* CREATE_TABLE_UPLOAD_SQLQUERY =
        "CREATE TABLE if not exists UploadTable (filename NOT NULL,filepath TEXT NOT "
        "NULL,miniCloudId TEXT NOT NULL, checksum TEXT,metadata TEXT, modifiedtimestamp Text NOT "
        "NULL,folder INTEGER NOT NULL,exist INTEGER NOT NULL, Primary key (filename, filepath) "
        "UNIQUE (filename, filepath) ON CONFLICT REPLACE);";
    // BackupDB: BKFT
    static constexpr const char* CREATE_BACKUP_FOLDER_TABLE_QUERY =
        "CREATE TABLE if not exists BKFT (id INTEGER NOT NULL PRIMARY KEY,completefolderpath TEXT "
        "NOT NULL, lastBackup INTEGER NOT NULL DEFAULT 0, createdBy TEXT,policyGroupName TEXT,  "
        "UNIQUE (completefolderpath , policyGroupName));";
    // BackupDB: BKIT
    static constexpr const char* CREATE_BACKUP_IMAGE_TABLE_QUERY =
        "CREATE TABLE if not exists BKIT (filename NOT NULL,filepath TEXT NOT NULL,bkupfilestatus "
        "TEXT,gatewayIP TEXT,checksum TEXT,metadata TEXT, modifiedtimestamp Text NOT NULL,folder "
        "INTEGER NOT NULL, Primary key (filename, filepath) UNIQUE (filename, filepath) ON "
        "CONFLICT REPLACE);";
    // BackupDB: BACKUP_POLICY
    static constexpr const char* CREATE_BACKUP_POLICY_FOLDER_TABLE_QUERY =
        "CREATE TABLE if not exists BACKUP_POLICY (policyGroupName TEXT NOT NULL PRIMARY "
        "KEY,destination TEXT NOT NULL ,maxVersions TEXT,osType TEXT,maxFileSize TEXT,PFTenabled "
        "TEXT,PFTsize INTEGER,cpuutil INTEGER,refreshinterval INTEGER,lastModifiedTime "
        "TEXT,statisticsrefreshinterval INTEGER,isStatisticsCollectorEnabled TEXT,crawlLimit "
        "TEXT,legalholdenabled TEXT,vssenabled TEXT,backupsystemfiles TEXT,chunkSize "
        "INTEGER,compressionEnabled TEXT,memoryutil INTEGER,nwThrottleSpeed "
        "INTEGER,pgSelectionAlgorithm TEXT );";
    // BackupDB: NETWORKTHROTTLING
    static constexpr const char* CREATE_NETWORK_THROTTLING_TABLE_QUERY =
        "CREATE TABLE if not exists NETWORKTHROTTLING (NTName TEXT NOT NULL PRIMARY KEY,startTime "
        "TEXT,endTime INTEGER,uploadSpeed INTEGER,downloadSpeed INTEGER,maxSpeed TEXT);";
    // BackupDB: SCHEDULES
    static constexpr const char* CREATE_SCHEDULES_TABLE_QUERY =
        "CREATE TABLE if not exists SCHEDULES (scheduleName TEXT NOT NULL PRIMARY KEY,startTime "
        "TEXT, dayArray TEXT, backupType TEXT, containerName TEXT);";
    // BackupDB: INCLUSIONS
    static constexpr const char* CREATE_INCLUSIONS_TABLE_QUERY =
        "CREATE TABLE if not exists INCLUSIONS (filterName TEXT NOT NULL PRIMARY KEY,extensionName "
        "TEXT, policyGroupName TEXT, filterType TEXT);";
    // BackupDB: GATEWAYLIST
    static constexpr const char* CREATE_PRIVACY_GATEWAY_TABLE_QUERY =
        "create table if not exists GATEWAYLIST (GatewayName TEXT,HitTime INTEGER ,Type "
        "TEXT,policyGroupName TEXT NOT NULL )";
    // BackupDB: BP_DEFAULTFOLDERS
    static constexpr const char* CREATE_BACKUP_POLICY_DEFAULT_FOLDER_TABLE_QUERY =
        "CREATE TABLE if not exists BP_DEFAULTFOLDERS (DefaultFolders TEXT );";
    // BackupDB: policyExcludedFolders
    static constexpr const char* CREATE_BKUP_POLICY_EXCLUDED_FOLDER_TABLE_QUERY =
        "CREATE TABLE if not exists policyExcludedFolders (Id INTEGER PRIMARY KEY,FolderPath TEXT "
        ")";
    // BackupDB: KDMX
    static constexpr const char* CREATE_KDMX_TABLE_QUERY =
        "CREATE TABLE if not exists KDMX (Id INTEGER PRIMARY KEY,kdmxname TEXT )";
    // BackupDB: CONTAINERS
    static constexpr const char* CREATE_CONTAINER_TABLE_QUERY =
        "CREATE TABLE if not exists CONTAINERS (policyGroupName TEXT NOT NULL, containerLocation "
        "TEXT NOT NULL, containerName TEXT NOT NULL, containerType TEXT NOT NULL, groupName TEXT , "
        "containerPassword TEXT , containerPort TEXT ,userName TEXT , timestamp TEXT "
        ",UNIQUE(containerName) ON CONFLICT REPLACE );";
    // BackupDB: SCRIPTS
    static constexpr const char* CREATE_CALLOUT_SCRIPT_TABLE_QUERY =
        "CREATE TABLE if not exists SCRIPTS (scriptname TEXT NOT NULL,type TEXT NOT NULL,arguments "
        "CHAR(50) ,timestamp TEXT NOT NULL ,UNIQUE(scriptname , type) ON CONFLICT REPLACE);";
    // BackupDB: SCRIPTSCHEDULE
    static constexpr const char* CREATE_FULL_BACKUP_SCHEDULES_TABLE_QUERY =
        "CREATE TABLE if not exists SCRIPTSCHEDULE (id INTEGER NOT NULL,schedules TEXT NOT NULL, "
        "UNIQUE(id) ON CONFLICT REPLACE );";
    // BackupDB: BKUP_STAT
    static constexpr const char* CREATE_BACKUP_STATISTICS_TABLE_QUERY =
        "CREATE TABLE if not exists BKUP_STAT (id INTEGER NOT NULL PRIMARY KEY,filename "
        "TEXT,filepath TEXT, size TEXT, status TEXT, failedreason TEXT );";
    // BackupDB: FULLBACKUPINFO
    static constexpr const char* CREATE_FULL_BACKUP_INFO_TABLE_QUERY =
        "CREATE TABLE if not exists FULLBACKUPINFO (policyGroupName TEXT NOT NULL PRIMARY "
        "KEY,fullbackupstartdate TEXT,isfullBackup TEXT );";
    // BackupDB: NEWBKITABLE
    static constexpr const char* CREATE_NEW_BKP_IMAGE_TABLE_QUERY =
        "CREATE TABLE if not exists NEWBKITABLE (Id INTEGER PRIMARY KEY,FileName TEXT NOT "
        "NULL,filepath TEXT NOT NULL,size TEXT, IsFolder TEXT NOT NULL )";
    // BackupDB: NEWPREV_BKITABLE
    static constexpr const char* CREATE_NEW_PREV_BKP_IMAGE_TABLE_QUERY =
        "CREATE TABLE if not exists NEWPREV_BKITABLE (Id INTEGER PRIMARY KEY,FileName TEXT NOT "
        "NULL,filepath TEXT NOT NULL,size TEXT, IsFolder TEXT NOT NULL )";
    // BackupDB: OldPrevBKIT
    static constexpr const char* CREATE_OLD_PREV_BKP_IMAGE_TABLE_QUERY =
        "CREATE TABLE if not exists OldPrevBKIT (Id INTEGER PRIMARY KEY,FileName TEXT NOT "
        "NULL,filepath TEXT NOT NULL,size TEXT, IsFolder TEXT NOT NULL )";
    // BackupDB: Dedup_Table
    static constexpr const char* CREATE_DEDUP_TABLE_QUERY =
        "CREATE TABLE if not exists Dedup_Table (Id INTEGER PRIMARY KEY,checksum TEXT NOT "
        "NULL,backupId TEXT NOT NULL )";
    // MediaDB: MKFT
    static constexpr const char* CREATE_MEDIA_FOLDER_TABLE_QUERY =
        "CREATE TABLE if not exists MKFT (id INTEGER NOT NULL PRIMARY KEY,completefolderpath TEXT "
        "NOT NULL UNIQUE ON CONFLICT REPLACE,mediaType TEXT NOT NULL UNIQUE ON CONFLICT "
        "REPLACE,lastSynced INTEGER NOT NULL DEFAULT 0);";
    // MediaDB: MKIT
    static constexpr const char* CREATE_MEDIA_IMAGE_TABLE_QUERY =
        "CREATE TABLE if not exists MKIT (filename NOT NULL,filepath TEXT NOT NULL,checksum TEXT, "
        "metadata TEXT, modifiedtimestamp Text NOT NULL,folder INTEGER NOT NULL,mediaType TEXT, "
        "extension TEXT,  Primary key (filename, filepath) UNIQUE (filename, filepath) ON CONFLICT "
        "REPLACE);";
    // BackupCrawlDB: CRAWLTABLE_
    static constexpr const char* CREATE_BACKUP_FOLDER_CRAWL_TABLE_QUERY =
        "CREATE TABLE if not exists CRAWLTABLE_ (Id INTEGER PRIMARY KEY,FileName TEXT NOT "
        "NULL,filepath TEXT NOT NULL,IsFolder TEXT NOT NULL )";
    // BackupCrawlDB: BKUP_STAT_CRAWL
    static constexpr const char* CREATE_BACKUP_STATISTICS_CRAWL_TABLE_QUERY =
        "CREATE TABLE if not exists BKUP_STAT_CRAWL (Id INTEGER PRIMARY KEY,filename TEXT NOT "
        "NULL,filepath TEXT NOT NULL )";
    // BackupCrawlDB: NewBkupCrawl
    static constexpr const char* CREATE_NEW_BACKUP_CRAWL_TABLE_QUERY =
        "CREATE TABLE if not exists NewBkupCrawl (Id INTEGER PRIMARY KEY,filename NOT "
        "NULL,filepath TEXT NOT NULL,bkupfilestatus TEXT,gatewayIP TEXT,checksum TEXT,size "
        "TEXT,modifiedtimestamp Text NOT NULL,folder INTEGER NOT NULL, UNIQUE (filename, filepath) "
        "ON CONFLICT REPLACE);";
    // BackupCrawlDB: OldBkupCrawl
    static constexpr const char* CREATE_OLD_PREV_BACKUP_CRAWL_TABLE_QUERY =
        "CREATE TABLE if not exists OldBkupCrawl (Id INTEGER PRIMARY KEY,filename NOT "
        "NULL,filepath TEXT NOT NULL,bkupfilestatus TEXT,gatewayIP TEXT,checksum TEXT,size "
        "TEXT,modifiedtimestamp Text NOT NULL,folder INTEGER NOT NULL, UNIQUE (filename, filepath) "
        "ON CONFLICT REPLACE);";
    // BackupCrawlDB: NewPrev_BkupCrawl
    static constexpr const char* CREATE_NEW_PREV_BACKUP_CRAWL_TABLE_QUERY =
        "CREATE TABLE if not exists NewPrev_BkupCrawl (Id INTEGER PRIMARY KEY,filename NOT "
        "NULL,filepath TEXT NOT NULL,bkupfilestatus TEXT,gatewayIP TEXT,checksum TEXT,size "
        "TEXT,modifiedtimestamp Text NOT NULL,folder INTEGER NOT NULL, UNIQUE (filename, filepath) "
        "ON CONFLICT REPLACE);";
    // SycnDB: SYNC_POLICY
    static constexpr const char* CREATE_SYNC_POLICY_TABLE_QUERY =
        "CREATE TABLE if not exists SYNC_POLICY (policyGroupName TEXT NOT NULL PRIMARY "
        "KEY,maxVersions TEXT,maxFileSize TEXT,PFTenabled TEXT,PFTsize INTEGER,cpuutil "
        "INTEGER,refreshinterval INTEGER,lastModifiedTime TEXT,chunkSize "
        "INTEGER,compressionEnabled TEXT,memoryutil INTEGER,automaticsync TEXT,syncinterval "
        "INTEGER,nwThrottleSpeed INTEGER );";
    // SycnDB: SHARE
    static constexpr const char* CREATE_SHARE_TABLE_QUERY =
        "CREATE TABLE if not exists SHARE (policyGroupName TEXT NOT NULL PRIMARY "
        "KEY,complexpassword TEXT,expiryperiod TEXT,highsecure TEXT,shareenabled TEXT );";

    // Pieces of statements.
    static constexpr const char* WHERE = " where ";
    // Starts a statement and needs a table name next. ALTERTABLE, "BKFT", ADD_COLUMN, "note" and
    // TEXT join to "ALTER table BKFT ADD COLUMN note TEXT;". These are plain char pointers, which
    // C++ cannot add to each other, so the chain has to begin with a std::string. A table name
    // cannot be bound as a parameter, which is why it is spliced into the text.
    static constexpr const char* ALTERTABLE = "ALTER table ";
    // A plain insert, so the table's own constraints decide what a duplicate does: SyncedFiles
    // replaces the old row, while NEWBKITABLE, unique only in Id, takes the same file a second
    // time as a new row.
    static constexpr const char* INSERT_INTO = "insert into ";
    // Closes an ADD COLUMN statement, so it must come last. Stmt compiles only the first statement
    // in its text, and whatever follows this semicolon would be dropped there without an error,
    // whereas Db::exec would run it too. The column allows NULL and has no default, so rows
    // already stored read as NULL in it.
    static constexpr const char* TEXT = " TEXT;";
    // The same ending for a number column. Its affinity turns the text '42' into the number 42 on
    // storing, while a column added with TEXT keeps it as text.
    static constexpr const char* INTEGER = " INTEGER;";
    // SQLite has no "if not exists" for columns: adding one that is already there fails and
    // Db::exec throws DbError, so the caller has to know the table's present columns first. The
    // new column goes to the end, which matters for copies that match columns by position.
    static constexpr const char* ADD_COLUMN = " ADD COLUMN ";
    // Takes a table name, then SET: UPDATE, "FolderSync", SET, "isselected = ?", WHERE and
    // "folderpath = ?" change one folder. Without the WHERE part the statement changes every row
    // of the table.
    static constexpr const char* UPDATE = "Update ";
    // Text values after this belong in bound parameters or single quotes. Db::open switches off
    // double-quoted strings, so "yes" in double quotes is read as a column name and the statement
    // fails to compile.
    static constexpr const char* SET = " set ";
    // Many sizes and times are TEXT columns, which sort byte by byte: '1000' comes before '9'.
    // Numeric order needs a cast in the expression that follows.
    static constexpr const char* ORDERBY = " ORDER BY ";
    // The leading space lets it follow a table name, as in INSERT_INTO, "OldBkupCrawl",
    // SELECT_ALL_FROM, "NewPrev_BkupCrawl". Columns are then matched by position, not by name,
    // which works here because both tables have the same nine in the same order; the four of
    // CRAWLTABLE_ would not fit. Id is copied as well, so a target row with the same Id but
    // another file makes the insert fail; an emptied target avoids that.
    static constexpr const char* SELECT_ALL_FROM = " select * from ";
    // With nothing but a table name after it, this empties the table. The Id columns are not
    // AUTOINCREMENT, so numbering in an emptied table starts again at 1.
    static constexpr const char* DELETE_FROM = "delete from ";
    // Tables keyed by filename and filepath need both conditions, since the filename alone can
    // match rows from several folders. AND binds tighter than OR: a condition containing OR needs
    // parentheses before this is appended, or "a OR b AND c" is read as "a OR (b AND c)".
    static constexpr const char* AND = " AND ";
    // Closes two parentheses, the column list of a UNIQUE constraint and the CREATE TABLE itself,
    // so the text before it must leave exactly those two open, as in "create table T (a TEXT,
    // UNIQUE (a". A duplicate insert then keeps the stored row and skips the new one without an
    // error, the opposite of the REPLACE tables above.
    static constexpr const char* ON_CONFLICT_IGNORE = ") ON CONFLICT IGNORE);";

    // Direction words of the generation copies of the backup crawl and file
    // lists.
    static constexpr const char* NEW_PREV_BKUP_TO_OLD_BKUP = "NewPrevBkupToOldBkup";
    // The reverse of the word above. Both are char pointers, so == between two of them compares
    // addresses; compare them as std::string or std::string_view.
    static constexpr const char* OLD_BKUP_TO_NEW_PREV_BKUP = "OldBkupToNewPrevBkup";
    // "ImageTable" stands at the end here, not at the front, so isImageTableName rejects this
    // word: it is not a table name and cannot be placed in a statement as one.
    static constexpr const char* NEW_BACKUP_TO_NEW_PREV_BACKUP_IMAGE_TABLE = "NewBackupToNewPrevBackupImageTable";
    // The same two ends as the word above in the opposite order; a mix-up still compiles, since
    // both are plain strings.
    static constexpr const char* NEW_PREV_BACKUP_TO_NEW_BACKUP_IMAGE_TABLE = "NewPrevBackupToNewBackupImageTable";
    // Written with a small "to", unlike the words above, so a case-sensitive comparison needs
    // exactly this spelling.
    static constexpr const char* OLD_PREV_BKIT_TO_NEW_PREV_BKIT = "OldPrevBKITtoNewPrevBKIT";
    // Keeps the small "to" of its counterpart above.
    static constexpr const char* NEW_PREV_BKIT_TO_OLD_PREV_BKIT = "NewPrevBKITtoOldPrevBKIT";
    // Says "PrevNew" where the other pairs say "NewPrev", so the word cannot be put together from
    // the spelling of the others; use the constant.
    static constexpr const char* NEW_BKUP_CRAWL_TO_PREV_NEW_BACKUP_CRAWL = "NewBkupCrawlToPrevNewBackupCrawl";
    // Reverses the word above and shares its "PrevNew" order.
    static constexpr const char* PREV_NEW_BACKUP_CRAWL_TO_NEW_BKUP_CRAWL = "PrevNewBackupCrawlToNewBkupCrawl";

    // Every sync snapshot table's name starts with this.
    static constexpr const char* IMAGE_TABLE_PREFIX = "ImageTable";

    // The statement that creates the sync snapshot table "ImageTable" + suffix.
    // The suffix becomes part of an identifier: callers pass only suffixes
    // for which isImageTableName("ImageTable" + suffix) holds.
    static std::string createImageTable(std::string_view suffix);

    // True for "ImageTable" followed by at least one ASCII letter, digit or
    // underscore and nothing else: the only names this code places into a
    // statement as a table or schema name.
    static bool isImageTableName(std::string_view name);
};

}  // namespace quillon
