// quillon-e2e: runs one engine run of the agent in this process against any
// server that speaks the protocol (the test cloud, or a real installation),
// with a home folder of its own, and prints the run's outcome as
// "key=value" lines.
//
//   quillon-e2e --kind backup --cloud HOST:PORT --gateway HOST:PORT
//               --ca CA.pem --home DIR --folder PATH [--folder PATH ...]
//   quillon-e2e --kind sync --cloud HOST:PORT --gateway HOST:PORT
//               --ca CA.pem --home DIR --folder SYNC-FOLDER
//               [--token T] [--cloud-name NAME] [--user NAME]
//               [--device-uuid UUID] [--device-name NAME]
//               [--pft MiB] [--chunk MiB] [--compress] [--batch-limit N]
//               [--batch-window MS] (backup and sync: files an upload batch
//               holds at most, and how long it waits for more; default the
//               shipped 50 files and 5 s)
//               [--throttle S] (the policy's network throttle speed: S x 128 KiB/s;
//               0, the default, is a policy without a throttle; backup and sync)
//               [--media-folder TYPE=PATH ...] (sync: a media folder, TYPE
//               Picture, Music or Video, offered by the run's media step)
//               [--download-group N] (sync: entries per close-out group of
//               the download worker; default the shipped 250)
//               [--as-agent] (backup and sync: the agent's reaction to the
//               run's end follows it, as the agent's scheduler takes it)
//               [--kill-at CHECKPOINT[:k]] [--exit-report]
//   quillon-e2e --kind restore --cloud HOST:PORT --gateway HOST:PORT
//               --ca CA.pem --home DIR (--paths P[,P...] | --device)
//               [--destination DIR] [--version N] [--container NAME]
//               (a restore as a local client asks the agent for it: each
//               path a file, or a folder when it ends in "/"; --version
//               restores that version of each file; --device the whole device)
//               [--swap-at CHECKPOINT[:k] --swap FOLDER=TARGET]
//   quillon-e2e --kind backup-superseded [--multipart] ... (the earlier
//               backup run with its per-file uploader, or with --multipart
//               its multipart uploader through the gateway)
//
// The sync kind runs one whole sync run of the desktop agent with its real
// download, upload and media workers; SYNC-FOLDER is the synced folder (its
// parent the device folder). The device is known to the server by its token.
//
// Both kinds write the agent's logs into DIR/logs (printed as "logs=").
//
// --kill-at arms a named checkpoint: the k-th time the run passes it the
// process kills itself (SIGKILL). The home folder keeps the databases and
// settings between runs, so a second run in the same home resumes.
// --exit-report: at the armed point the backup run first does what the
// agent's exit does with a backup under way (at logout, on SIGTERM): the
// fail code 911 on the open batch's row and the batch's FAILED report; then
// the process kills itself as before.
// --swap-at arms one instead to act as another user of a shared folder
// would, at that very point: FOLDER is moved aside (to FOLDER.moved) and a
// link to TARGET takes its place; the run goes on.
//
// --as-agent: after a backup or sync run that did not succeed, the agent's
// scheduler inspects it as it does every run it started: a device reported
// blocked or a login expired resets the device (the sync folder emptied on a
// block, the databases, settings and token removed) and ends the process
// with 20001.
//
// Exit status: 0 when the run ended (whatever its outcome), 2 for a usage
// error, 33 (20001 & 255) when --as-agent reset the device. A run kind is one
// entry of the table at the end plus its function.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/AgentResetHooks.h"
#include "agent/CommandRestore.h"
#include "agent/QuillonScheduler.h"
#include "agent/QuillonThreadHelper.h"
#include "api/BaseAdapter.h"
#include "backup/BackupCrawler.h"
#include "backup/NewBackUpJob.h"
#include "backup/superseded/BackUpJob.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/BackupStatisticsDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/MediaDAO.h"
#include "db/SyncPolicyDAO.h"
#include "model/BackupLiterals.h"
#include "model/Checkpoints.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/AgentServices.h"
#include "status/DeviceReset.h"
#include "status/PolicyManagementServerHelper.h"
#include "status/UIHelper.h"
#include "sync/MultiThreadSyncUploadJob.h"
#include "sync/SyncDownloadJob.h"
#include "sync/SyncJob.h"

