// The shared objects, the application of the backup and sync policies and the
// loads that fetch them from the server.
#include "status/PolicyManagementServerHelper.h"

#include <charconv>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

#include "api/BackupAdapter.h"
#include "api/SyncAdapter.h"
#include "db/BackupPolicyDAO.h"
#include "db/SyncPolicyDAO.h"
#include "model/Ascii.h"
#include "model/PropertyHelper.h"
#include "platform/Faults.h"
#include "settings/SettingHelper.h"
#include "status/PolicyInternal.h"

namespace quillon {

using namespace policy_detail;

namespace {

// The white-label key of the agent's heap limit, and its value form ("256m":
// a megabyte count). The launcher reads it at the next start.
constexpr const char* HEAP_LIMIT_KEY = "Max-Heap-Size";

// The services handed out by PolicyManagementServerHelper, with the mutex that guards them. An
// unset member stands for the default: adapters are then built per call, data-access objects on
// first use.
struct Shared {
    std::mutex mutex;
    PolicyServices services;
};

// A function-local static gives every caller the same instance, and its first construction is
// thread-safe by the language rules.
Shared& shared() {
    static Shared s;
    return s;
}

// Serialises every policy application of the process.
std::mutex& applicationMutex() {
    static std::mutex m;
    return m;
}

// An absent cloud name becomes an empty string here, because the adapters are built from plain
// strings.
std::string cloudName() {
    return orEmpty(SettingHelper::getCloudName());
}
std::string keystorePath() {
    return orEmpty(SettingHelper::getKeystorePath());
}

// A decimal integer, with an optional sign; absent for anything else.
std::optional<std::int64_t> decimal(std::string_view text) {
    // std::from_chars accepts a leading minus but not a plus, so the plus is removed first: "+5"
    // gives 5, and a lone "+" is left empty and rejected.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: a number too large for 64 bits sets the error code, while "12x"
    // parses as 12 without an error and is caught only by the end pointer.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Days 1, 3 and 5 become "1,3,5"; an empty day list gives an empty string.
std::string joinDays(const DayArrayElement& days) {
    std::string text;
    for (const auto& day : days.dayArray) {
        if (!text.empty()) text += ",";
        text += std::to_string(day.dayArrays);
    }
    return text;
}

std::string joinContainerNames(const std::vector<Text>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator depends on the index, not on whether the text is still empty, so an empty
        // first name keeps its place: "" and "b" give "|b".
        if (i > 0) text += "|";
        text += orNull(names[i]);
    }
    return text;
}

// Checks the whole document before anything is written.
void validate(const GroupPolicyElement& group) {
    const std::string name = orNull(group.policygroupName);
    // This helper always throws, so the first missing part ends the check and names the group in
    // the message.
    auto missing = [&](const char* part) {
        throw PolicyFormatException("The group policy " + name + " lacks its " + part);
    };
    for (const auto& list : group.schedulesElement) {
        for (const auto& schedule : list.scheduleList) {
            // writeGroupChildren dereferences the day list and the backup type without testing
            // them, so a schedule lacking either must be stopped here.
            if (!schedule.dayArrayElementList) missing("day list of a schedule");
            if (!schedule.backupType) missing("backup type of a schedule");
        }
    }
    // The filter, gateway and vault elements are optional in the document type but are
    // dereferenced later while the transaction is open. An element that is present with an empty
    // list passes.
    if (!group.inclusionFilterElement) missing("filter element");
    if (!group.gatewayElement) missing("gateway element");
    if (!group.dunmereMappingListElements) missing("vault list");
    // The results are dropped; the calls are made for the exception a malformed interval throws.
    // fillBackupPolicy converts the same texts again inside the transaction, where they can then
    // no longer fail for their format.
    PolicyManagementServerHelper::convertToMinutes(group.policyRefreshInterval);
    PolicyManagementServerHelper::convertToMinutes(group.statisticsRefreshInterval);
}

// The same policy object is filled again for each group of a document. A new field must therefore
// be assigned unconditionally here, or a group would inherit the value of the one before it.
void fillBackupPolicy(BackupPolicyTO& p, const GroupPolicyElement& g) {
    p.policyGroupName = g.policygroupName;
    p.maxFileSize = g.maxFileSize;
    p.maxVersions = g.maxVersions;
    p.osType = g.osType;
    p.lastModifiedTime = g.lastModifiedTime;
    p.pftEnabled = g.pftEnabled;
    p.pftSize = g.pftSize;
    p.cpuUtilization = g.cpuUtilization;
    p.crawlLimit = g.crawlLimit;
    p.legalHoldEnabled = g.legalHoldEnabled;
    p.backupSystemFilesEnabled = g.backupSystemFilesEnabled;
    p.chunkSize = g.chunkSize;
    p.vssEnabled = g.vssEnabled;
    p.compressionEnabled = g.compressionEnabled;
    p.networkThrottleSpeed = g.networkThrottleSpeed;
    p.zantrexSelectionAlgorithm = g.zantrexSelectionAlgorithm;
    p.isStatisticsCollectorEnabled = g.isStatisticsEnabled;
    p.policyRefreshInterval = PolicyManagementServerHelper::convertToMinutes(g.policyRefreshInterval);
    p.statisticsRefreshInterval = PolicyManagementServerHelper::convertToMinutes(g.statisticsRefreshInterval);
    p.memoryUtilization = g.memoryUtilisation;
}

// The settings values of one group, written after the commit.
void writeBackupSettings(const GroupPolicyElement& g) {
    // With several groups this function runs once for each in document order, so the setters that
    // are called unconditionally end up with the last group's values.
    SettingHelper::setIsStatisticsEnabled(g.isStatisticsEnabled);
    SettingHelper::setUserMaxStorageLimit(static_cast<std::int64_t>(g.userSizeAllowed));
    SettingHelper::setMaxVersionsToKeep(g.maxVersions);
    SettingHelper::setDCMEnabled(ascii::isTrueText(g.dcmEnabled));
    SettingHelper::setBackupCrawlLimit(g.crawlLimit);
    SettingHelper::setIsVssEnabled(g.vssEnabled);
    // Only a Windows agent has a heap limit to set; the white-label file of
    // another system is left alone.
    if (g.memoryUtilisation != 0 && platform::current().osName().find("Win") != std::string::npos) {
        log()->info("mem util  :: {}", g.memoryUtilisation);
        try {
            PropertyHelper::changeConfigProperty(HEAP_LIMIT_KEY, std::to_string(g.memoryUtilisation) + "m");
        } catch (const std::exception& e) {
            passFaults(e);
            log()->error("Could not save the heap limit: {}", e.what());
        }
    }
    // A group without folders does not call the setter, so an earlier list is not replaced by an
    // empty one.
    if (!g.folderPathElement.empty()) {
        std::vector<std::string> paths;
        for (const auto& item : g.folderPathElement) {
            // These are the paths as the policy gives them, with placeholders and "ALL" still in
            // them; the resolved paths go to the folder table only.
            for (const auto& folder : item.folderPathList) paths.push_back(orNull(folder.folderPath));
        }
        SettingHelper::setBackupPolicyFoldersList(std::move(paths));
    }
}

// The full-backup marker of a group whose policy row was stored.
void updateFullBackupMarker(BackupPolicyWriter& w, const GroupPolicyElement& g) {
    // The table is created first because the next line already reads from it.
    w.createFullBackupInfoTable();
    const auto rows = w.getFullBackupInfo();
    // The pointer refers into the local rows, so it stays valid after the table is cleared. Only
    // the first row is compared.
    const FullBackupInfoTO* stored = rows.empty() ? nullptr : &rows.front();
    const bool enabled = ascii::isTrueText(g.fullBackupEnabled);
    auto insert = [&](bool isFull) {
        FullBackupInfoTO info;
        info.policyGroupName = g.policygroupName;
        info.fullBackupStartDate = g.fullBackupStartDate;
        info.isFullBackup = isFull;
        w.insertFullBackupInfo(info);
    };
    // Full backup counts as requested only with a start date other than 0. Enabled with date 0
    // matches neither branch and leaves the marker as it is.
    if (enabled && g.fullBackupStartDate != 0) {
        if (stored == nullptr) {
            log()->info("full backup info table is null.....");
            insert(true);
        } else if (stored->policyGroupName == g.policygroupName &&
                   stored->fullBackupStartDate == g.fullBackupStartDate) {
            // The same marker: nothing to do.
        } else {
            // A different group or start date replaces the marker: with 100 stored and 200
            // received, the old row is cleared and a new one is inserted with the full flag set.
            // The same date again changes nothing, so a repeated policy load does not set the flag
            // anew.
            w.clearFullBackupInfo();
            insert(true);
        }
    } else if (g.fullBackupEnabled && !enabled && stored != nullptr) {
        log()->info("reverting back changes for policy changes......");
        w.clearFullBackupInfo();
        insert(false);
    }
}

// A row that a key refuses is logged and skipped, as a failed insert of the
// data-access objects is.
void insertOrLog(const char* what, const std::function<void()>& insert) {
    std::string failure;
    if (!BackupPolicyWriter::unlessRefused(insert, failure)) log()->error("{} not stored: {}", what, failure);
}

// A group's children, after the group's own row: folders, exclusions,
// throttling, schedules, filter, gateways and vaults.
void writeGroupChildren(BackupPolicyWriter& w, const GroupPolicyElement& g) {
    const Text& group = g.policygroupName;
    // The table is created only when there are folders to put in it, and before the helper inserts
    // them through the same writer.
    if (!g.folderPathElement.empty()) {
        w.createBackUpFolderTable();
        PolicyManagementServerHelper::addBkPolicyFolderToExistingTable(w, g.folderPathElement, group);
    }
    if (!g.excludedFolderPathElement.empty()) {
        w.createPolicyExcludedFolderTable();
        PolicyManagementServerHelper::addBkPolicyExcludedFoldersToTable(w, g.excludedFolderPathElement, group);
    }
    for (const auto& list : g.networkThrottleElement) {
        for (const auto& t : list.throttlingList) {
            NWThrottlingTO row;
            row.nwName = t.networkThrottlingName;
            row.startTime = t.startTime;
            row.endTime = t.endTime;
            row.maxSpeed = t.maxSpeed;
            row.uploadSpeed = t.uploadSpeed;
            row.downloadSpeed = t.downloadSpeed;
            // Each row is stored on its own, so one refused throttling window does not keep out
            // the others.
            insertOrLog("Throttling", [&] { w.insertNetworkThrottling(row); });
        }
    }
    // The names are looked up once, so all schedules of the group carry the same joined text.
    // loadBackupPolicyElement stores the containers before it applies the groups, so the lookup
    // comes after that step.
    const std::string containerNames = joinContainerNames(w.containerNamesOfPolicy(group));
    for (const auto& list : g.schedulesElement) {
        for (const auto& s : list.scheduleList) {
            log()->info("schedule name : {}", orNull(s.scheduleName));
            ScheduleTO row;
            row.scheduleName = s.scheduleName;
            row.startTime = s.time;
            // The dereferences here and on the next line rely on validate having run for this
            // group. The backup type is stored in upper case whatever its case in the document.
            row.dayArray = joinDays(*s.dayArrayElementList);
            row.backupType = ascii::upper(*s.backupType);
            row.containerName = containerNames;
            row.policyName = group;
            insertOrLog("Schedule", [&] { w.insertSchedule(row); });
        }
    }
    const InclusionFilterElement& filter = *g.inclusionFilterElement;
    log()->info("Filter name : {}", orNull(filter.filterName));
    InclusionTO inclusion;
    inclusion.filterName = filter.filterName;
    inclusion.extensionName = filter.extensions;
    // An absent or empty filter type is stored as "inclusion", so a filter row always has a type.
    inclusion.filterType = filter.filterType && !filter.filterType->empty() ? filter.filterType : Text("inclusion");
    inclusion.policyName = group;
    insertOrLog("Filter", [&] { w.insertInclusion(inclusion); });
    for (const auto& gateway : g.gatewayElement->gatewayList) {
        log()->info("GATEWAY RECEIVED {}", orNull(gateway.name));
        GatewayTO row;
        row.gatewayName = gateway.name;
        row.type = gateway.type;
        row.policyName = group;
        insertOrLog("Gateway", [&] { w.insertGatewayName(row); });
    }
    // Unlike the gateway rows, a vault row is given no policy name, so it cannot be traced back to
    // its group.
    for (const auto& vault : g.dunmereMappingListElements->kdmxList) {
        DunmereTO row;
        row.dunmereName = vault.dunmereName;
        insertOrLog("Vault", [&] { w.insertDunmereName(row); });
    }
}

}  // namespace

// ---- Shared objects ------------------------------------------------------------

void PolicyManagementServerHelper::setServices(PolicyServices services) {
    // The lock covers only the exchange. Objects already handed out stay alive with their holders,
    // and later calls see the new set.
    std::lock_guard lock(shared().mutex);
    shared().services = std::move(services);
}

void PolicyManagementServerHelper::resetServices() {
    // An empty set brings back the defaults: adapters are built from the settings again, and the
    // data-access objects are made anew on the next request.
    setServices(PolicyServices{});
}

// A client's libcurl handles serve one exchange at a time, so the callers
// (policy checks on their timers, a sync run's and a restore's batch reports)
// each get one of their own; the trust material and the verification stores
// behind it are shared by all of them.
std::shared_ptr<BackupAdapter> PolicyManagementServerHelper::backupAdapter() {
    // The factory is copied under the lock and called after it is released. The mutex is not
    // recursive, so a factory that asked this class for another shared object would otherwise
    // block itself.
    std::function<std::shared_ptr<BackupAdapter>()> make;
    {
        std::lock_guard lock(shared().mutex);
        make = shared().services.makeBackupAdapter;
    }
    if (make) return make();
    // The cloud name and keystore path are read on each call, so a new adapter follows the current
    // settings.
    return std::make_shared<BackupAdapter>(cloudName(), keystorePath());
}

std::shared_ptr<SyncAdapter> PolicyManagementServerHelper::syncAdapter() {
    // Same pattern as backupAdapter: copy the factory under the lock, then build outside it.
    std::function<std::shared_ptr<SyncAdapter>()> make;
    {
        std::lock_guard lock(shared().mutex);
        make = shared().services.makeSyncAdapter;
    }
    if (make) return make();
    return std::make_shared<SyncAdapter>(cloudName(), keystorePath());
}

std::shared_ptr<BackupPolicyDAO> PolicyManagementServerHelper::backupPolicyDAO() {
    // Unlike the adapters, this object is created once and shared. Holding the lock while building
    // it makes two simultaneous first callers get the same one.
    std::lock_guard lock(shared().mutex);
    auto& s = shared().services.backupPolicyDAO;
    // The database location is read only at creation, so a later change of it has no effect until
    // the services are set or reset.
    if (!s) s = std::make_shared<BackupPolicyDAOImpl>(orEmpty(SettingHelper::getBackUpDbUrl()));
    return s;
}

std::shared_ptr<SyncPolicyDAO> PolicyManagementServerHelper::syncPolicyDAO() {
    // Created once under the lock, like the backup object, but from the sync database location.
    std::lock_guard lock(shared().mutex);
    auto& s = shared().services.syncPolicyDAO;
    if (!s) s = std::make_shared<SyncPolicyDAOImpl>(orEmpty(SettingHelper::getSyncdburl()));
    return s;
}

// ---- Value formats ---------------------------------------------------------------

std::int32_t PolicyManagementServerHelper::convertToMinutes(const Text& interval) {
    // No interval means 0 minutes. Otherwise a plain number is taken as minutes and
    // "hours:minutes" is added up: "90" and "1:30" both give 90.
    if (!interval || interval->empty()) return 0;
    const std::string& text = *interval;
    // Every piece must be a complete decimal number. The exception carries the whole interval
    // text, not just the piece that failed.
    auto part = [&](std::string_view piece) {
        auto value = decimal(piece);
        if (!value) throw PolicyFormatException("Malformed interval: " + text);
        return *value;
    };
    std::int64_t minutes = 0;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        minutes = part(text);
    } else {
        // A third part is cut off and not parsed: in "1:30:45" the colons are at 1 and 4, the
        // minutes are the two characters from position 2, and the result is 90.
        const std::size_t next = text.find(':', colon + 1);
        std::string_view hours(text.data(), colon);
        std::string_view mins =
            std::string_view(text).substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
        const std::int64_t h = part(hours);
        const std::int64_t m = part(mins);
        // The bound keeps the hours, once multiplied by 60, within 32 bits: 35791394 hours give
        // 2147483640 minutes and pass, one hour more is refused.
        if (h > std::numeric_limits<std::int32_t>::max() / 60 || h < std::numeric_limits<std::int32_t>::min() / 60) {
            throw PolicyFormatException("Malformed interval: " + text);
        }
        minutes = h * 60 + m;
    }
    // The hour check does not cover the added minutes or a plain number. "35791394:8" gives
    // 2147483648, one above the largest 32-bit value, and is refused here, before the narrowing
    // cast.
    if (minutes > std::numeric_limits<std::int32_t>::max() || minutes < std::numeric_limits<std::int32_t>::min()) {
        throw PolicyFormatException("Malformed interval: " + text);
    }
    return static_cast<std::int32_t>(minutes);
}

