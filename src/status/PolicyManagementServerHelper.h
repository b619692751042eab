#pragma once
// The application of the administrator's policies to the local databases and
// the small reports a backup sends the server.
//
// Applying a policy replaces it: the backup policy, the containers and the
// sync policy are each written in one transaction, after the whole document
// has been checked, so a reader on another connection sees the old policy or
// the new one, never a half-written one, and a document with a missing part
// or a malformed interval changes nothing (the failure reaches the caller).
// One mutex serialises the applications. The settings values that a policy
// carries are written only after its rows are committed.
//
// The policy folders of a backup policy are turned into paths of this device
// by one of two rule sets, chosen by the platform layer: the Windows rules
// (drive letters, lower-case paths) when the platform plays Windows, the
// POSIX rules (mount points, case kept) otherwise.
//
// The reports never raise: they log and give "" (container status), "-1"
// (batch report) or nothing (device record).
//
// Static operations only. The data-access objects are made from the settings
// on first use and shared (each serves one operation at a time). A request
// client is never shared: every backupAdapter() or syncAdapter() call gives a
// new one, made from the settings of that moment, for the caller's thread
// alone (the policy checks, the sync run and a restore report at once). Tests
// replace both (setServices).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/BackupAdapter.h"
#include "model/Exceptions.h"
#include "model/Text.h"
#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"
#include "model/elements/PolicyElements.h"
#include "platform/Platform.h"

namespace quillon {

class SyncAdapter;
class BackupPolicyDAO;
class BackupPolicyWriter;
class SyncPolicyDAO;
class BackUpFolderDAO;
class Pinger;

// A policy document that lacks a part its application needs, or carries a
// malformed value. Nothing of the document is stored.
class PolicyFormatException : public BaseException {
  public:
    explicit PolicyFormatException(const std::string& message) : BaseException(Text(message)) {}
};

// The objects of the policy application; an absent member is made from the
// settings. The request clients are made anew for every use: a maker gives
// each call a client of its own.
struct PolicyServices {
    std::function<std::shared_ptr<BackupAdapter>()> makeBackupAdapter;
    std::function<std::shared_ptr<SyncAdapter>()> makeSyncAdapter;
    std::shared_ptr<BackupPolicyDAO> backupPolicyDAO;  // on the backup database
    std::shared_ptr<SyncPolicyDAO> syncPolicyDAO;      // on the sync database
};

// The usable drive roots of the device (see storeSystemRoots).
struct SystemRoots {
    // Windows rules: lower-case drive roots ("c:\"); POSIX rules: mount points.
    std::set<std::string> usable;
    // Every root listed, usable or not (the POSIX rules judge a path by its
    // longest mount point).
    std::vector<platform::FileSystemRoot> all;
};

// One batch report (backupBatchInitiated).
struct BatchReport {
    Text status;
    Text batchId;
    std::int32_t totalCount = 0;
    std::int32_t errorCode = 0;
    std::int64_t totalUploadSize = 0;
    Text totalUploadedCount;
    Text crawlTimeStamp;
    bool isFullBackup = false;
    std::string jobType = "BACKUP";  // "BACKUP" or "SYNC"
    std::int32_t crawlCount = 0;
    // The configured folders as sent; absent: the policy's default folders,
    // each followed by "; " ("null" for an absent entry).
    Text policyConfiguredFolders;
};

class PolicyManagementServerHelper {
  public:
    PolicyManagementServerHelper() = delete;

    // ---- Shared objects --------------------------------------------------------
    // Replaces the shared objects (absent members are made from the settings
    // when first used). Tests; and the launcher, should it build its own.
    static void setServices(PolicyServices services);
    // Forgets the shared objects; the next use makes them anew.
    static void resetServices();
    // A new request client for the calling thread (cloud name and key store
    // from the settings, the transports' default time-outs); keep it only
    // while this thread uses it.
    static std::shared_ptr<BackupAdapter> backupAdapter();
    static std::shared_ptr<SyncAdapter> syncAdapter();
    // The shared data-access objects, made on first use.
    static std::shared_ptr<BackupPolicyDAO> backupPolicyDAO();
    static std::shared_ptr<SyncPolicyDAO> syncPolicyDAO();

