#pragma once
// One backup run on a thread of its own: checks the previous run's state with
// the server and resumes an interrupted run or prepares a new one (container
// job, pre-backup script, snapshots), crawls the chosen folders, validates an
// incremental crawl with the server, opens a batch, runs the upload pipeline
// (MultiThreadBackupUpload) and waits for it, records the totals and the
// result in the activity history and on the server, and runs the post-backup
// script.
//
// Mutual exclusion: the activity slot (BackupRunSlot), held for the whole run
// (or for it by a container sequence) and given back on every exit; a run
// that finds it taken (a backup or a restore) returns at once. Once the pre-backup script ran (or was skipped
// for a blocked device) the post-backup script runs exactly once on every
// exit, the failure handlers included.
//
// Resume: the activity row's restartID holds the upload's confirmed
// watermark W. A run resumes only the batch of the last run's row when that
// run was one of its own container, its batch is not COMPLETED, and no run
// crawled since; it resumes at min(server restart id, W) + 1 (W + 1 when the
// server's answer names another batch or none), also after an interrupted
// first backup. Another container's cut upload waits for that container's
// run: the next crawl's rotation takes its unsent files out of the file list,
// so that whichever run crawls their folder next finds them added.
//
// NewBackUpJob holds the cycle; WindowsBackupJob supplies the service
// requests, the callout scripts, the tray and the upload thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/MultiThreadBackupUpload.h"
#include "db/DatabaseFiles.h"
#include "model/BackupOrder.h"
#include "model/BaseJob.h"
#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"
#include "service/VolumeShadowService.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

class BackupAdapter;
class BackupActivityHistoryDAOImpl;

// What the end of a run that stopped short does for its fail code F.
struct FailCodeBranch {
    bool statisticsFailed = false;               // sendCurrentStatisticsToServerBeforeExit("FAILED")
    bool pinged = false;                         // the cloud was pinged
    std::optional<std::int32_t> jobStatusCode;   // set on the job
    std::optional<std::int32_t> storedFailCode;  // updateFailCodeToActivityHistory
};

class NewBackUpJob : public BaseJob {
  public:
    static constexpr const char* PRE_SCRIPT = "preBackup";
    static constexpr const char* POST_SCRIPT = "postBackupF";
    // The tray notice of a run that its pre-backup script stopped: the title,
    // and the message before the container's name for a container without a
    // script and for a script that failed.
    static constexpr const char* PRE_SCRIPT_STOPPED_TITLE = "Backup Not Started";
    static constexpr const char* PRE_SCRIPT_NOT_SET_UP = "No pre-backup script is set up for the container ";
    static constexpr const char* PRE_SCRIPT_FAILED = "The pre-backup script failed for the container ";
    // The tray notice of a run that kept folders as they were because they
    // are not the ones backed up before.
    static constexpr const char* REPLACED_FOLDERS_TITLE = "Backup folder replaced or not mounted";
    // The message for the container and the script's result.
    static std::string preScriptStoppedMessage(CalloutResult result, const std::string& container);

    // `files` and `adapter` default to the settings' database files and an
    // adapter for the settings' cloud and key store.
    // The run's order (its container, policy and type) is read from the
    // status holder once, here; the scheduler passes its order instead.
    explicit NewBackUpJob(bool manual, std::optional<DatabaseFiles> files = std::nullopt,
                          std::shared_ptr<BackupAdapter> adapter = nullptr);
    explicit NewBackUpJob(BackupOrder order, std::optional<DatabaseFiles> files = std::nullopt,
                          std::shared_ptr<BackupAdapter> adapter = nullptr);
    ~NewBackUpJob() override;

    void run() override;

    // The platform's operations.
    virtual void createVsnapshot(const std::vector<BackupFolderTO>& folders) = 0;
    virtual void deleteVsnapshot(const std::vector<BackupFolderTO>& folders) = 0;
    virtual CalloutResult runScripts(const std::string& scriptType, bool manual) = 0;
    // Runs the upload to its end. `firstIdToProcess`: the crawl row the walk starts at.
    virtual void startBackUpThread(const std::vector<DedupTO>& dedupSet, bool restart, std::int64_t firstIdToProcess,
                                   const std::string& backupType) = 0;
    virtual void pauseBackup(bool userForced) = 0;
    // True once the user stopped this run (at whatever stage it was).
    bool stoppedByUser() const { return stoppedByUser_.load(); }
    virtual void updateSystrayImageAccordingToStage(const std::string& imagePath) = 0;
    // Whether the service answers its ping ("200").
    virtual bool serviceAnswers();