// ---- Backup policy ---------------------------------------------------------------

void PolicyManagementServerHelper::createContainerDetalis(BackupPolicyDAO& dao,
                                                          const std::vector<DeviceContainerElement>& containers) {
    // An empty list is not an order to delete: the stored containers stay.
    if (containers.empty()) {
        log()->info("Device element list empty");
        return;
    }
    // The mutex is not recursive, so this method must not be called from within another policy
    // application.
    std::lock_guard lock(applicationMutex());
    bool committed = dao.writeInTransaction([&](BackupPolicyWriter& w) {
        // The old rows are deleted and the new ones inserted in one transaction, so readers of the
        // committed data do not see an emptied table.
        w.deleteContainerDetails();
        for (const auto& item : containers) {
            ContainerDetailsTo row;
            row.policyname = item.backupPolicyName;
            row.containerLocation = item.containerLocation;
            row.containerName = item.containerName;
            row.containerType = item.containerType;
            row.groupName = item.groupName;
            row.containerPassword = item.password;
            row.containerPort = item.port;
            row.containerUserName = item.username;
            std::string failure;
            bool stored = BackupPolicyWriter::unlessRefused([&] { w.insertContainerDetails(row); }, failure);
            log()->info("Storing container details to database {}", stored);
            // A refused container is logged and left out; the transaction goes on with the others.
            if (!stored) log()->error("Error while inserting backup container  details {}", failure);
        }
    });
    if (!committed) throw DatabaseException(Text("The containers could not be stored; the previous ones stay"));
}

