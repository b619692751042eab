/*
 * Writes and reads the rows of backup and sync policies on a connection owned by the caller, so
 * that several calls can share one transaction. The inserts let database errors through; attempt
 * and unlessRefused wrap such calls where a single failure should not end the whole work.
 * Container passwords pass through a process-wide sealer before they are stored, which should
 * therefore be installed before the first container is written. Excluded folders carry their
 * policy in the number range of their Id, so the inserts and the read must all use
 * policyExcludedRange. Parameters are bound by position and have to follow the column list of
 * their statement.
 */
#include "db/PolicyStatements.h"

#include <mutex>

#include "db/BaseDAO.h"
#include "model/Guarded.h"
#include "platform/Ascii.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constexpr int SQLITE_CONSTRAINT_CODE = 19;  // SQLite's primary code of a refused row

// The container-password hooks; each is copied out and called without a lock.
Guarded<ContainerPasswordSealer>& sealerHook() {
    // A local static is built at the first call, in a thread-safe way, so a hook can be set even
    // while other static objects are still being initialised.
    static Guarded<ContainerPasswordSealer> hook;
    return hook;
}

Guarded<ContainerPasswordUnsealer>& unsealerHook() {
    static Guarded<ContainerPasswordUnsealer> hook;
    return hook;
}

// constinit makes the compiler refuse an initialiser that would have to run at startup, so the
// logger is usable from any static initialiser.
constinit const logging::FileLogger sealLog{"PolicyStatements"};

// Joins the items in the form "[a, b]"; an empty list gives "[]".
std::string listText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += items[i];
    }
    return text + "]";
}

}  // namespace

// Setting an empty function removes the cipher again, and sealContainerPassword then withholds
// passwords.
void setContainerPasswordSealer(ContainerPasswordSealer sealer) {
    sealerHook().set(std::move(sealer));
}

Text sealContainerPassword(const Text& password) {
    const ContainerPasswordSealer seal = sealerHook().get();
    if (seal) return seal(password);
    // Nothing needs protecting here, so an absent or empty password keeps its form and no error is
    // logged.
    if (!password || password->empty()) return password;
    // A password is never written in clear: without the cipher the container
    // is stored without it.
    sealLog()->error("No cipher for container passwords is installed: the container's password is not stored");
    return std::nullopt;
}

void setContainerPasswordUnsealer(ContainerPasswordUnsealer unsealer) {
    unsealerHook().set(std::move(unsealer));
}

// Without an unsealer the stored text comes back unchanged, so a sealed password stays sealed
// until the matching unsealer is set.
Text unsealContainerPassword(const Text& stored) {
    const ContainerPasswordUnsealer unseal = unsealerHook().get();
    return unseal ? unseal(stored) : stored;
}