    // The batch report; the batch id the server answers, "-1" on failure.
    Text backupBatchInitiated(const std::string& status, const Text& batchId, std::int32_t uploadedCount,
                              std::int32_t failCode, std::int64_t totalUploadSize, const Text& uploadCountText,
                              std::int32_t crawlCount, const Text& crawlTimeStamp);

    // The crawl limit: the setting backupCrawlLimit when it is a number, else 500.
    static std::int32_t getCrawlLimit();
    // The end-of-run branch for a fail code and the cloud's ping answer.
    static FailCodeBranch failCodeBranch(std::int32_t failCode, int pingAnswer);
    // The first crawl row id to process when resuming: min(server, W) + 1,
    // or W + 1 when the server names none (0).
    static std::int64_t firstIdToResume(std::int64_t serverRestartId, std::int64_t watermark);

    // What the run learnt (tests, the driver).
    bool restart = false;
    std::int64_t firstIdToProcess = 1;
    bool isFullBackup = false;
    std::string backupType = "INCREMENTAL";
    std::string crawlTimeStamp;
    std::int64_t backupSizeOnDisk = 0;
    std::string serverBackupStatusId;
    std::vector<BackupFolderTO> bkpFolderList;
    int postScriptRuns() const { return postScriptRuns_; }
    // The run's last step reached, for the log and the driver ("resumed",
    // "nothing to upload", "uploaded", "stopped short", "aborted", ...).
    // An upload that left files out ends "uploaded, N not backed up".
    std::string outcome;
    // The folders the crawl did not walk (a system file system, a loop, one
    // that could not be listed), then the files the upload left out (gone,
    // unreadable, changed since the crawl, a link or special file in a
    // file's place; offered again by the next run), each with its reason:
    // logged, never counted as sent. The run completes without them
    // (startBackUpThread adds the upload's). The outcome says how many:
    // "nothing to upload, 1 not backed up".
    std::vector<NotBackedUp> notBackedUp;
    // Entries of the crawl left out because their names cannot be sent.
    std::size_t entriesLeftOutForNames = 0;
    // Replaces the cloud-address refresh of the server exchanges' retry
    // rounds (tests; empty: the settings' refresh).
    std::function<void()> refreshAddress;
    // The failure that ended the run through a handler ("" when none).
    std::string failure;

    // What this run was ordered to do: its reports, scripts and parts take
    // the container, policy and type from here.
    const BackupOrder order;

  protected:
    // Remembers a stop for the whole run: the user's (`userForced`) or a
    // reset's. Every stage looks at it: the exchanges with the server before
    // the upload are cut, the crawl ends at its next entry, and an upload
    // that starts later starts stopped.
    void stopRun(bool userForced);

    const bool manual;
    const DatabaseFiles files;
    std::shared_ptr<BackupAdapter> backupAdapter;