void PolicyManagementServerHelper::createGroupPolicyAndChildDetails(BackupPolicyDAO& dao, BackupPolicyTO& policy,
                                                                    const GroupPolicyElementList& groups) {
    const auto& list = groups.groupPolicyElement;
    // A document without groups leaves the stored policy and the settings as they are.
    if (list.empty()) return;
    // All groups are checked before the lock is taken and the first row is written, so one
    // malformed group rejects the whole document.
    for (const auto& group : list) validate(group);

    std::lock_guard lock(applicationMutex());
    std::vector<const GroupPolicyElement*> applied;  // whose settings values are written after the commit
    bool committed = dao.replaceBackupPolicy([&](BackupPolicyWriter& w) {
        // The list lives outside the transaction body, so it is emptied at the start; if the body
        // runs again, no group is listed twice. Its pointers refer into the caller's document,
        // which outlives this call.
        applied.clear();
        std::set<std::string> stored;
        for (const auto& group : list) {
            const std::string name = orNull(group.policygroupName);
            // A repeated name is skipped only once a group of that name has its row and its
            // marker. If the first attempt failed, a later group with the same name is tried in
            // full.
            if (stored.contains(name)) continue;
            fillBackupPolicy(policy, group);
            // The group is noted before its insert is attempted, so its settings values are
            // written after the commit even if its row was not stored.
            applied.push_back(&group);

            std::string failure;
            bool inserted = w.attempt([&] { w.insertBackupPolicyDetails(policy); }, failure);
            log()->info("Result for inserting backup policy details into table:{}", inserted);
            if (inserted) {
                // The marker is updated only for a group whose policy row went in, and the name
                // counts as stored only when both steps succeed.
                if (w.attempt([&] { updateFullBackupMarker(w, group); }, failure)) {
                    stored.insert(name);
                } else {
                    log()->error("Result for inserting backup policy details into table:false {}", failure);
                }
            } else {
                log()->error("Result for inserting backup policy details into table:false {}", failure);
            }
            // The children are written whether or not the group's own row was stored.
            writeGroupChildren(w, group);
        }
    });
    if (!committed) {
        throw DatabaseException(Text("The backup policy could not be stored; the previous policy stays"));
    }
    // The settings lie outside the transaction and would not be rolled back with it, so they are
    // changed only once the commit has succeeded.
    for (const GroupPolicyElement* group : applied) writeBackupSettings(*group);
}