    // ---- Backup policy ------------------------------------------------------------
    // Replaces the stored containers by the list, in one transaction. An empty
    // list keeps the stored rows. Raises DatabaseException when the rows could
    // not be written (the previous containers stay).
    static void createContainerDetalis(BackupPolicyDAO& dao, const std::vector<DeviceContainerElement>& containers);
    // Replaces the stored backup policy by the documents' content, in one
    // transaction; an empty list keeps the stored policy. `policy` is refilled
    // for each group and holds the last group's values afterwards. Raises
    // PolicyFormatException (nothing stored) or DatabaseException (the
    // previous policy stays whole). The settings values are written after the
    // commit.
    static void createGroupPolicyAndChildDetails(BackupPolicyDAO& dao, BackupPolicyTO& policy,
                                                 const GroupPolicyElementList& groups);
    // Fetches the device's containers and backup policy with the shared
    // backup adapter and applies them; failures are logged ("error in loading
    // the backup policy elements") and leave the stored policy as it was.
    static void loadBackupPolicyElement(const Text& deviceName);

    // ---- Sync policy -----------------------------------------------------------------
    // Replaces the stored sync policy (policy row, share row, filter) in one
    // transaction, then writes the settings values and saves them (the user
    // settings only when the address settings were saved), then appends the
    // gateway and vault rows to the backup database in one transaction. No
    // element: nothing happens. Raises PolicyFormatException or
    // DatabaseException.
    static void createSyncPolicyAndChildDetails(SyncPolicyDAO& dao, SyncPolicyTo& policy,
                                                const std::optional<SyncPolicyElement>& element);
    // The last stored sync policy; absent when there is none.
    static std::optional<SyncPolicyTo> getCurrentSyncPolicy();
    // Fetches the sync policy with the shared sync adapter and applies it;
    // failures are logged ("error in getting the group policy elements").
    static void loadSyncPolicyElement(const Text& deviceName);

    // ---- Value formats --------------------------------------------------------------
    // A refresh interval in minutes: "H:M" gives 60H+M (parts after the
    // second are ignored), a plain number is minutes, absent or empty is 0.
    // Raises PolicyFormatException when a part is not a decimal integer.
    static std::int32_t convertToMinutes(const Text& interval);

    // ---- Policy folders and exclusions ------------------------------------------------
    // The device's usable roots: kind Usable and readable (and, under the
    // Windows rules, writable). Logged: "List of root folders:" with their
    // number, "error reading root files" with each root left out.
    static SystemRoots storeSystemRoots();
    // When a path of the list is exactly "ALL", replaces the list by one
    // element per usable root (os type: the settings' os name).
    static void checkAllDrivesSelectedForBackup(std::vector<FolderPathElement>& folders, const SystemRoots& roots);
    // Windows rules: a bare drive letter gets ":\" and "D:" gets "\". The
    // POSIX rules leave the path alone.
    static void checkPreconditionsForFolderPath(FolderPathElement& folder);
    // The path a policy folder stands for on this device, or absent (logged
    // "Not Supported Drive.....") when it is not on a usable root.
    static Text resolvePolicyFolder(const Text& folderPath, const SystemRoots& roots);
    // The path an exclusion stands for (placeholder replaced; lower case
    // under the Windows rules); absent for an absent or empty path.
    static Text resolveExcludedFolder(const Text& folderPath);
    // Adds one BKFT row (created by "IA", under the group name) per usable
    // folder; a refused row is logged and the next follows.
    static void addBkPolicyFolderToExistingTable(BackupPolicyWriter& writer,
                                                 const std::vector<BkPolicyFolderPathElement>& folders,
                                                 const Text& policyGroupName);
    // Adds one policyExcludedFolders row per exclusion (no drive check), kept
    // as the group's own: it applies to the containers of that policy only.
    static void addBkPolicyExcludedFoldersToTable(BackupPolicyWriter& writer,
                                                  const std::vector<BkPolicyExcludedFolderListElement>& folders,
                                                  const Text& policyGroupName);