namespace quillon::e2e {

struct Options {
    std::string kind, cloud, gateway, ca, home, token = "tok-e2e", cloudName = "acme", user = "e2e.user",
                                                deviceUUID = "e2e-device", deviceName = "e2e-pc", killAt;
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> mediaFolders;  // type, path
    int pft = 0, chunk = 4, batchLimit = 0, batchWindowMs = 0, throttle = 0, downloadGroup = 0;
    bool compress = false;
    bool multipart = false;
    bool exitReport = false;
    bool asAgent = false;
    // The restore kind.
    std::string paths, destination, version, container = "e2e";
    bool device = false;
    std::string swapAt, swap;
};

// The folder and link target of --swap, for the checkpoint's action.
std::string swapFolder, swapTarget;

void swapFolderForLink(std::string_view) {
    std::error_code ec;
    std::filesystem::rename(swapFolder, swapFolder + ".moved", ec);
    if (ec) std::cerr << "cannot move " << swapFolder << " aside: " << ec.message() << "\n";
    std::filesystem::create_symlink(swapTarget, swapFolder, ec);
    if (ec) std::cerr << "cannot link " << swapFolder << ": " << ec.message() << "\n";
}

void usage(std::ostream& out = std::cerr) {
    out << "usage: quillon-e2e --kind KIND --cloud HOST:PORT --gateway HOST:PORT --ca FILE --home DIR "
           "--folder PATH... [--token T] [--cloud-name N] [--user U] [--device-uuid U] [--device-name N] "
           "[--pft MiB] [--chunk MiB] [--compress] [--multipart] [--batch-limit N] [--batch-window MS] [--throttle S] "
           "[--media-folder TYPE=PATH] [--download-group N] [--as-agent] [--kill-at NAME[:k]] [--exit-report] "
           "[--paths P[,P...]] [--device] [--destination DIR] [--version N] [--container NAME] "
           "[--swap-at NAME[:k] --swap FOLDER=TARGET]\n"
           "       quillon-e2e --help | --version   this text, or the build's version\n";
}

// The agent's settings, databases and logs in the home folder.
DatabaseFiles prepareHome(const Options& o) {
    namespace fs = std::filesystem;
    fs::create_directories(o.home);
    logging::configureFiles(fs::path(o.home) / "logs");
    ::setenv("HOME", o.home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (fs::path(o.home) / ".local" / "share").c_str(), 1);
    const DatabaseFiles files = DatabaseFiles::inFolder(fs::path(o.home) / "databases");
    ensurePrivateFolder(files.baseDb);
    SettingHelper::setUserName(Text(o.user));
    SettingHelper::setDeviceUUId(Text(o.deviceUUID));
    SettingHelper::setDeviceName(Text(o.deviceName));
    SettingHelper::setCloudName(Text(o.cloudName));
    SettingHelper::setOsName(Text("Linux"));
    SettingHelper::setKeystorePath(Text(o.ca));
    SettingHelper::setTokenFileUrl(Text((fs::path(o.home) / "token.cvs").string()));
    SettingHelper::createTokenFile(o.token);
    SettingHelper::setCurrentCloudIpAddress(Text(o.cloud));
    SettingHelper::setIsExternalStorageSelected(Text("true"));
    SettingHelper::setBaseDBUrl(Text(files.baseDb.string()));
    SettingHelper::setBackUpDbUrl(Text(files.backUpDb.string()));
    SettingHelper::setActivityDBUrl(Text(files.activityDb.string()));
    SettingHelper::setBackUpCrawlDbUrl(Text(files.backUpCrawlDb.string()));
    // The agent's own part folder ("Upload/Chunk" of its folder), for files
    // whose own folder cannot take their parts.
    SettingHelper::setBaseChunkFolderUrl(Text((fs::path(o.home) / "Upload" / "Chunk").string()));
    initiateAndCreateDatabases(files);
    // As every program of the agent: its services before any run.
    installAgentServices();
    return files;
}

// The agent's exit with a backup under way (as the tray's exit does it),
// then the end of the process.
void exitWithReport(std::string_view) {
    BackupActivityHistoryDAOImpl dao(orEmpty(SettingHelper::getActivityDBUrl()));
    auto row = dao.getCurrentStatusFromBackupActivityHistoryTable();
    if (row && orEmpty(row->batchStatus) == "STARTED") {
        row->failCode = BackupLiterals::USER_EXIT_WHILE_BKUP_CODE;
        dao.updateFailCodeToBackupActivityHistoryTable(*row);
    }
    PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
    ::kill(::getpid(), SIGKILL);
}

// One backup run: the policy and the folders of the options, the gateway
// given, no callout scripts and no snapshot service.
// --as-agent: the agent's scheduler inspects a run that did not succeed as
// it does every run it started (a block or an expired login resets the
// device and ends the process).
void reactAsAgent(const Options& o, const std::shared_ptr<BaseJob>& job) {
    if (!o.asAgent || job->jobSucceded) return;
    // The agent's reset with its scheduler's stops; it ends the process.
    auto hooks = std::make_shared<AgentResetHooks>();
    QuillonScheduler::registerResetHooks(*hooks);
    UIHelper::setDeviceReset(std::make_shared<DeviceReset>(hooks, nullptr));
    QuillonThreadHelper::inspectError(job);
    QuillonThreadHelper::shutdown(std::chrono::seconds(30));
}

int runBackup(const Options& o) {
    const DatabaseFiles files = prepareHome(o);
    {
        BackupCrawler crawler(files);
        crawler.createTables();
        alterTables(files);
        BackupPolicyTO policy;
        policy.policyGroupName = "Default";
        policy.pftSize = o.pft;
        policy.chunkSize = o.chunk;
        policy.compressionEnabled = o.compress;
        policy.maxVersions = 3;
        policy.networkThrottleSpeed = o.throttle;
        db::Db::open(files.backUpDb, db::OpenMode::CreateIfMissing, std::chrono::milliseconds(5000))
            .exec("delete from BACKUP_POLICY");
        crawler.policyDao.insertBackupPolicyDetailsToTable(policy);
        // One container ("e2e", a folder container) reported as the run's job.
        crawler.policyDao.writeInTransaction([&](BackupPolicyWriter& w) {
            w.deleteContainerDetails();
            ContainerDetailsTo c;
            c.containerName = "e2e";
            c.containerType = "FS";
            c.containerLocation = o.folders.empty() ? std::string() : o.folders.front();
            c.policyname = "Default";
            w.insertContainerDetails(c);
        });
        crawler.folderDao.clearTable();
        for (const auto& f : o.folders) {
            BackupFolderTO folder;
            folder.folderPath = std::filesystem::absolute(f).lexically_normal().string();
            folder.policyName = "";
            crawler.folderDao.insertAParentFolder(folder);
        }
    }
    NotificationHelper::setCurrentPolicyName("");
    NotificationHelper::setCurrentContainerName("e2e");

    class DriverJob final : public WindowsBackupJob {
      public:
        using WindowsBackupJob::WindowsBackupJob;
        ~DriverJob() override { stopAndJoin(); }
        bool serviceAnswers() override { return false; }
        CalloutResult runScripts(const std::string&, bool) override { return CalloutResult::Ran; }
        void updateSystrayImageAccordingToStage(const std::string&) override {}
        void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
            std::cout << "notice=" << title << " / " << message << "\n";
        }
    };
    auto run = std::make_shared<DriverJob>(true, files);
    DriverJob& job = *run;
    const std::string gateway = o.gateway;
    job.uploadHooks.chooseGateway = [gateway](const Text&) { return Text(gateway); };
    if (o.batchWindowMs > 0) job.uploadHooks.batchWindow = std::chrono::milliseconds(o.batchWindowMs);
    if (o.batchLimit > 0) job.uploadHooks.batchLimit = static_cast<std::size_t>(o.batchLimit);
    job.run();
    reactAsAgent(o, run);