void PolicyManagementServerHelper::loadBackupPolicyElement(const Text& deviceName) {
    try {
        // An absent address is passed to the adapter as an empty string; the token and the
        // identifiers may stay absent.
        const std::string host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
        const Text token = SettingHelper::readTokenFromFile();
        const Text uuid = SettingHelper::getDeviceUUId();
        const Text user = SettingHelper::getUserName();
        auto adapter = backupAdapter();
        // Both documents are fetched before anything is stored.
        std::optional<ContainerListElement> containers = adapter->getContainerDetails(host, uuid, user);
        GroupPolicyElementList groups = adapter->getGroupPolicyElement(host, deviceName, token, uuid, user,
                                                                       SettingHelper::getIsEnableBackupPolicy());
        auto dao = backupPolicyDAO();
        // Containers go first because the schedules look up container names. This is a transaction
        // of its own: if the groups then fail, the new containers stay. An absent container
        // document leaves the stored ones untouched.
        if (containers) createContainerDetalis(*dao, containers->deviceContainerElement);
        BackupPolicyTO policy;
        createGroupPolicyAndChildDetails(*dao, policy, groups);
    } catch (const std::exception& e) {
        // What passFaults does not throw on ends here as a log entry, so the caller gets no result
        // that tells a failed load from a good one.
        passFaults(e);
        log()->error("error in loading the backup policy elements {}", e.what());
    }
}

