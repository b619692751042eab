#pragma once
// The statements that write and read the policy rows of "BackupDB" and
// "SycnDB", on a connection the caller holds. The data-access operations run
// each on a connection of their own; BackupPolicyWriter runs a whole policy's
// rows in one transaction. Each raises db::DbError on failure.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/Sqlite.h"
#include "model/TransferObjects.h"

namespace quillon {

// The inclusion filter read from an INCLUSIONS table: the keys
// "extensionName" ("null" for a row without one) and "filterType", holding the
// values of the table's last row; empty for an empty table.
using InclusionFilter = std::map<std::string, Text>;

namespace policy_sql {

void insertBackupPolicy(db::Db& db, const BackupPolicyTO& policy);
void insertDefaultFolder(db::Db& db, const Text& folder);
// An excluded folder of no known policy (as earlier versions stored every
// one): it applies to the containers of every policy.
void insertExcludedFolder(db::Db& db, const Text& folder);
// An excluded folder of one policy. The table has no column for the policy:
// its rows are numbered in a range of their own (policyExcludedRange), so
// each policy's exclusions are told apart by their Id.
void insertExcludedFolderOfPolicy(db::Db& db, const Text& folder, const Text& policyGroupName);
// The Ids of a policy's excluded folders lie above `first` and below `end`;
// the range follows from the policy's name (ignoring ASCII case; two names
// of one range, a rare case, share their exclusions) and lies above every Id
// the table gives a row stored without one.
struct ExcludedRange {
    std::int64_t first = 0;
    std::int64_t end = 0;
};
ExcludedRange policyExcludedRange(const Text& policyGroupName);
// The excluded folders that apply to the containers of a policy: its own and
// those stored without a policy, in row order.
std::vector<Text> readExcludedFoldersOfPolicy(db::Db& db, const Text& policyGroupName);
void insertDunmereName(db::Db& db, const DunmereTO& dunmere);
// Stores the password through sealContainerPassword.
void insertContainer(db::Db& db, const ContainerDetailsTo& container);
void insertSchedule(db::Db& db, const ScheduleTO& schedule);
void insertInclusion(db::Db& db, const InclusionTO& inclusion);
void insertNetworkThrottling(db::Db& db, const NWThrottlingTO& throttling);
void insertGateway(db::Db& db, const GatewayTO& gateway);
inline constexpr const char* INSERT_GATEWAY_SQL =
    "insert into GATEWAYLIST(GatewayName,Type,policyGroupName) values(?,?,?);";
void bindGateway(db::Stmt& st, const GatewayTO& gateway);
void insertScript(db::Db& db, const ScriptTo& script);
void insertFullBackupSchedule(db::Db& db, const Text& schedules);
void insertBackupFolder(db::Db& db, const BackupFolderTO& folder);
inline constexpr const char* INSERT_BACKUP_FOLDER_SQL =
    "insert into BKFT(completefolderpath,lastBackup,createdBy,policyGroupName) values(?,?,?,?);";
void bindBackupFolder(db::Stmt& st, const BackupFolderTO& folder);
void insertSyncPolicy(db::Db& db, const SyncPolicyTo& policy);
void insertShare(db::Db& db, const ShareDetailsTo& share);
void insertFullBackupInfo(db::Db& db, const FullBackupInfoTO& info);

// The nine deletes that clear a backup policy before a new one is stored
// (folders added by the policy, createdBy 'IA', go with it; containers,
// default folders and the full-backup schedule stay).
inline constexpr const char* DELETE_GROUP_POLICY_STATEMENTS[] = {"delete from SCHEDULES;",
                                                                 "delete from NETWORKTHROTTLING;",
                                                                 "delete from BACKUP_POLICY;",
                                                                 "delete from BKFT WHERE createdBy='IA';",
                                                                 "delete from INCLUSIONS;",
                                                                 "delete from GATEWAYLIST;",
                                                                 "delete from policyExcludedFolders;",
                                                                 "delete from KDMX;",
                                                                 "delete from SCRIPTS;"};

// Runs `step` inside a savepoint of the caller's transaction. A database
// failure undoes what the step wrote, leaves its text in `failure` and gives
// false; the transaction goes on. A failure that ended the transaction itself
// raises as before.
bool attempt(db::Db& db, const std::function<void()>& step, std::string& failure);
// Runs one insert. A row that a key or constraint refuses is undone alone
// (SQLite undoes just that statement): its text is left in `failure` and the
// result is false. Any other failure raises.
bool unlessRefused(const std::function<void()>& insert, std::string& failure);

// The names of the stored containers of a policy group, in row order.
std::vector<Text> containerNamesOfPolicy(db::Db& db, const Text& policyGroupName);
// The rows of FULLBACKUPINFO, in row order.
std::vector<FullBackupInfoTO> readFullBackupInfo(db::Db& db);

// Reads the inclusion filter of the connection's INCLUSIONS table into
// `filter` (created once the query has run).
void readInclusionFilter(db::Db& db, std::optional<InclusionFilter>& filter);
// The same for one policy: its own row (its name compared ignoring ASCII
// case), else a row stored without a policy's name (by an earlier version);
// empty when there is neither (no filter: the rows of other policies are not
// this one's).
void readInclusionFilterOfPolicy(db::Db& db, const Text& policyGroupName, std::optional<InclusionFilter>& filter);

}  // namespace policy_sql

// The one place where a container password enters and leaves its stored
// form. Until the settings cipher is plugged in (setContainerPasswordSealer)
// a password is not stored at all (an error is logged; the stored form is
// absent), never in clear; whoever builds the callout arguments turns the
// stored form back with unsealContainerPassword.
using ContainerPasswordSealer = std::function<Text(const Text& password)>;
void setContainerPasswordSealer(ContainerPasswordSealer sealer);
Text sealContainerPassword(const Text& password);
// The way back from the stored form; the identity until an unsealer is set.
using ContainerPasswordUnsealer = std::function<Text(const Text& stored)>;
void setContainerPasswordUnsealer(ContainerPasswordUnsealer unsealer);
Text unsealContainerPassword(const Text& stored);

}  // namespace quillon