    std::cout << "kind=backup\n";
    std::cout << "logs=" << (std::filesystem::path(o.home) / "logs").string() << "\n";
    std::cout << "outcome=" << job.outcome << "\n";
    std::cout << "failure=" << job.failure << "\n";
    std::cout << "restart=" << (job.restart ? "true" : "false") << "\n";
    std::cout << "firstId=" << job.firstIdToProcess << "\n";
    std::cout << "jobSucceded=" << (job.jobSucceded ? "true" : "false") << "\n";
    std::cout << "jobStatusCode=" << job.jobStatusCode << "\n";
    std::cout << "deviceBlocked=" << (job.deviceBlocked ? "true" : "false") << "\n";
    std::cout << "sessionExpired=" << (job.sessionExpired ? "true" : "false") << "\n";
    if (const auto row =
            BackupActivityHistoryDAOImpl(files.activityDb).getCurrentStatusFromBackupActivityHistoryTable()) {
        std::cout << "row.status=" << orEmpty(row->backupActivityStatus) << "\n";
        std::cout << "row.batchStatus=" << orEmpty(row->batchStatus) << "\n";
        std::cout << "row.failCode=" << row->failCode << "\n";
        std::cout << "row.uploadCount=" << orEmpty(row->backupUploadCount) << "\n";
        std::cout << "row.restartID=" << row->restartID << "\n";
    }
    return 0;
}