    // ---- Reports --------------------------------------------------------------------------
    // Registers (update false) or updates the job of the current container;
    // the server's answer, "" on failure or when no container of the current
    // container name is stored (nothing is sent then). The job id of a new
    // job is kept as the status holder's current container job id.
    static std::string sendServerBackupStatus(BackupAdapter& adapter, const Text& status, const Text& processId,
                                              const Text& backupSizeOnDiskInMB, std::int32_t currentStep, bool update,
                                              const Text& token, const Text& jobId, const Text& endTime);
    // The container a job is reported under: its name and type.
    struct ReportedContainer {
        std::string name;
        Text type;
        // The job type the run was ordered with ("FULL" or "INCREMENTAL");
        // empty: from the status holder's backup type.
        std::string jobType;
    };
    // The current container as the policy stores it; absent when no
    // container of the current container name is stored.
    static std::optional<ReportedContainer> currentReportedContainer();
    // As above for the named container (a run's own).
    static std::optional<ReportedContainer> currentReportedContainer(const std::string& container);
    // As above, for a job of this container (a job is always reported under
    // the container it was opened for, also when the current one changed).
    static std::string sendServerBackupStatus(BackupAdapter& adapter, const Text& status, const Text& processId,
                                              const Text& backupSizeOnDiskInMB, std::int32_t currentStep, bool update,
                                              const Text& token, const Text& jobId, const Text& endTime,
                                              const ReportedContainer& container);
    // As above, with the server's whole answer: whether it took the report.
    static BackupAdapter::JobReportAnswer reportServerBackupJob(BackupAdapter& adapter, const Text& status,
                                                                const Text& processId, const Text& backupSizeOnDiskInMB,
                                                                std::int32_t currentStep, bool update,
                                                                const Text& token, const Text& jobId,
                                                                const Text& endTime,
                                                                const ReportedContainer& container);
    // Reports the current backup activity with this status when its batch
    // was started, and marks an in-progress activity stopped.
    static void sendCurrentStatisticsToServerBeforeExit(const std::string& status);
    // Stores the fail code in the current activity row when its batch was started.
    static void updateFailCodeToActivityHistory(std::int32_t failCode);
    // The server's record of this device; absent on failure.
    static std::optional<DisplayTo> getsServerBackupDeviceDetails();
    // Sends a batch report (disk space of the usable roots, the configured
    // folders) with the shared backup adapter; the batch id the server
    // answers with, "-1" on failure.
    static Text backupBatchInitiated(const BatchReport& report);
    // "<root>;<total>;<used>|" for every usable root (lower case under the
    // Windows rules).
    static std::string diskSpaceDetails();

    // Gateway and vault choice (see PolicyGatewayChoice.cpp).

    // What the gateway choice reads, writes and pings with. The defaults are
    // made on first use from the settings (cloud name, key-store path, backup
    // and sync database paths); tests set their own.
    struct GatewayChoiceServices {
        std::shared_ptr<BackupPolicyDAO> backupPolicies;
        std::shared_ptr<BackUpFolderDAO> backupFolders;
        std::shared_ptr<SyncPolicyDAO> syncPolicies;
        std::shared_ptr<Pinger> gatewayPinger;    // "/ZantrexBuilder/ping/", 200 when up
        std::optional<std::uint32_t> randomSeed;  // absent: seeded from std::random_device
    };

    // The gateway for a transfer of that type ("FULL", "INCREMENTAL", "ANY",
    // "ALL", ...) under the stored sync policy (sync true) or the first stored
    // backup policy (its rule: "NEAREST" or empty, any case, for the nearest
    // rule, another word for the priority rule; sync always uses the nearest).
    // Absent when no policy is stored or no gateway answers.
    static Text getPrivacyGatewayIP(const Text& type, bool sync);
    // The fastest answering gateway of that type (every stored gateway when the
    // list is absent or empty); a gateway named "localhost" (alone or followed
    // by ":" or "/") is returned at once, unmeasured. Writes each answering
    // gateway's response time to all its rows. Absent when none answers.
    static Text getNearestPrivacyGateway(const Text& type, const std::optional<std::vector<GatewayTO>>& gateways);
    // The first answering gateway in list order (every stored gateway when the
    // list is absent or empty), whatever its type. Absent when none answers.
    static Text getPrioritisedPrivacyGateway(const Text& type, const std::optional<std::vector<GatewayTO>>& gateways);
    // The gateways serving that type (equal ignoring case), else those of type
    // "BOTH", else all; in list order.
    static std::vector<GatewayTO> getPGTypeAndOrder(const Text& type, const std::vector<GatewayTO>& gateways);
    // The gateways' response times, smallest first.
    static std::vector<std::int64_t> sortOutMinimumTime(const std::vector<GatewayTO>& gateways);
    // True for "localhost", "localhost:..." and "localhost/..." (case as given).
    static bool isLocalGateway(const Text& address);

    static void setGatewayChoiceServices(GatewayChoiceServices services);
    // Back to the defaults, made again from the settings on next use.
    static void resetGatewayChoiceServices();

  private:
    static GatewayChoiceServices gatewayChoiceServices();
};

}  // namespace quillon