namespace policy_sql {

// The destination is the fixed text "azure" and not a field of the policy. Of the flags,
// compressionEnabled alone is stored through boolText; the others are bound as they are.
void insertBackupPolicy(db::Db& db, const BackupPolicyTO& p) {
    auto st = db.prepare(
        "insert into "
        "BACKUP_POLICY(policyGroupName,destination,maxVersions,osType,maxFileSize,PFTenabled,"
        "PFTsize,"
        "cpuutil,refreshinterval,lastModifiedTime,statisticsrefreshinterval,"
        "isStatisticsCollectorEnabled,crawlLimit,"
        "legalholdenabled,backupsystemfiles,chunkSize,vssenabled,compressionEnabled,memoryutil,"
        "nwThrottleSpeed,"
        "pgSelectionAlgorithm) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
    st.bind(1, p.policyGroupName).bind(2, "azure").bind(3, p.maxVersions).bind(4, p.osType);
    st.bind(5, static_cast<std::int64_t>(p.maxFileSize)).bind(6, p.pftEnabled);
    st.bind(7, static_cast<std::int64_t>(p.pftSize)).bind(8, p.cpuUtilization).bind(9, p.policyRefreshInterval);
    st.bind(10, p.lastModifiedTime).bind(11, p.statisticsRefreshInterval).bind(12, p.isStatisticsCollectorEnabled);
    st.bind(13, p.crawlLimit).bind(14, p.legalHoldEnabled).bind(15, p.backupSystemFilesEnabled);
    st.bind(16, p.chunkSize).bind(17, p.vssEnabled).bind(18, boolText(p.compressionEnabled));
    st.bind(19, p.memoryUtilization).bind(20, p.networkThrottleSpeed).bind(21, orNull(p.zantrexSelectionAlgorithm));
    st.run();
}

void insertDefaultFolder(db::Db& db, const Text& folder) {
    db.prepare("insert into BP_DEFAULTFOLDERS(DefaultFolders) values(?);").bind(1, folder).run();
}

// The Ids of rows stored without a policy stay below every policy's range
// (SQLite would otherwise give the next one after the largest).
constexpr std::int64_t kLastIdWithoutPolicy = 0xFFFFFFFF;

// The search for the largest Id stops at kLastIdWithoutPolicy, so rows of policies do not push the
// numbering up: with Ids 1, 2 and 4294967297 in the table the new row gets 3. An empty table
// starts at 1.
void insertExcludedFolder(db::Db& db, const Text& folder) {
    db.prepare(
          "insert into policyExcludedFolders(Id,FolderPath) values((select coalesce(max(Id), 0) + 1 from "
          "policyExcludedFolders where Id <= ?1),?2);")
        .bind(1, kLastIdWithoutPolicy)
        .bind(2, folder)
        .run();
}

// Changing the hash, the modulus or the lower-casing would move the ranges, and rows already
// stored would no longer be found under their policy.
ExcludedRange policyExcludedRange(const Text& policyGroupName) {
    // FNV-1a of the lower-cased name, as a key from 1 to 2^31 - 2: the Ids of
    // a policy's rows are its key times 2^32 plus 1, 2, 3, ...; rows stored
    // without a policy take the table's own Ids (1, 2, 3, ... far below).
    std::uint32_t hash = 2166136261U;
    for (char c : orEmpty(policyGroupName)) {
        hash ^= static_cast<unsigned char>(ascii::toLower(c));
        hash *= 16777619U;
    }
    // The remainder runs from 0 to 2^31 - 3, so adding one keeps key 0, the range of rows without
    // a policy, free. It also leaves room for key + 1, which shifted by 32 bits still fits a
    // signed 64-bit number. Key 1 gives the bounds 4294967296 and 8589934592.
    const std::int64_t key = static_cast<std::int64_t>(hash % 0x7FFFFFFEU) + 1;
    return {key << 32, (key + 1) << 32};
}

// The first folder of a policy gets first + 1, since coalesce falls back to the lower bound when
// the range is empty; later ones follow the largest Id inside the range.
void insertExcludedFolderOfPolicy(db::Db& db, const Text& folder, const Text& policyGroupName) {
    const ExcludedRange range = policyExcludedRange(policyGroupName);
    db.prepare(
          "insert into policyExcludedFolders(Id,FolderPath) values((select coalesce(max(Id), ?1) + 1 from "
          "policyExcludedFolders where Id > ?1 and Id < ?2),?3);")
        .bind(1, range.first)
        .bind(2, range.end)
        .bind(3, folder)
        .run();
}

// Folders without a policy come first in the result, because their Ids lie below each policy's
// range. Both bounds of the range are exclusive, as in the insert.
std::vector<Text> readExcludedFoldersOfPolicy(db::Db& db, const Text& policyGroupName) {
    const ExcludedRange range = policyExcludedRange(policyGroupName);
    auto st =
        db.prepare("select FolderPath from policyExcludedFolders where Id <= ?1 or (Id > ?2 and Id < ?3) order by Id");
    st.bind(1, kLastIdWithoutPolicy).bind(2, range.first).bind(3, range.end);
    std::vector<Text> folders;
    while (st.step()) folders.push_back(st.getText(0));
    return folders;
}

void insertDunmereName(db::Db& db, const DunmereTO& dunmere) {
    db.prepare("insert into KDMX(kdmxname) values(?);").bind(1, dunmere.dunmereName).run();
}

// When no cipher is installed the row is still written, just without its password.
void insertContainer(db::Db& db, const ContainerDetailsTo& c) {
    auto st = db.prepare(
        "insert into "
        "CONTAINERS(policyGroupName,containerLocation,containerName,containerType,groupName,"
        "containerPassword,containerPort,userName) values(?,?,?,?,?,?,?,?);");
    st.bind(1, c.policyname).bind(2, c.containerLocation).bind(3, c.containerName).bind(4, c.containerType);
    st.bind(5, c.groupName).bind(6, sealContainerPassword(c.containerPassword)).bind(7, c.containerPort);
    st.bind(8, c.containerUserName).run();
}

void insertSchedule(db::Db& db, const ScheduleTO& s) {
    auto st = db.prepare(
        "insert into SCHEDULES(scheduleName,startTime,dayArray,backupType,containerName) "
        "values(?,?,?,?,?);");
    st.bind(1, s.scheduleName).bind(2, s.startTime).bind(3, s.dayArray).bind(4, s.backupType);
    st.bind(5, s.containerName).run();
}

void insertInclusion(db::Db& db, const InclusionTO& i) {
    auto st = db.prepare(
        "insert into INCLUSIONS(filterName,extensionName,policyGroupName,filterType) "
        "values(?,?,?,?);");
    st.bind(1, i.filterName).bind(2, i.extensionName).bind(3, i.policyName).bind(4, i.filterType).run();
}

void insertNetworkThrottling(db::Db& db, const NWThrottlingTO& t) {
    auto st = db.prepare(
        "insert into "
        "NETWORKTHROTTLING(NTName,maxSpeed,uploadSpeed,downloadSpeed,startTime,endTime) "
        "values(?,?,?,?,?,?);");
    st.bind(1, t.nwName).bind(2, t.maxSpeed).bind(3, t.uploadSpeed).bind(4, t.downloadSpeed);
    st.bind(5, t.startTime).bind(6, t.endTime).run();
}

// Kept apart from insertGateway so that a caller can prepare INSERT_GATEWAY_SQL once and bind many
// rows; the positions must follow the columns of that text.
void bindGateway(db::Stmt& st, const GatewayTO& g) {
    st.bind(1, g.gatewayName).bind(2, g.type).bind(3, g.policyName);
}

void insertGateway(db::Db& db, const GatewayTO& g) {
    auto st = db.prepare(INSERT_GATEWAY_SQL);
    bindGateway(st, g);
    st.run();
}

// The argument list becomes one text through listText, so the arguments "x" and "y" are stored as
// "[x, y]".
void insertScript(db::Db& db, const ScriptTo& s) {
    auto st = db.prepare("insert into SCRIPTS(scriptname,type,arguments,timestamp) values(?,?,?,?);");
    st.bind(1, s.scriptName).bind(2, s.scriptType).bind(3, listText(s.scriptArgs)).bind(4, s.scriptTimestamp).run();
}

// The row always carries id 1, and nothing is deleted or replaced here; a caller that renews the
// schedule has to deal with an existing row first.
void insertFullBackupSchedule(db::Db& db, const Text& schedules) {
    db.prepare("insert into SCRIPTSCHEDULE (id , schedules) values(?,?);").bind(1, 1).bind(2, schedules).run();
}

// Belongs to INSERT_BACKUP_FOLDER_SQL in the same way as bindGateway to its statement. createBy
// matters later: rows with 'IA' go when the group policy is cleared.
void bindBackupFolder(db::Stmt& st, const BackupFolderTO& f) {
    st.bind(1, f.folderPath).bind(2, f.lastSyncTime).bind(3, f.createBy).bind(4, f.policyName);
}

void insertBackupFolder(db::Db& db, const BackupFolderTO& f) {
    auto st = db.prepare(INSERT_BACKUP_FOLDER_SQL);
    bindBackupFolder(st, f);
    st.run();
}

// The column order differs from that of insertBackupPolicy, so binding positions cannot be copied
// from one to the other.
void insertSyncPolicy(db::Db& db, const SyncPolicyTo& p) {
    auto st = db.prepare(
        "insert into "
        "SYNC_POLICY(policyGroupName,maxVersions,maxFileSize,PFTenabled,PFTsize,cpuutil,"
        "refreshinterval,lastModifiedTime,chunkSize,compressionEnabled,memoryutil,"
        "automaticsync,syncinterval,"
        "nwThrottleSpeed) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
    st.bind(1, p.policyGroupName).bind(2, p.maxVersions).bind(3, static_cast<std::int64_t>(p.maxFileSize));
    st.bind(4, p.pftEnabled).bind(5, static_cast<std::int64_t>(p.pftSize)).bind(6, p.cpuUtilization);
    st.bind(7, p.policyRefreshInterval).bind(8, p.lastModifiedTime).bind(9, p.chunkSize);
    st.bind(10, boolText(p.compressionEnabled)).bind(11, p.memoryUtilization).bind(12, p.automaticSync);
    st.bind(13, p.syncInterval).bind(14, p.networkThrottleSpeed).run();
}

void insertShare(db::Db& db, const ShareDetailsTo& s) {
    auto st = db.prepare(
        "insert into "
        "SHARE(policyGroupName,complexpassword,expiryperiod,highsecure,shareenabled) "
        "values(?,?,?,?,?);");
    st.bind(1, s.policyName).bind(2, s.isComplexPassword).bind(3, s.expiryPeriod).bind(4, s.isHighSecure);
    st.bind(5, s.shareEnabled).run();
}

// The start date is stored as decimal text and the flag through boolText, the forms
// readFullBackupInfo expects.
void insertFullBackupInfo(db::Db& db, const FullBackupInfoTO& info) {
    db.prepare(
          "insert into FULLBACKUPINFO(policyGroupName,fullbackupstartdate,isfullBackup) "
          "values(?,?,?);")
        .bind(1, info.policyGroupName)
        .bind(2, std::to_string(info.fullBackupStartDate))
        .bind(3, boolText(info.isFullBackup))
        .run();
}

// The caller must hold an open transaction. Only db::DbError is turned into a result; other
// exceptions from the step pass through.
bool attempt(db::Db& db, const std::function<void()>& step, std::string& failure) {
    db.exec("SAVEPOINT policy_step");
    try {
        step();
        db.exec("RELEASE policy_step");
        return true;
    } catch (const db::DbError& e) {
        // A failure such as a full disk may have rolled the whole transaction
        // back already: then there is nothing to go on with.
        if (db.autocommit()) throw;
        failure = e.what();
        // ROLLBACK TO undoes the writes but keeps the savepoint on SQLite's stack; the RELEASE
        // after it takes it off, so the next call starts from the same level.
        db.exec("ROLLBACK TO policy_step");
        db.exec("RELEASE policy_step");
        return false;
    }
}

bool unlessRefused(const std::function<void()>& insert, std::string& failure) {
    try {
        insert();
        return true;
    } catch (const db::DbError& e) {
        // The low byte of an extended SQLite code is its primary code: a unique violation, 2067,
        // is 8 * 256 + 19 and so counts as a refused row.
        if ((e.code() & 0xff) != SQLITE_CONSTRAINT_CODE) throw;
        failure = e.what();
        return false;
    }
}

std::vector<Text> containerNamesOfPolicy(db::Db& db, const Text& policyGroupName) {
    auto st = db.prepare("select containerName from CONTAINERS WHERE policyGroupName==? order by rowid");
    st.bind(1, policyGroupName);
    std::vector<Text> names;
    while (st.step()) names.push_back(st.getText(0));
    return names;
}

// An unreadable date does not stop the reading: the row is kept with start date 0.
std::vector<FullBackupInfoTO> readFullBackupInfo(db::Db& db) {
    auto st = db.prepare("select * from FULLBACKUPINFO order by rowid");
    std::vector<FullBackupInfoTO> rows;
    while (st.step()) {
        FullBackupInfoTO info;
        info.policyGroupName = st.getText(st.column("policyGroupName"));
        const std::string date = st.getString(st.column("fullbackupstartdate"));
        try {
            std::size_t used = 0;
            info.fullBackupStartDate = date.empty() ? 0 : std::stoll(date, &used);
            // stoll stops quietly at the first character that is no digit, so "12ab" would pass as
            // 12; comparing the used length with the whole text turns it into 0.
            if (used != date.size()) info.fullBackupStartDate = 0;
        } catch (const std::invalid_argument&) {  // not a number
            info.fullBackupStartDate = 0;
        } catch (const std::out_of_range&) {
            info.fullBackupStartDate = 0;
        }
        info.isFullBackup = isTrueText(st.getText(st.column("isfullBackup")));
        rows.push_back(std::move(info));
    }
    return rows;
}

void readInclusionFilter(db::Db& db, std::optional<InclusionFilter>& filter) {
    auto st = db.prepare("select * from INCLUSIONS");
    // The first step comes before the filter is created, so a query that fails at once leaves the
    // caller's value as it was. Afterwards each row overwrites the one before.
    bool more = st.step();
    filter.emplace();
    while (more) {
        (*filter)["extensionName"] = orNull(st.getText(st.column("extensionName")));
        (*filter)["filterType"] = st.getText(st.column("filterType"));
        more = st.step();
    }
}

// Goes through the rows once in rowid order, overwriting as it goes, so among rows of equal
// standing the last one wins.
void readInclusionFilterOfPolicy(db::Db& db, const Text& policyGroupName, std::optional<InclusionFilter>& filter) {
    auto st = db.prepare("select extensionName, filterType, policyGroupName from INCLUSIONS order by rowid");
    filter.emplace();
    const std::string wanted = orEmpty(policyGroupName);
    // Set once a row of the wanted policy has been seen; from then on rows without a policy are
    // skipped. With the rows none, own, none, the second one is the result.
    bool own = false;
    while (st.step()) {
        const Text policy = st.getText(2);
        const bool ofThisPolicy = policy && ascii::equalsIgnoreCase(*policy, wanted);
        // A row of this policy wins over one stored without a policy.
        if (!ofThisPolicy && (own || (policy && !policy->empty()))) continue;
        own = own || ofThisPolicy;
        (*filter)["extensionName"] = orNull(st.getText(0));
        (*filter)["filterType"] = st.getText(1);
    }
}

}  // namespace policy_sql

}  // namespace quillon