// One sync run: the sync folder of the options, the gateway given, the
// agent's workers; the tray's balloons are printed.
int runSync(const Options& o) {
    namespace fs = std::filesystem;
    if (o.folders.size() != 1) {
        std::cerr << "the sync kind takes exactly one --folder (the sync folder)\n";
        return 2;
    }
    const DatabaseFiles files = prepareHome(o);
    alterTables(files);
    const fs::path folder = fs::absolute(o.folders.front()).lexically_normal();
    SettingHelper::setCorvanaSyncFolder(Text(folder.string()));
    SettingHelper::setSyncDbUrl(Text(files.syncDb.string()));
    SettingHelper::setFolderDBUrl(Text(files.folderDb.string()));
    SettingHelper::setSyncedFilesDBUrl(Text(files.syncedFilesDb.string()));
    SettingHelper::setImageTableHistoryDBUrl(Text(files.imageTableHistoryDb.string()));
    SettingHelper::setDownloadTableDBUrl(Text(files.downloadTableDb.string()));
    SettingHelper::setUploadTableDBUrl(Text(files.uploadTableDb.string()));
    SettingHelper::setDodTableDBUrl(Text(files.dodTableDb.string()));
    SettingHelper::setMediaDbUrl(Text(files.mediaDb.string()));
    {
        // The media folders of this run, each type switched on; without any,
        // the media step finds nothing to offer.
        MediaFolderDAOImpl media(files.mediaDb);
        media.createMediaTable();
        media.clearTable();
        SettingHelper::setTempEnablePicturesMediaSync(false);
        SettingHelper::setTempEnableMusicMediaSync(false);
        SettingHelper::setTempEnableVideosMediaSync(false);
        for (const auto& [type, path] : o.mediaFolders) {
            MediaFolderTO f;
            f.folderPath = fs::absolute(path).lexically_normal().string();
            f.mediaType = type;
            if (!media.insertAParentFolder(f)) {
                std::cerr << "the media folder " << path << " could not be recorded\n";
                return 2;
            }
            if (type == "Picture") SettingHelper::setTempEnablePicturesMediaSync(true);
            if (type == "Music") SettingHelper::setTempEnableMusicMediaSync(true);
            if (type == "Video") SettingHelper::setTempEnableVideosMediaSync(true);
        }
    }
    {
        // The policy the server would have sent: files up to 1 GiB, parts of
        // 4 MiB, no compression.
        SyncPolicyDAOImpl policies(files.syncDb);
        policies.deleteSyncPolicyAndChildDetails();
        SyncPolicyTo policy;
        policy.policyGroupName = "Default";
        policy.maxVersions = 3;
        policy.chunkSize = 4;
        policy.maxFileSize = 1024;  // MiB
        policy.networkThrottleSpeed = o.throttle;
        policies.insertSyncPolicyDetailsToTable(policy);
    }

    SyncRunServices services;
    const std::string gateway = o.gateway;
    services.currentSyncPolicy = [throttle = o.throttle] {
        SyncPolicyTo policy;
        policy.networkThrottleSpeed = throttle;
        return std::optional<SyncPolicyTo>(policy);
    };
    services.gatewayList = [](const Text&) { return std::optional<std::vector<GatewayTO>>(std::vector<GatewayTO>{}); };
    services.nearestGateway = [gateway](const Text&, const std::optional<std::vector<GatewayTO>>&) {
        return Text(gateway);
    };
    services.prioritisedGateway = services.nearestGateway;
    // The cloud's address is given: no look-up service is asked.
    services.refreshCloudAddresses = [] { return false; };

    class DriverSyncJob final : public WindowsSyncJob {
      public:
        using WindowsSyncJob::WindowsSyncJob;
        ~DriverSyncJob() override { stopAndJoin(); }
        void updateSystrayImageAccordingToStage(const std::string&) override {}
        void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
            std::cout << "notice=" << title << " / " << message << "\n";
        }
        void refreshExplorer() override {}
    };
    SyncWorkerFactory workers = defaultSyncWorkers();
    if (o.downloadGroup > 0) {
        const auto entries = static_cast<std::size_t>(o.downloadGroup);
        workers.download = [make = workers.download, entries](const SyncTransferArgs& a) {
            SyncWorker worker = make(a);
            if (auto* download = dynamic_cast<SyncDownloadJob*>(worker.job.get())) download->setGroupEntries(entries);
            return worker;
        };
    }
    if (o.batchLimit > 0 || o.batchWindowMs > 0) {
        const auto limit = static_cast<std::size_t>(o.batchLimit);
        const std::chrono::milliseconds window(o.batchWindowMs);
        workers.upload = [make = workers.upload, limit, window](const SyncTransferArgs& a) {
            SyncWorker worker = make(a);
            if (auto* upload = dynamic_cast<MultiThreadSyncUploadJob*>(worker.job.get()))
                upload->setEngineTweak([limit, window](UploadOwnerConfig& c) {
                    if (limit > 0) c.batchLimit = limit;
                    if (window.count() > 0) c.batchWindow = window;
                });
            return worker;
        };
    }
    auto job = std::make_shared<DriverSyncJob>(SyncJobPaths::fromSettings(), std::move(services), std::move(workers));
    job->run();
    reactAsAgent(o, job);

    const auto [main, minor] = NotificationHelper::getStatusPair();
    std::cout << "kind=sync\n";
    std::cout << "logs=" << (fs::path(o.home) / "logs").string() << "\n";
    std::cout << "jobSucceded=" << (job->jobSucceded ? "true" : "false") << "\n";
    std::cout << "deviceBlocked=" << (job->deviceBlocked ? "true" : "false") << "\n";
    std::cout << "sessionExpired=" << (job->sessionExpired ? "true" : "false") << "\n";
    std::cout << "status=" << main << "/" << minor << "\n";
    std::cout << "errorOccuredDuringSync=" << (SettingHelper::isErrorOccuredDuringSync() ? "true" : "false") << "\n";
    std::cout << "cloudSpaceExceeded=" << (NotificationHelper::cloudSpaceExceeded ? "true" : "false") << "\n";
    if (const auto row = ActivityHistoryImpl(files.activityDb).getCurrentStatusFromActivityHistoryTable()) {
        std::cout << "row.status=" << orEmpty(row->activityName) << "\n";
        std::cout << "row.uploadCount=" << orEmpty(row->uploadCount) << "\n";
        std::cout << "row.downloadCount=" << orEmpty(row->downloadCount) << "\n";
    }
    return 0;
}