  private:
    void cycle(BackupActivityTO& activity);
    void validatePreviousBackupStatus();
    // The last run's row when its batch is one this run goes on with: opened
    // by a run of this run's container, not completed, its crawl still the
    // one in the crawl table. `s`: the server's answer (its restart id is
    // dropped when it names another batch).
    std::optional<BackupActivityTO> interruptedRunOfThisContainer(BackupStatusElement& s,
                                                                  BackupActivityHistoryDAOImpl& activityDao);
    void fullBackupOnDemand();
    void validatePreviousBackupActivity();
    void chooseFolders();
    // The folders that the device's other containers back up, as their runs
    // choose them: a container of files its location, any other container
    // its policy's folders, a policy without containers its folders; the
    // folders of this run left out.
    std::vector<std::string> otherContainersFolders() const;
    bool shadowCopiesWanted();
    void sendContainerStatus(const std::string& status, const std::string& processId, std::int32_t step,
                             bool finalReport);
    void openContainerJob();
    // The open container job's id is kept beside the databases until its
    // final report, with the container it was opened for (its type on the
    // second line, its name after it), so that the run after a crash closes
    // it under that container. A file of the id alone leaves the container
    // unknown: the current one stands in.
    struct StoredContainerJob {
        std::string id;
        std::optional<PolicyManagementServerHelper::ReportedContainer> container;
    };
    std::filesystem::path containerJobFile() const;
    StoredContainerJob storedContainerJob() const;
    void keepContainerJob() const;
    void forgetContainerJob() const;
    // A job is closed only when the server took its closing report (answered
    // 200). Until then it is kept beside the databases ("containerJobsToClose",
    // a JSON list) with the status and size it was closed with, and every
    // run reports it again, under its container, before it opens a job.
    struct UnclosedJob {
        std::string id;
        std::string status;
        std::string sizeOnDisk;
        std::optional<PolicyManagementServerHelper::ReportedContainer> container;
    };
    std::filesystem::path unclosedJobsFile() const;
    std::vector<UnclosedJob> unclosedJobs() const;
    void keepUnclosedJobs(const std::vector<UnclosedJob>& jobs) const;
    // Sends the closing report of a job; true when the server took it.
    bool closeJob(const UnclosedJob& job);
    // After the closing report of a kept job: the job is forgotten, and kept
    // to be closed again when the server did not take the report.
    void settleClosedJob(const UnclosedJob& job, bool taken);
    // Reports again the jobs whose closing report was not taken.
    void closeUnclosedJobs();
    // Reports the job `jobId` under `container`, else the container the
    // run's job was opened for, else the current one.
    BackupAdapter::JobReportAnswer reportContainerJob(
        const std::string& status, const std::string& processId, const std::string& sizeOnDisk, std::int32_t step,
        bool update, const std::string& jobId, const std::string& endTime,
        std::optional<PolicyManagementServerHelper::ReportedContainer> container = std::nullopt);
    void runPostScript();
    void upload(BackupActivityTO& activity, const std::string& countText, std::int64_t count);
    void handleFailure(BackupActivityTO& activity, const std::string& containerStatus);
    // Ends the run here when it was asked to stop (InterruptedException).
    void stopPoint() const;
    // The end of a run the user stopped before its upload began: what its
    // crawl rotated moves back (as after a kill), its row is STOPPED with the
    // user's fail code, and its container job is closed FAILED.
    void endStoppedByUser(BackupActivityTO& activity);
    // Logs each entry of notBackedUp ("Not backed up (reason): path").
    void logNotBackedUp() const;
    // The outcome `reached` with the count of notBackedUp, when any.
    std::string withNotBackedUp(const std::string& reached) const;

    std::optional<BackupStatusElement> backupStatusElement_;
    // The batch of the interrupted run this run resumes.
    Text batchToResume_;
    // The run whose crawl this run resumes (see RunOwner).
    std::int64_t crawlOfResumed_ = 0;
    std::int64_t rotationResumed_ = 0;
    std::vector<DedupTO> dedupToSet_;
    // The first entries of notBackedUp, which the crawl named.
    std::size_t notWalked_ = 0;
    // The folders this run's own crawl walked (none for a resumed run).
    std::vector<std::string> crawledFolders_;
    bool postScriptDue_ = false;
    int postScriptRuns_ = 0;
    std::optional<bool> snapshotsWanted_;
    // The container the run's job was opened for (absent: the current one).
    std::optional<PolicyManagementServerHelper::ReportedContainer> jobContainer_;
    std::atomic<bool> stoppedByUser_{false};
};

// The agent's run: service requests over the local channel, callout scripts,
// the tray, and the upload pipeline on the thread "backUpUpload".
class WindowsBackupJob : public NewBackUpJob {
  public:
    static constexpr std::chrono::milliseconds STOP_WAIT{10000};

    explicit WindowsBackupJob(bool manual, std::optional<DatabaseFiles> files = std::nullopt,
                              std::shared_ptr<BackupAdapter> adapter = nullptr);
    explicit WindowsBackupJob(BackupOrder order, std::optional<DatabaseFiles> files = std::nullopt,
                              std::shared_ptr<BackupAdapter> adapter = nullptr);
    ~WindowsBackupJob() override;

    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override;
    void createVsnapshot(const std::vector<BackupFolderTO>& folders) override;
    void deleteVsnapshot(const std::vector<BackupFolderTO>& folders) override;
    CalloutResult runScripts(const std::string& scriptType, bool manual) override;
    void startBackUpThread(const std::vector<DedupTO>& dedupSet, bool restart, std::int64_t firstIdToProcess,
                           const std::string& backupType) override;
    // Stops the run at whatever stage it is (see stopRun); an upload under
    // way is stopped (1992 into a STARTED row when the user forced it),
    // cancelling the request in flight, and waited for at most STOP_WAIT.
    // Called by the run itself at its end, it stops only the upload.
    void pauseBackup(bool userForced) override;
    void updateSystrayImageAccordingToStage(const std::string& imagePath) override;

    // Replaces parts of the upload pipeline (tests, the driver).
    MultiThreadBackupUpload::Hooks uploadHooks;

  private:
    std::mutex uploadMutex_;
    std::shared_ptr<MultiThreadBackupUpload> backUpUpload_;
};

}  // namespace quillon
