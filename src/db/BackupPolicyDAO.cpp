/*
 * Keeps the stored backup policy in a SQLite file: it creates and migrates the tables, reads rows
 * into transfer objects and writes new ones. The DAO methods that touch the database pass a lambda
 * to run, together with an open mode and a failure text, and the SQL is executed inside that
 * lambda. Row inserts are delegated to policy_sql, and BackupPolicyWriter uses the same functions,
 * so a row is stored alike by a single call and within a transaction. Tables have to exist before
 * alterTable can extend them, and the row readers rely on the columns those steps add.
 */
#include "db/BackupPolicyDAO.h"

#include "db/QuillonSQLConstants.h"

namespace quillon {

namespace {

// The text as a LIKE pattern that matches only itself (escape character "\").
std::string likeLiteral(const std::string& text) {
    std::string pattern;
    pattern.reserve(text.size());
    for (char c : text) {
        // The escape character needs escaping too, or a backslash in the name would change the
        // meaning of the character after it. For example a_c becomes a\_c, and 5%\x becomes
        // 5\%\\x.
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// SQLite has no "if not exists" for ADD COLUMN, so on a file that already has the column the
// statement fails and the table stays as it is. That is why a failing step must not stop the ones
// after it.
constexpr AlterStep kGatewaySteps[] = {
    {"ALTER table GATEWAYLIST ADD COLUMN Type TEXT;", "ALTER table GATEWAYLIST ADD COLUMN"},
    {"ALTER table GATEWAYLIST ADD COLUMN policyGroupName TEXT;", "ALTER table GATEWAYLIST ADD COLUMN"},
};
// policyRow looks up each of these nine columns by name, so a column dropped here would be missing
// for it in a file that was created without it. memoryutil and nwThrottleSpeed are declared TEXT
// but read back as integers, so they have to hold numeric text.
constexpr AlterStep kPolicySteps[] = {
    {"ALTER table BACKUP_POLICY ADD COLUMN legalholdenabled TEXT;", "ALTER table BACKUP_POLICY ADD COLUMN"},
    {"ALTER table BACKUP_POLICY ADD COLUMN vssenabled TEXT;",
     "ALTER table BACKUP_POLICY ADD COLUMN COLUMN_BACKUP_VSS_ENABLED"},
    {"ALTER table BACKUP_POLICY ADD COLUMN backupsystemfiles TEXT;",
     "ALTER table BACKUP_POLICY ADD COLUMN COLUMN_BACKUP_SYSTEMFILES_ENABLED"},
    {"ALTER table BACKUP_POLICY ADD COLUMN chunkSize INTEGER;",
     "ALTER table BACKUP_POLICY ADD COLUMN COLUMN_FILE_CHUNK_SIZE"},
    {"ALTER table BACKUP_POLICY ADD COLUMN crawlLimit TEXT;",
     "ALTER table BACKUP_POLICY ADD COLUMN COLUMN_BACKUP_CRAWL_LIMIT"},
    {"ALTER table BACKUP_POLICY ADD COLUMN compressionEnabled TEXT;",
     "ALTER table BACKUP_POLICY ADD COLUMN COLUMN_BACKUP_CRAWL_LIMIT"},
    {"ALTER table BACKUP_POLICY ADD COLUMN memoryutil TEXT;",
     "ALTER table BACKUP_POLICY ADD COLUMN COLUMN_MEMORY_UTIL"},
    {"ALTER table BACKUP_POLICY ADD COLUMN nwThrottleSpeed TEXT;",
     "ALTER table BACKUP_POLICY ADD COLUMN COLUMN_NETWORK_THROTTLE_SPEED"},
    {"ALTER table BACKUP_POLICY ADD COLUMN pgSelectionAlgorithm TEXT;",
     "ALTER table BACKUP_POLICY ADD COLUMN COLUMN_PG_SELECTION_ALGORITHM"},
};
constexpr AlterStep kInclusionSteps[] = {
    {"ALTER table INCLUSIONS ADD COLUMN policyGroupName TEXT;",
     "ALTER table TABLE_NAME_INCLUSIONS ADD COLUMN COLUMN_BP_GROUP_NAME"},
    {"ALTER table INCLUSIONS ADD COLUMN filterType TEXT;",
     "ALTER table TABLE_NAME_INCLUSIONS ADD COLUMN COLUMN_BP_GROUP_NAME"},
};
// Rows that exist before the step get NULL in the new column, because no default is given.
// scheduleRow reads both columns.
constexpr AlterStep kScheduleSteps[] = {
    {"ALTER table SCHEDULES ADD COLUMN containerName TEXT;",
     "ALTER table TABLE_NAME_SCHEDULES ADD COLUMN COLUMN_CONTAINER_NAME"},
    {"ALTER table SCHEDULES ADD COLUMN backupType TEXT;",
     "ALTER table TABLE_NAME_SCHEDULES ADD COLUMN COLUMN_SCHEDULE_BACKUP_TYPE"},
};

// Shared by the readers of SCHEDULES, SCRIPTSCHEDULE and CONTAINERS and by getVssEnabled, so a
// change of wording affects the messages of all of them.
constexpr const char* kReadSchedulesFailure = "sql exception while reading from schedules table";

// Columns are found by name and not by position. The query is a "select *", and ALTER appends its
// columns at the end, so positions differ between a migrated table and one created with another
// column order.
BackupPolicyTO policyRow(const db::Stmt& st) {
    BackupPolicyTO p;
    // The 64-bit value is narrowed to 32 bits, so stored numbers have to fit that range:
    // 4294967297 would come out as 1.
    auto i32 = [&](const char* c) { return static_cast<std::int32_t>(st.getInt64(st.column(c))); };
    p.policyGroupName = st.getText(st.column("policyGroupName"));
    p.lastModifiedTime = st.getText(st.column("lastModifiedTime"));
    p.maxFileSize = i32("maxFileSize");
    p.pftEnabled = st.getText(st.column("PFTenabled"));
    p.pftSize = i32("PFTsize");
    p.cpuUtilization = i32("cpuutil");
    p.policyRefreshInterval = i32("refreshinterval");
    p.statisticsRefreshInterval = i32("statisticsrefreshinterval");
    p.maxVersions = i32("maxVersions");
    p.isStatisticsCollectorEnabled = st.getText(st.column("isStatisticsCollectorEnabled"));
    p.crawlLimit = st.getText(st.column("crawlLimit"));
    p.legalHoldEnabled = st.getText(st.column("legalholdenabled"));
    p.vssEnabled = st.getText(st.column("vssenabled"));
    p.backupSystemFilesEnabled = st.getText(st.column("backupsystemfiles"));
    p.chunkSize = i32("chunkSize");
    // The one flag of the row that is turned into a bool; the others, such as vssEnabled, keep the
    // stored text, and their readers have to interpret it.
    p.compressionEnabled = isTrueText(st.getText(st.column("compressionEnabled")));
    p.memoryUtilization = i32("memoryutil");
    p.networkThrottleSpeed = i32("nwThrottleSpeed");
    p.zantrexSelectionAlgorithm = st.getText(st.column("pgSelectionAlgorithm"));
    return p;
}

// With withContainer false the containerName column is not looked up and the field keeps its
// default. A caller must not take that for a schedule without a container.
ScheduleTO scheduleRow(const db::Stmt& st, bool withContainer) {
    ScheduleTO s;
    s.scheduleName = st.getText(st.column("scheduleName"));
    s.startTime = st.getText(st.column("startTime"));
    s.dayArray = st.getText(st.column("dayArray"));
    s.backupType = st.getText(st.column("backupType"));
    if (withContainer) s.containerName = st.getText(st.column("containerName"));
    return s;
}

}  // namespace

BackupPolicyDAOImpl::BackupPolicyDAOImpl(std::filesystem::path backupDbFile)
    : BaseDAO(std::move(backupDbFile), "BackupPolicyDAOImpl") {}

void BackupPolicyDAOImpl::alterGatewaylistTable(db::Db& db) {
    runAlterSteps(db, kGatewaySteps, logger);
}
void BackupPolicyDAOImpl::alterBackupPolicyTable(db::Db& db) {
    runAlterSteps(db, kPolicySteps, logger);
}
void BackupPolicyDAOImpl::alterInclusionsTable(db::Db& db) {
    runAlterSteps(db, kInclusionSteps, logger);
}
void BackupPolicyDAOImpl::alterSchedulesTable(db::Db& db) {
    runAlterSteps(db, kScheduleSteps, logger);
}

// The four groups share one connection. Since a failing ALTER is logged and passed over, a true
// result does not prove that each column was added.
bool BackupPolicyDAOImpl::alterTable() {
    return run(Open::ForCreating, "sqlExeception in CREATE_ACTIVITY_TABLE", [&](db::Db& db) {
        alterGatewaylistTable(db);
        alterBackupPolicyTable(db);
        alterInclusionsTable(db);
        alterSchedulesTable(db);
    });
}

bool BackupPolicyDAOImpl::clearTable() {
    logger->debug("deleted table");
    return true;
}

// Each call is a run of its own, so a table that fails does not undo those created before it. The
// error reaches the caller as false.
bool BackupPolicyDAOImpl::create(const char* sql, const char* failure) {
    return run(Open::ForCreating, failure, [&](db::Db& db) { db.exec(sql); });
}

bool BackupPolicyDAOImpl::creatContainerTable() {
    return create(QuillonSQLConstants::CREATE_CONTAINER_TABLE_QUERY, "sql exception creating backup policy table");
}
bool BackupPolicyDAOImpl::createBackupPolicyDefaultFoldersTable() {
    return create(QuillonSQLConstants::CREATE_BACKUP_POLICY_DEFAULT_FOLDER_TABLE_QUERY,
                  "sqlexception while creating default backup folders");
}
bool BackupPolicyDAOImpl::createBackupPolicyTable() {
    return create(QuillonSQLConstants::CREATE_BACKUP_POLICY_FOLDER_TABLE_QUERY,
                  "sql exception creating backup policy table");
}
bool BackupPolicyDAOImpl::createKDMXTable() {
    return create(QuillonSQLConstants::CREATE_KDMX_TABLE_QUERY, "sqlexception creating kdmx table");
}
bool BackupPolicyDAOImpl::createInclusionsTable() {
    return create(QuillonSQLConstants::CREATE_INCLUSIONS_TABLE_QUERY,
                  "sql exception while creating backup inclusions table");
}
bool BackupPolicyDAOImpl::createNetworkThrottlingTable() {
    return create(QuillonSQLConstants::CREATE_NETWORK_THROTTLING_TABLE_QUERY,
                  "sql exception creating backup network throttling table");
}
bool BackupPolicyDAOImpl::createPolicyExcludedFolderTable() {
    return create(QuillonSQLConstants::CREATE_BKUP_POLICY_EXCLUDED_FOLDER_TABLE_QUERY,
                  "sql exception creating backup polocy excluded folders");
}
bool BackupPolicyDAOImpl::createPrivacyGatewayTable() {
    return create(QuillonSQLConstants::CREATE_PRIVACY_GATEWAY_TABLE_QUERY,
                  "sql exception while creating backup privacy gateway table");
}
bool BackupPolicyDAOImpl::createSchedulesTable() {
    return create(QuillonSQLConstants::CREATE_SCHEDULES_TABLE_QUERY,
                  "sql exception while creating backup schedules table");
}

bool BackupPolicyDAOImpl::createPolicyTables() {
    bool all = createBackupPolicyTable();
    // The create call stands to the left of "&& all" on purpose: it runs even when all is already
    // false. Written the other way round, the first failure would skip the rest. If this second
    // table fails, for example, the nine after it are still attempted and the method returns
    // false.
    all = createNetworkThrottlingTable() && all;
    all = createSchedulesTable() && all;
    all = createInclusionsTable() && all;
    all = createPrivacyGatewayTable() && all;
    all = createBackupPolicyDefaultFoldersTable() && all;
    all = createKDMXTable() && all;
    all = createPolicyExcludedFolderTable() && all;
    all = creatContainerTable() && all;
    // This table and the next have no create method of their own, so their SQL is passed to create
    // directly.
    all =
        create(QuillonSQLConstants::CREATE_CALLOUT_SCRIPT_TABLE_QUERY, "sql exception creating callout script table") &&
        all;
    all = create(QuillonSQLConstants::CREATE_FULL_BACKUP_SCHEDULES_TABLE_QUERY,
                 "sql exception creating callout script schedule table") &&
          all;
    return all;
}

// Empties the table for every policy group. Nothing is returned, so the caller is not told of a
// failure. BackupPolicyWriter has a method with the same SQL for use inside a transaction.
void BackupPolicyDAOImpl::deleteContainerDetails() {
    run(Open::Plain, "sql exception while trying to deleting group policy and child elements ",
        [](db::Db& db) { db.exec("delete from CONTAINERS;"); });
}

void BackupPolicyDAOImpl::deleteDefaultFoldersTable() {
    run(Open::Plain, "sql exeception trying to deleting group policy and child element ",
        [](db::Db& db) { db.exec("delete from BP_DEFAULTFOLDERS;"); });
}

void BackupPolicyDAOImpl::deleteGroupPolicyAndChildDetails() {
    // Each delete commits by itself; a failure stops the ones after it.
    run(Open::Plain, direct("sql exception while trying to deleting group policy and child elements:"), [](db::Db& db) {
        // The same list serves replaceBackupPolicy, so both clear the same tables. Here, if the
        // third statement fails, the first two deletes stay in effect.
        for (const char* sql : policy_sql::DELETE_GROUP_POLICY_STATEMENTS) db.exec(sql);
    });
}

bool BackupPolicyDAOImpl::replaceBackupPolicy(const std::function<void(BackupPolicyWriter&)>& fill) {
    return run(Open::Plain, direct("SQLException while replacing backup policy:"), [&](db::Db& db) {
        // Has to be opened before the first delete. An exception from a delete or from fill leaves
        // the lambda without reaching commit, and the old rows come back.
        db::Txn txn(db);
        for (const char* sql : policy_sql::DELETE_GROUP_POLICY_STATEMENTS) db.exec(sql);
        // Declared after the transaction and therefore destroyed before it, so the writer's cached
        // statements are gone by the time the transaction object ends, also when fill throws.
        BackupPolicyWriter writer(db);
        // How fill ends decides the outcome: a normal return leads to the commit, an exception
        // skips it. An error that fill catches itself does not stop the commit. New rows have to
        // go through the writer, because it holds the connection of this transaction.
        fill(writer);
        txn.commit();
    });
}

// Existing rows stay unless fill removes them through the writer's own delete methods.
bool BackupPolicyDAOImpl::writeInTransaction(const std::function<void(BackupPolicyWriter&)>& fill) {
    return run(Open::Plain, direct("SQLException while writing policy rows:"), [&](db::Db& db) {
        db::Txn txn(db);
        BackupPolicyWriter writer(db);
        fill(writer);
        txn.commit();
    });
}

// SQLite treats table creation as part of the transaction, so a rollback also removes a table made
// here. createPolicyTables does not create this one, so fill has to call this before it uses the
// full-backup marker on a new file.
void BackupPolicyWriter::createFullBackupInfoTable() {
    db_.exec(QuillonSQLConstants::CREATE_FULL_BACKUP_INFO_TABLE_QUERY);
}
void BackupPolicyWriter::createBackUpFolderTable() {
    db_.exec(QuillonSQLConstants::CREATE_BACKUP_FOLDER_TABLE_QUERY);
}
// Uses the same SQL as the DAO method of this name, but on the connection of the open transaction,
// and a failure is raised as an exception instead of being returned as false.
void BackupPolicyWriter::createPolicyExcludedFolderTable() {
    db_.exec(QuillonSQLConstants::CREATE_BKUP_POLICY_EXCLUDED_FOLDER_TABLE_QUERY);
}

std::optional<std::vector<BackupPolicyTO>> BackupPolicyDAOImpl::getBackupPolicyDetails() {
    return queryList<BackupPolicyTO>(" select * from BACKUP_POLICY", "sqlexception while reading from ploicy table",
                                     policyRow);
}

// The names are stored in table KDMX, column kdmxname, although the type and the message say
// Dunmere.
std::optional<std::vector<DunmereTO>> BackupPolicyDAOImpl::getDunmereList() {
    return queryList<DunmereTO>(" select * from KDMX", direct("sql exception reading All Entries From Dunmere Table"),
                                [](const db::Stmt& s) {
                                    DunmereTO d;
                                    d.dunmereName = s.getText(s.column("kdmxname"));
                                    return d;
                                });
}

namespace {

// Two fields differ from their columns in name: containerUserName comes from userName, and
// prevTimesamp from timestamp, the column that updateFullBackupTimestamp writes.
ContainerDetailsTo containerRowOf(const db::Stmt& s) {
    ContainerDetailsTo c;
    c.policyname = s.getText(s.column("policyGroupName"));
    c.containerLocation = s.getText(s.column("containerLocation"));
    c.containerName = s.getText(s.column("containerName"));
    c.containerType = s.getText(s.column("containerType"));
    c.groupName = s.getText(s.column("groupName"));
    c.containerPassword = s.getText(s.column("containerPassword"));
    c.containerPort = s.getText(s.column("containerPort"));
    c.containerUserName = s.getText(s.column("userName"));
    c.prevTimesamp = s.getText(s.column("timestamp"));
    return c;
}

}  // namespace

std::optional<std::vector<ContainerDetailsTo>> BackupPolicyDAOImpl::getAllContainerDetails() {
    std::optional<std::vector<ContainerDetailsTo>> rows;
    run(Open::Plain, kReadSchedulesFailure, [&](db::Db& db) {
        // Without the "order by", SQLite would be free to return the rows in another order, and
        // the stored order promised to callers would be lost.
        auto st = db.prepare(" select * from CONTAINERS order by rowid");
        readAll(st, rows, containerRowOf);
    });
    return rows;
}

// The flag picks the column and the value is bound, so quotes in a name cannot alter the query.
// Unlike the LIKE in getGatewayList, "==" respects case unless the column is declared otherwise. A
// NULL on either side matches nothing.
std::optional<std::vector<ContainerDetailsTo>> BackupPolicyDAOImpl::getCurrentContainerDetails(const Text& value,
                                                                                               bool byContainerName) {
    std::optional<std::vector<ContainerDetailsTo>> rows;
    run(Open::Plain, kReadSchedulesFailure, [&](db::Db& db) {
        auto st = db.prepare(byContainerName ? " select * from CONTAINERS WHERE containerName==?"
                                             : " select * from CONTAINERS WHERE policyGroupName==?");
        st.bind(1, value);
        readAll(st, rows, containerRowOf);
    });
    return rows;
}

std::optional<std::vector<Text>> BackupPolicyDAOImpl::readTexts(const char* sql, const char* column,
                                                                const char* failure) {
    std::optional<std::vector<Text>> rows;
    run(Open::Plain, failure, [&](db::Db& db) {
        auto st = db.prepare(sql);
        // -1 means not looked up yet. The position is resolved on the first row and reused for the
        // rest; on an empty table the lookup does not happen, so a wrong column name would go
        // unnoticed there.
        int index = -1;
        readAll(st, rows, [&](const db::Stmt& s) {
            if (index < 0) index = s.column(column);
            return s.getText(index);
        });
    });
    return rows;
}

std::optional<std::vector<Text>> BackupPolicyDAOImpl::getDefaultFoldersList() {
    return readTexts(" select * from BP_DEFAULTFOLDERS", "DefaultFolders",
                     "sql exception reading All Entries From Default Folder Table");
}

// Does not filter by policy, so folders tied to one policy group are returned along with the
// general ones, with nothing to tell them apart.
std::optional<std::vector<Text>> BackupPolicyDAOImpl::getExcludedFoldersList() {
    return readTexts(" select * from policyExcludedFolders", "FolderPath",
                     "sql exception reading All Entries From Excluded Table");
}

std::optional<std::vector<Text>> BackupPolicyDAOImpl::getExcludedFoldersOfPolicy(const Text& policyGroupName) {
    std::optional<std::vector<Text>> folders;
    // The list is assigned once the read has finished, so a failure yields nullopt and not a
    // partial list.
    run(Open::Plain, "sql exception reading All Entries From Excluded Table",
        [&](db::Db& db) { folders = policy_sql::readExcludedFoldersOfPolicy(db, policyGroupName); });
    return folders;
}

std::string BackupPolicyDAOImpl::getFullBackupSchedules() {
    std::string schedules;
    run(Open::Plain, kReadSchedulesFailure, [&](db::Db& db) {
        auto st = db.prepare(" select * from SCRIPTSCHEDULE");
        Text first;
        // Reads one row at most. A missing row, a NULL and a failed query all end as an empty
        // string, so the caller cannot tell them apart.
        if (st.step()) first = st.getText(st.column("schedules"));
        logger->debug("result set {}", orNull(first));
        schedules = orEmpty(first);
    });
    return schedules;
}

std::optional<std::vector<GatewayTO>> BackupPolicyDAOImpl::getGatewayList(const Text& policyName) {
    std::optional<std::vector<GatewayTO>> rows;
    run(Open::Plain, "sql exception reading From privacy gateway Table", [&](db::Db& db) {
        // An absent and an empty name are treated alike: both select the query without a filter.
        bool byName = policyName && !policyName->empty();
        // LIKE keeps SQLite's ASCII case-insensitive match of the name; its
        // wildcards are escaped, so "a_c" never matches the group "abc".
        auto st = db.prepare(byName ? " select * from GATEWAYLIST WHERE policyGroupName LIKE ? ESCAPE '\\'"
                                    : " select * from GATEWAYLIST");
        // Bound only in this case, since the other query has no parameter. The backslash that
        // likeLiteral puts in and the one in the ESCAPE clause have to stay the same character.
        if (byName) st.bind(1, Text(likeLiteral(*policyName)));
        readAll(st, rows, [](const db::Stmt& s) {
            GatewayTO g;
            g.gatewayName = s.getText(s.column("GatewayName"));
            g.type = s.getText(s.column("Type"));
            return g;
        });
    });
    return rows;
}

std::optional<std::vector<ScheduleTO>> BackupPolicyDAOImpl::getSchedules() {
    return queryList<ScheduleTO>(" select * from SCHEDULES", kReadSchedulesFailure,
                                 [](const db::Stmt& s) { return scheduleRow(s, true); });
}

// Rows whose backupType is NULL, as left by the ALTER step, match no argument here, while
// getSchedules still returns them.
std::optional<std::vector<ScheduleTO>> BackupPolicyDAOImpl::getSchedulesAccordingToType(const Text& backupType) {
    std::optional<std::vector<ScheduleTO>> rows;
    run(Open::Plain, kReadSchedulesFailure, [&](db::Db& db) {
        constexpr const char* sql = " select * from SCHEDULES WHERE backupType=?";
        logger->debug("query for tyoe schedule : {}", sql);
        auto st = db.prepare(sql);
        st.bind(1, backupType);
        readAll(st, rows, [](const db::Stmt& s) { return scheduleRow(s, false); });
    });
    return rows;
}

Text BackupPolicyDAOImpl::getVssEnabled() {
    Text vss;
    bool ok = run(Open::Plain, direct(kReadSchedulesFailure), [&](db::Db& db) {
        auto st = db.prepare("select vssenabled from BACKUP_POLICY;");
        // With several policy rows the last one read wins, and the query sets no order.
        while (st.step()) {
            vss = st.getText(0);
            logger->debug(" vssEnabledd from db {}", orNull(vss));
        }
    });
    // A value may already have been taken from an earlier row when a later step fails, so it is
    // dropped unless the whole read succeeded. The result is also nullopt when there is no row or
    // the column is NULL.
    return ok ? vss : std::nullopt;
}

// This and the inserts below each use a run of their own, so a policy stored through several such
// calls can end up half written. replaceBackupPolicy is the way to store it as a whole.
bool BackupPolicyDAOImpl::insertBackupPolicyDetailsToTable(const BackupPolicyTO& policy) {
    return run(Open::Plain, "SQLEXCEPTON_WHILE_INSERTING_BACKUP_POLICYDETAILS",
               [&](db::Db& db) { policy_sql::insertBackupPolicy(db, policy); });
}

bool BackupPolicyDAOImpl::insertBackupPolicyFoldersToTable(const Text& folder) {
    bool ok = run(Open::Plain, "SQLEXCEPTON_WHILE_INSERTING_BACKUP_POLICYDETAILS",
                  [&](db::Db& db) { policy_sql::insertDefaultFolder(db, folder); });
    logger->info("boolean after inserting backup policy folders table{}", ok);
    return ok;
}

bool BackupPolicyDAOImpl::insertDunmereNamesToTable(const DunmereTO& dunmere) {
    return run(Open::Plain, "sql exception inserting kdmx name details",
               [&](db::Db& db) { policy_sql::insertDunmereName(db, dunmere); });
}

bool BackupPolicyDAOImpl::insertContainerDetailsToTable(const ContainerDetailsTo& container) {
    return run(Open::Plain, direct("Error while inserting backup container  details "),
               [&](db::Db& db) { policy_sql::insertContainer(db, container); });
}

bool BackupPolicyDAOImpl::insertPolicyExcludedFoldersToTable(const Text& folder) {
    return run(Open::Plain, "SQLEXCEPTON_WHILE_INSERTING_BACKUP_POLICYDETAILS",
               [&](db::Db& db) { policy_sql::insertExcludedFolder(db, folder); });
}

void BackupPolicyDAOImpl::updateFullBackupTimestamp(const Text& timestamp, const Text& containerName) {
    run(Open::Plain, "sqlexception  while updating script table", [&](db::Db& db) {
        // Rows are matched by containerName alone, so containers with the same name in different
        // policy groups all get the timestamp. A name without a match changes nothing and is not
        // reported.
        db.prepare("UPDATE CONTAINERS SET timestamp =? WHERE containerName=?;")
            .bind(1, timestamp)
            .bind(2, containerName)
            .run();
    });
}

}  // namespace quillon