// One run of the earlier backup path: the folders of the options, the
// per-file uploader straight to the cloud, or (--multipart) the multipart
// uploader through the gateway given.
int runBackupSuperseded(const Options& o) {
    const DatabaseFiles files = prepareHome(o);
    alterTables(files);
    {
        BackUpFolderDAOImpl folders(files.backUpDb);
        folders.createBackUpTable();
        folders.clearTable();
        for (const auto& f : o.folders) {
            BackupFolderTO folder;
            folder.folderPath = std::filesystem::absolute(f).lexically_normal().string();
            folder.policyName = "";
            folders.insertAParentFolder(folder);
        }
        BackupPolicyDAOImpl policies(files.backUpDb);
        db::Db::open(files.backUpDb, db::OpenMode::CreateIfMissing, std::chrono::milliseconds(5000))
            .exec("delete from BACKUP_POLICY");
        BackupPolicyTO policy;
        policy.policyGroupName = "Default";
        policy.pftEnabled = o.pft > 0 ? "true" : "false";
        policy.pftSize = o.pft;
        policy.chunkSize = o.chunk;
        policy.cpuUtilization = 101;  // the machine check never stops the run
        policy.maxFileSize = -1;      // no size limit
        policy.maxVersions = 3;
        policy.networkThrottleSpeed = o.throttle;
        policies.insertBackupPolicyDetailsToTable(policy);
        // Under the policy every extension is included.
        policies.createInclusionsTable();
        InclusionTO all;
        all.filterName = "all";
        all.extensionName = "ALL";
        all.filterType = "inclusion";
        folders.insertInclusions(all);
    }
    // The gateway path runs under the policy; the per-file path goes straight to the cloud.
    SettingHelper::setIsEnableBackupPolicy(Text(o.multipart ? "true" : "false"));
    NotificationHelper::setCurrentPolicyName("");

    class DriverJob final : public WindowsSupersededBackUpJob {
      public:
        using WindowsSupersededBackUpJob::WindowsSupersededBackUpJob;
        ~DriverJob() override { stopAndJoin(); }
        void updateSystrayImageAccordingToStage(const std::string&) override {}
        void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
            std::cout << "notice=" << title << " / " << message << "\n";
        }
    };
    DriverJob job(true, files);
    job.multipart = o.multipart;
    const std::string gateway = o.gateway;
    job.chooseGateway = [gateway](const Text&) { return Text(gateway); };
    job.run();

    std::cout << "kind=backup-superseded\n";
    std::cout << "uploader=" << (o.multipart ? "multipart" : "per-file") << "\n";
    std::cout << "outcome=" << job.outcome << "\n";
    std::cout << "failure=" << job.failure << "\n";
    std::cout << "jobSucceded=" << (job.jobSucceded ? "true" : "false") << "\n";
    std::cout << "uploaded=" << NotificationHelper::getTotalBackupCount() << "\n";
    std::cout << "statisticsRows=" << BackupStatisticsDAOImpl(files.backUpDb).getCountOfTable() << "\n";
    if (const auto row =
            BackupActivityHistoryDAOImpl(files.activityDb).getCurrentStatusFromBackupActivityHistoryTable()) {
        std::cout << "row.status=" << orEmpty(row->backupActivityStatus) << "\n";
        std::cout << "row.batchStatus=" << orEmpty(row->batchStatus) << "\n";
        std::cout << "row.uploadCount=" << orEmpty(row->backupUploadCount) << "\n";
    }
    return 0;
}