// ---- Sync policy -------------------------------------------------------------------

void PolicyManagementServerHelper::createSyncPolicyAndChildDetails(SyncPolicyDAO& dao, SyncPolicyTo& policy,
                                                                   const std::optional<SyncPolicyElement>& element) {
    // An absent element means there is nothing to apply: neither the database nor the settings are
    // touched.
    if (!element) return;
    const SyncPolicyElement& e = *element;
    const std::string name = orNull(e.policygroupName);
    // The three elements are dereferenced further down, the gateways and vaults only after the
    // first commit, so their absence has to be found before anything is written.
    if (!e.inclusionFilterElement) throw PolicyFormatException("The sync policy " + name + " lacks its filter element");
    if (!e.gatewayElement) throw PolicyFormatException("The sync policy " + name + " lacks its gateway element");
    if (!e.dunmereMappingListElements) throw PolicyFormatException("The sync policy " + name + " lacks its vault list");
    // Converted ahead of the lock and the field copies, so a malformed interval leaves the
    // caller's policy object unchanged.
    const std::int32_t refresh = convertToMinutes(e.policyRefreshInterval);

    // Held to the end of the method. The settings class lock and, through backupPolicyDAO, the
    // shared-object mutex are taken while it is held, so code that holds either of those must not
    // start a policy application.
    std::lock_guard lock(applicationMutex());
    policy.policyGroupName = e.policygroupName;
    policy.maxFileSize = e.maxFileSize;
    policy.maxVersions = e.maxVersions;
    policy.lastModifiedTime = e.lastModifiedTime;
    policy.pftEnabled = e.pftEnabled;
    policy.pftSize = e.pftSize;
    policy.cpuUtilization = e.cpuUtilization;
    policy.chunkSize = e.chunkSize;
    policy.compressionEnabled = e.compressionEnabled;
    policy.automaticSync = e.automaticSync;
    policy.syncInterval = e.syncInterval;
    policy.networkThrottleSpeed = e.networkThrottleSpeed;
    policy.memoryUtilization = e.memoryUtilisation;
    policy.policyRefreshInterval = refresh;

    bool committed = dao.replaceSyncPolicy([&](SyncPolicyWriter& w) {
        std::string failure;
        // A failed policy row is logged, and the share details and the filter are still attempted
        // in the same transaction.
        bool inserted = w.attempt([&] { w.insertSyncPolicyDetails(policy); }, failure);
        log()->info("Result for inserting sync policy details into table:{}", inserted);
        if (!inserted) log()->error("Exception while inserting sync policy details {}", failure);

        ShareDetailsTo share;
        share.isComplexPassword = e.isComplexPassword;
        share.policyName = e.policygroupName;
        share.expiryPeriod = e.expiryPeriod;
        share.isHighSecure = e.isHighSecure;
        share.shareEnabled = e.shareEnabled;
        if (!SyncPolicyWriter::unlessRefused([&] { w.insertShareDetails(share); }, failure)) {
            log()->error("Share details not stored: {}", failure);
        }

        const InclusionFilterElement& filter = *e.inclusionFilterElement;
        log()->info("Filter name : {}", orNull(filter.filterName));
        InclusionTO inclusion;
        inclusion.filterName = filter.filterName;
        inclusion.extensionName = filter.extensions;
        inclusion.filterType = filter.filterType && !filter.filterType->empty() ? filter.filterType : Text("inclusion");
        inclusion.policyName = e.policygroupName;
        if (!SyncPolicyWriter::unlessRefused([&] { w.insertInclusions(inclusion); }, failure)) {
            log()->error("Filter not stored: {}", failure);
        }
    });
    if (!committed) {
        throw DatabaseException(Text("The sync policy could not be stored; the previous policy stays"));
    }

    // Written only after the sync policy is committed. The storage limit, version count and DCM
    // setters are the same ones a backup policy uses, so whichever policy is applied last sets
    // them.
    SettingHelper::setUserMaxStorageLimit(static_cast<std::int64_t>(e.userSizeAllowed));
    SettingHelper::setMaxVersionsToKeep(e.maxVersions);
    SettingHelper::setDCMEnabled(ascii::isTrueText(e.dcmEnabled));
    SettingHelper::setPolicySyncInterval(e.syncInterval);
    SettingHelper::setTempEnableQuillon(ascii::isTrueText(e.automaticSync));
    {
        // The class lock spans both saves, so other code that takes it cannot come in between
        // them. The common details are saved only if the address settings were.
        std::lock_guard settingsLock(SettingHelper::classLock());
        if (SettingHelper::applyChangesForIpSettings()) {
            SettingHelper::applychangesForCommonDetails();
        } else {
            log()->error("The address settings could not be saved: the user settings are not saved either");
        }
    }

    // Gateway and vault rows are only emptied by a backup policy application:
    // until then each sync application adds its rows again.
    bool appended = backupPolicyDAO()->writeInTransaction([&](BackupPolicyWriter& w) {
        // These rows go through the backup policy's data-access object, in a second transaction
        // apart from the one above.
        for (const auto& gateway : e.gatewayElement->gatewayList) {
            log()->info("GATEWAY RECEIVED {}", orNull(gateway.name));
            GatewayTO row;
            row.gatewayName = gateway.name;
            row.type = gateway.type;
            row.policyName = e.policygroupName;
            insertOrLog("Gateway", [&] { w.insertGatewayName(row); });
        }
        for (const auto& vault : e.dunmereMappingListElements->kdmxList) {
            DunmereTO row;
            row.dunmereName = vault.dunmereName;
            insertOrLog("Vault", [&] { w.insertDunmereName(row); });
        }
    });
    // By now the sync policy is committed and the settings are written; this exception reports the
    // missing gateways and vaults but undoes neither.
    if (!appended) throw DatabaseException(Text("The gateways and vaults of the sync policy could not be stored"));
}

std::optional<SyncPolicyTo> PolicyManagementServerHelper::getCurrentSyncPolicy() {
    return syncPolicyDAO()->getSyncPolicyDetails();
}

void PolicyManagementServerHelper::loadSyncPolicyElement(const Text& deviceName) {
    try {
        const std::string host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
        // The element is fetched completely before any data-access object is asked for, so a
        // failed request leaves the stored policy in place.
        std::optional<SyncPolicyElement> element =
            syncAdapter()->getSyncPolicyElement(host, std::nullopt, deviceName, SettingHelper::readTokenFromFile(),
                                                SettingHelper::getDeviceUUId(), SettingHelper::getUserName());
        SyncPolicyTo policy;
        createSyncPolicyAndChildDetails(*syncPolicyDAO(), policy, element);
    } catch (const std::exception& e) {
        // As in loadBackupPolicyElement, an exception that passFaults lets through is logged and
        // not reported to the caller.
        passFaults(e);
        log()->error("error in getting the group policy elements {}", e.what());
    }
}

}  // namespace quillon