// One restore as the command listener runs it: the request built from the
// options, checked as the listener checks it, then restored through the
// gateway given. Prints the request's check, the batch and its row.
int runRestore(const Options& o) {
    const DatabaseFiles files = prepareHome(o);
    nlohmann::json request = {{"action", "RESTORE"}, {"containerName", o.container}, {"deviceUUID", o.deviceUUID}};
    if (!o.destination.empty()) request["destinationPath"] = o.destination;
    if (o.device) {
        request["isDeviceLevel"] = "true";
    } else {
        nlohmann::json paths = nlohmann::json::array();
        for (std::size_t at = 0; at < o.paths.size();) {
            const std::size_t comma = std::min(o.paths.find(',', at), o.paths.size());
            std::string path = o.paths.substr(at, comma - at);
            at = comma + 1;
            if (path.empty()) continue;
            const bool folder = path.size() > 1 && path.back() == '/';
            if (folder) path.pop_back();
            nlohmann::json entry = {{"isFolder", folder ? "true" : "false"}, {"path", path}, {"userName", o.user}};
            if (!folder && !o.version.empty()) {
                entry["version"] = o.version;
                entry["name"] = path.substr(path.rfind('/') + 1);
            }
            paths.push_back(entry);
        }
        request["paths"] = paths;
    }
    std::cout << "kind=restore\n";
    std::cout << "logs=" << (std::filesystem::path(o.home) / "logs").string() << "\n";
    const std::string refused = CommandRestore::check(request);
    std::cout << "accepted=" << (refused.empty() ? "true" : "false") << "\n";
    if (!refused.empty()) {
        std::cout << "refused=" << refused << "\n";
        return 0;
    }
    CommandRestore::Neighbours n;
    const std::string gateway = o.gateway;
    n.gateway = [gateway] { return gateway; };
    n.runScript = [](const std::string&, const std::map<std::string, std::string>&) { return true; };
    SettingHelper::setHttpsPort(Text(""));
    CommandRestore restore(n);
    restore.initiateRestore(request);
    std::cout << "batch=" << orEmpty(restore.batchId()) << "\n";
    std::cout << "successfulRestore=" << NotificationHelper::successfulRestore.load() << "\n";
    if (const auto row =
            RestoreActivityHistoryDAOImpl(files.activityDb).getCurrentStatusFromRestoreActivityHistoryTable()) {
        std::cout << "row.status=" << orEmpty(row->restoreBatchStatus) << "\n";
        std::cout << "row.batch=" << orEmpty(row->restoreBatchId) << "\n";
    }
    return 0;
}

// The run kinds: a name and its function.
struct Kind {
    const char* name;
    int (*run)(const Options&);
};
const Kind kinds[] = {
    {"backup", runBackup},
    {"sync", runSync},
    {"backup-superseded", runBackupSuperseded},
    {"restore", runRestore},
};

int main(int argc, char** argv) {
    Options o;
    std::map<std::string, std::string*> texts{{"--kind", &o.kind},
                                              {"--cloud", &o.cloud},
                                              {"--gateway", &o.gateway},
                                              {"--ca", &o.ca},
                                              {"--home", &o.home},
                                              {"--token", &o.token},
                                              {"--cloud-name", &o.cloudName},
                                              {"--user", &o.user},
                                              {"--device-uuid", &o.deviceUUID},
                                              {"--device-name", &o.deviceName},
                                              {"--kill-at", &o.killAt},
                                              {"--paths", &o.paths},
                                              {"--destination", &o.destination},
                                              {"--version", &o.version},
                                              {"--container", &o.container},
                                              {"--swap-at", &o.swapAt},
                                              {"--swap", &o.swap}};
    std::map<std::string, int*> numbers{{"--pft", &o.pft},
                                        {"--chunk", &o.chunk},
                                        {"--batch-limit", &o.batchLimit},
                                        {"--batch-window", &o.batchWindowMs},
                                        {"--throttle", &o.throttle},
                                        {"--download-group", &o.downloadGroup}};
    // Alone, --version is the build's (with a value it names a file version
    // to restore).
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "quillon-e2e " << QN_BUILD_VERSION << "\n";
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--compress") {
            o.compress = true;
        } else if (a == "--multipart") {
            o.multipart = true;
        } else if (a == "--device") {
            o.device = true;
        } else if (a == "--exit-report") {
            o.exitReport = true;
        } else if (a == "--as-agent") {
            o.asAgent = true;
        } else if (a == "--help") {
            usage(std::cout);
            return 0;
        } else if (i + 1 < argc && texts.contains(a)) {
            *texts[a] = argv[++i];
        } else if (i + 1 < argc && numbers.contains(a)) {
            *numbers[a] = std::atoi(argv[++i]);
        } else if (i + 1 < argc && a == "--folder") {
            o.folders.emplace_back(argv[++i]);
        } else if (i + 1 < argc && a == "--media-folder") {
            const std::string value = argv[++i];
            const auto eq = value.find('=');
            const std::string type = value.substr(0, eq);
            if (eq == std::string::npos || (type != "Picture" && type != "Music" && type != "Video")) {
                std::cerr << "--media-folder takes TYPE=PATH with TYPE Picture, Music or Video\n";
                return 2;
            }
            o.mediaFolders.emplace_back(type, value.substr(eq + 1));
        } else {
            std::cerr << "unknown or incomplete argument: " << a << "\n";
            usage();
            return 2;
        }
    }
    const bool knownKind =
        std::any_of(std::begin(kinds), std::end(kinds), [&](const Kind& k) { return o.kind == k.name; });
    if (!knownKind) {
        std::cerr << "unknown run kind: \"" << o.kind << "\" (one of:";
        for (const Kind& k : kinds) std::cerr << " " << k.name;
        std::cerr << ")\n";
        usage();
        return 2;
    }
    if (o.cloud.empty() || o.gateway.empty() || o.ca.empty() || o.home.empty()) {
        std::cerr << "--cloud, --gateway, --ca and --home are required\n";
        usage();
        return 2;
    }
    if (std::error_code ec; !std::filesystem::is_regular_file(o.ca, ec)) {
        std::cerr << "the certificate authority file " << o.ca << " is missing or not a file\n";
        return 2;
    }
    if (!o.killAt.empty() && !Checkpoints::arm(o.killAt)) {
        std::cerr << "malformed checkpoint: " << o.killAt << "\n";
        return 2;
    }
    if (o.exitReport) Checkpoints::setKillAction(exitWithReport);
    if (!o.swapAt.empty()) {
        const auto eq = o.swap.find('=');
        if (!o.killAt.empty() || eq == std::string::npos || !Checkpoints::arm(o.swapAt)) {
            std::cerr << "--swap-at takes a checkpoint, with --swap FOLDER=TARGET and without --kill-at\n";
            return 2;
        }
        swapFolder = o.swap.substr(0, eq);
        swapTarget = o.swap.substr(eq + 1);
        Checkpoints::setKillAction(swapFolderForLink);
    }
    for (const Kind& k : kinds)
        if (o.kind == k.name) return k.run(o);
    return 2;
}

}  // namespace quillon::e2e

int main(int argc, char** argv) {
    return quillon::e2e::main(argc, argv);
}
