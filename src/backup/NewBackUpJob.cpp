/*
 * Runs one backup of a container from start to end, on the job's own thread. The run takes the
 * backup slot, asks the server for the last status and then either resumes the crawl rows of an
 * interrupted run or crawls the folders afresh; both ways end in one upload step that opens a
 * batch, waits for the upload and closes the batch. The activity row, the crawl table and two
 * small files beside the backup database carry the state from which the next run picks up after a
 * kill. Failures and stops travel as exceptions to the outermost guard, which closes what the run
 * had opened.
 */
#include "backup/NewBackUpJob.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/BackupAdapter.h"
#include "api/HttpTransport.h"
#include "api/ListnerAdapter.h"
#include "backup/BackupCrawler.h"
#include "backup/BackupValidation.h"
#include "backup/RunEnd.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/CrawlLifecycle.h"
#include "db/SyncPolicyDAO.h"
#include "model/ActivitySlot.h"
#include "model/Ascii.h"
#include "model/BackupLifeCycle.h"
#include "model/BackupLiterals.h"
#include "model/Checkpoints.h"
#include "model/Exceptions.h"
#include "model/NotificationHelper.h"
#include "model/SyncConstants.h"
#include "model/fs/CrawlArtefacts.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "service/VolumeShadowService.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger newBackUpJobLog{"NewBackUpJob"};

// An absent text matches no word, so a missing setting or status counts as "not that value"
// without a check by the caller.
bool sameIgnoringCase(const Text& text, std::string_view word) {
    return text && ascii::equalsIgnoreCase(*text, word);
}

std::string nowMs() {
    return std::to_string(platform::current().clock().nowMillis());
}

// Reads a decimal number from the start of the text. Absent, empty, non-numeric or too large text
// gives 0, because from_chars leaves v untouched on an error; characters after the digits are
// ignored, so "120x" gives 120. Callers read 0 as "no crawl time known".
std::int64_t parseLong(const Text& text) {
    std::int64_t v = 0;
    if (text) std::from_chars(text->data(), text->data() + text->size(), v);
    return v;
}

}  // namespace

NewBackUpJob::NewBackUpJob(bool manual_, std::optional<DatabaseFiles> files_, std::shared_ptr<BackupAdapter> adapter)
    : NewBackUpJob(BackupOrder::fromStatusHolder(manual_), std::move(files_), std::move(adapter)) {}

// The order decides which container and policy this run backs up. The manual flag is read from the
// member order, not from the parameter order_, which has already been moved from at that point.
// Files not given come from the settings.
NewBackUpJob::NewBackUpJob(BackupOrder order_, std::optional<DatabaseFiles> files_,
                           std::shared_ptr<BackupAdapter> adapter)
    : BaseJob("backUpJob"),
      order(std::move(order_)),
      manual(order.manual),
      files(files_ ? *files_ : SettingHelper::databaseFiles()),
      backupAdapter(std::move(adapter)) {
    // An adapter handed in is shared with the caller; without one the job builds its own from the
    // cloud name and key store, with absent settings passed as empty strings.
    if (!backupAdapter)
        backupAdapter = std::make_shared<BackupAdapter>(orEmpty(SettingHelper::getCloudName()),
                                                        orEmpty(SettingHelper::getKeystorePath()));
}

NewBackUpJob::~NewBackUpJob() = default;

bool NewBackUpJob::serviceAnswers() {
    return ListnerAdapter().checkForService();
}

// The number of crawl rows the validation handles per request, as cycle() passes it on. The
// setting counts only if the whole text is a positive 32-bit number: "250" gives 250, while
// "250x", " 250", "0" and "-3" give the default of 500.
std::int32_t NewBackUpJob::getCrawlLimit() {
    const Text limit = SettingHelper::getBackupCrawlLimit();
    if (limit && !limit->empty()) {
        std::int32_t v = 0;
        const auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), v);
        if (ec == std::errc() && end == limit->data() + limit->size() && v > 0) {
            newBackUpJobLog()->info("returning crawl limit{}", v);
            return v;
        }
    }
    return 500;
}

// Decides, without side effects, what a run that stopped short does about its fail code. Codes of
// a stop by the user, the machine or the server's limits need no ping; any other code does, and
// then the ping's answer decides whether the failure is also stored and reported.
FailCodeBranch NewBackUpJob::failCodeBranch(std::int32_t failCode, int pingAnswer) {
    FailCodeBranch b;
    switch (failCode) {
        case BackupLiterals::MACHINE_UTIL_EXCEED_BKUP_CODE:
        case BackupLiterals::USER_EXIT_WHILE_BKUP_CODE:
            return b;
        case BackupLiterals::USER_FORCED_STOP_BKUP_CODE:
        case BackupLiterals::USER_LIMIT_EXCEED_BKUP_CODE:
        case BackupLiterals::SERVER_OVERLOAD_ERROR_CODE:
            b.statisticsFailed = true;
            return b;
        default:
            break;
    }
    // Set before the answer is looked at, so the result does not depend on pingAnswer here.
    // upload() relies on that: it calls once with 400 just to learn whether a ping is needed, and
    // again with the real answer.
    b.pinged = true;
    b.jobStatusCode = failCode;
    // Any answer other than 400 keeps the fail code as the job's status, but stores no code and
    // sends no failed statistics.
    if (pingAnswer != 400) return b;
    b.statisticsFailed = true;
    if (failCode == BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE) {
        b.storedFailCode = BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE;
    } else if (failCode == BackupLiterals::NETWORK_ERROR_WHILE_BKUP_CODE) {
        b.storedFailCode = BackupLiterals::NETWORK_ERROR_WHILE_BKUP_CODE;
    } else {
        // A code that is neither the server error nor the network error is shown as a deferred
        // network error, while the activity history gets the plain network error code. The two
        // values differ on purpose of the branch, so do not fold them into one.
        b.jobStatusCode = BackupLiterals::NETWORK_ERROR_BKUP_DEFERRED_CODE;
        b.storedFailCode = BackupLiterals::NETWORK_ERROR_WHILE_BKUP_CODE;
    }
    return b;
}

// The first crawl row id to send when resuming: the lower of the two known positions, plus one, so
// that a file may be sent twice but none is passed over. With a server id of 80 and a watermark of
// 120 it gives 81; with 200 and 120 it gives 121. A server id of 0 or less means unknown, so 0 and
// 120 give 121. A negative watermark counts as 0, and the walk starts at 1.
std::int64_t NewBackUpJob::firstIdToResume(std::int64_t serverRestartId, std::int64_t watermark) {
    const std::int64_t w = std::max<std::int64_t>(watermark, 0);
    if (serverRestartId <= 0) return w + 1;
    return std::min(serverRestartId, w) + 1;
}

// ---------------------------------------------------------------------------
// Reports

Text NewBackUpJob::backupBatchInitiated(const std::string& status, const Text& batchId, std::int32_t uploadedCount,
                                        std::int32_t failCode, std::int64_t totalUploadSize,
                                        const Text& uploadCountText, std::int32_t crawlCount,
                                        const Text& crawlTimeStampText) {
    newBackUpJobLog()->info("the STATUS:{}", status);
    BatchReport report;
    report.status = status;
    report.batchId = batchId;
    report.totalCount = uploadedCount;
    report.errorCode = failCode;
    report.totalUploadSize = totalUploadSize;
    report.totalUploadedCount = uploadCountText;
    report.crawlCount = crawlCount;
    report.crawlTimeStamp = crawlTimeStampText;
    report.isFullBackup = isFullBackup;
    report.jobType = "BACKUP";
    // The folders go into one string, with "; " after each path, the last one included.
    std::string folders;
    for (const auto& f : bkpFolderList) folders += orNull(f.folderPath) + "; ";
    report.policyConfiguredFolders = folders;
    // The answer is the server's batch id. Callers treat an absent answer or "-1" as a refusal and
    // must check for both before they store the batch as opened or completed.
    return PolicyManagementServerHelper::backupBatchInitiated(report);
}

// Reports a step of the open container job with the current backup size. A final report carries
// the present time as its end and then settles the job's local record; a report in between sends
// "0". If the report throws, the settling is skipped and the job file stays, so the next run still
// finds the job.
void NewBackUpJob::sendContainerStatus(const std::string& status, const std::string& processId, std::int32_t step,
                                       bool finalReport) {
    const std::string endTime = finalReport ? nowMs() : "0";
    const std::string size = std::to_string(backupSizeOnDisk);
    const BackupAdapter::JobReportAnswer answer =
        reportContainerJob(status, processId, size, step, true, serverBackupStatusId, endTime);
    // A report without a job (a run that ended before it opened one) leaves
    // a crashed run's job for the next run to close.
    if (finalReport && !serverBackupStatusId.empty())
        settleClosedJob({serverBackupStatusId, status, size, jobContainer_}, answer.taken());
}

BackupAdapter::JobReportAnswer NewBackUpJob::reportContainerJob(
    const std::string& status, const std::string& processId, const std::string& sizeOnDisk, std::int32_t step,
    bool update, const std::string& jobId, const std::string& endTime,
    std::optional<PolicyManagementServerHelper::ReportedContainer> container) {
    // The container is looked up in order of precedence: the one given by the caller (a stored job
    // being closed), the one this run's job was opened for, then the one the order names now. This
    // keeps a job under the container it was opened for even when the current container has
    // changed.
    if (!container) container = jobContainer_;
    if (!container) container = PolicyManagementServerHelper::currentReportedContainer(order.containers);
    if (!container) {
        newBackUpJobLog()->info("Container detalis empty");
        return {};
    }
    // The job type is taken from this run's order, also when the container was read back from a
    // file: neither of the two job files stores a type of job.
    container->jobType = order.jobType();
    return PolicyManagementServerHelper::reportServerBackupJob(
        *backupAdapter, Text(status), Text(processId), Text(sizeOnDisk), step, update,
        SettingHelper::readTokenFromFile(), Text(jobId), Text(endTime), *container);
}

std::filesystem::path NewBackUpJob::containerJobFile() const {
    return files.backUpDb.parent_path() / "containerJob";
}

// Reads back what keepContainerJob() wrote: the job id on the first line, the container type on
// the second and its name in the rest. "42", "flatfiles" and "Docs" on three lines give job 42 of
// container Docs. A file that is missing or cannot be read gives a job with an empty id, which
// callers take as "none open".
NewBackUpJob::StoredContainerJob NewBackUpJob::storedContainerJob() const {
    std::error_code ec;
    if (!std::filesystem::exists(containerJobFile(), ec)) return {};
    try {
        const std::string text = platform::readWholeFile(containerJobFile());
        StoredContainerJob job;
        const std::size_t idEnd = text.find('\n');
        job.id = text.substr(0, idEnd);
        while (!job.id.empty() && (job.id.back() == '\r' || job.id.back() == ' ')) job.id.pop_back();
        // A file with the id alone, or cut before its second line break, gives a job without a
        // container. cycle() accepts such a job as its own, as there is no name to compare.
        if (idEnd != std::string::npos) {
            const std::size_t typeEnd = text.find('\n', idEnd + 1);
            if (typeEnd != std::string::npos) {
                PolicyManagementServerHelper::ReportedContainer container;
                const std::string type = text.substr(idEnd + 1, typeEnd - idEnd - 1);
                if (!type.empty()) container.type = type;
                container.name = text.substr(typeEnd + 1);
                job.container = container;
            }
        }
        return job;
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpJobLog()->warn("The open container job could not be read: {}", e.what());
        return {};
    }
}

// Records the open job so that a later run can go on with it or close it after a crash. An absent
// container type is written as an empty line, which keeps the name on the third line and is read
// back as absent. The atomic write prevents a kill from leaving half an id behind.
void NewBackUpJob::keepContainerJob() const {
    std::string text = serverBackupStatusId;
    if (jobContainer_) text += "\n" + orEmpty(jobContainer_->type) + "\n" + jobContainer_->name;
    platform::writeFileAtomically(containerJobFile(), text);
}

void NewBackUpJob::forgetContainerJob() const {
    std::error_code ec;
    std::filesystem::remove(containerJobFile(), ec);
}

// Kept apart from the open job's file: this one lists ended jobs whose final report the server did
// not take, and may hold several of them, each with the status it ended with.
std::filesystem::path NewBackUpJob::unclosedJobsFile() const {
    return files.backUpDb.parent_path() / "containerJobsToClose";
}

// Reads the list of closes still to be reported. An entry without an id or status ends the reading
// with a warning, and the entries before it are still returned; one whose id is empty is dropped,
// since it could not be reported.
std::vector<NewBackUpJob::UnclosedJob> NewBackUpJob::unclosedJobs() const {
    std::vector<UnclosedJob> jobs;
    std::error_code ec;
    if (!std::filesystem::exists(unclosedJobsFile(), ec)) return jobs;
    try {
        const nlohmann::json list = nlohmann::json::parse(platform::readWholeFile(unclosedJobsFile()));
        for (const auto& entry : list) {
            UnclosedJob job;
            job.id = entry.at("id").get<std::string>();
            job.status = entry.at("status").get<std::string>();
            job.sizeOnDisk = entry.value("sizeOnDisk", std::string("0"));
            if (entry.contains("container")) {
                PolicyManagementServerHelper::ReportedContainer container;
                container.name = entry.at("container").get<std::string>();
                if (entry.contains("containerType")) container.type = entry.at("containerType").get<std::string>();
                job.container = container;
            }
            if (!job.id.empty()) jobs.push_back(std::move(job));
        }
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpJobLog()->warn("The container jobs to close could not be read: {}", e.what());
    }
    return jobs;
}

// Replaces the whole list. An empty list removes the file, so a missing file and "nothing to
// close" are the same state for unclosedJobs().
void NewBackUpJob::keepUnclosedJobs(const std::vector<UnclosedJob>& jobs) const {
    if (jobs.empty()) {
        std::error_code ec;
        std::filesystem::remove(unclosedJobsFile(), ec);
        return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& job : jobs) {
        nlohmann::json entry = {{"id", job.id}, {"status", job.status}, {"sizeOnDisk", job.sizeOnDisk}};
        if (job.container) {
            entry["container"] = job.container->name;
            if (job.container->type) entry["containerType"] = *job.container->type;
        }
        list.push_back(std::move(entry));
    }
    // Writes one line of pure ASCII, with other characters escaped. With the replace handler, a
    // name that is not valid UTF-8 gets replacement characters instead of making dump() throw,
    // which would lose the record of the refused close.
    platform::writeFileAtomically(unclosedJobsFile(),
                                  list.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

// Reports the close as step 4 of an existing job, under the job's own status and container. The
// end time sent is that of this attempt, since the list does not keep the time at which the job
// really ended.
bool NewBackUpJob::closeJob(const UnclosedJob& job) {
    return reportContainerJob(job.status, "pid", job.sizeOnDisk, 4, true, job.id, nowMs(), job.container).taken();
}

// Settles the local record once a final report was attempted. A report that was taken just forgets
// the open job. A refused one moves the job to the list of closes first and forgets it afterwards,
// so a kill between the two steps leaves it in both places instead of in none.
void NewBackUpJob::settleClosedJob(const UnclosedJob& job, bool taken) {
    if (!taken) {
        newBackUpJobLog()->warn(
            "The server did not take the {} report of the container job {}: the next run reports it again", job.status,
            job.id);
        // Kept to be closed before it is forgotten as the open job.
        try {
            std::vector<UnclosedJob> jobs = unclosedJobs();
            // An earlier entry of the same job is replaced, so a job refused again and again is
            // listed once, with its latest status and size.
            std::erase_if(jobs, [&](const UnclosedJob& j) { return j.id == job.id; });
            jobs.push_back(job);
            keepUnclosedJobs(jobs);
        } catch (const std::exception& e) {
            passFaults(e);
            // Still kept as the open job: the next run closes it as failed.
            newBackUpJobLog()->error("The container job {} to close could not be kept: {}", job.id, e.what());
            // Returning here skips forgetContainerJob(): the open job's file is then the last
            // record of this job.
            return;
        }
    }
    forgetContainerJob();
}

// Reports each refused close once more and keeps those refused again for the next run. With jobs
// 41 and 42 listed and 41 taken, the list is rewritten with 42 alone.
void NewBackUpJob::closeUnclosedJobs() {
    const std::vector<UnclosedJob> jobs = unclosedJobs();
    if (jobs.empty()) return;
    std::vector<UnclosedJob> left;
    // Without an open job this id is empty and matches no entry, because unclosedJobs() returns no
    // job with an empty id.
    const std::string open = storedContainerJob().id;
    bool openClosed = false;
    for (const auto& job : jobs) {
        newBackUpJobLog()->info("Reporting again the {} close of the container job {}", job.status, job.id);
        if (!closeJob(job)) left.push_back(job);
        // Set whether or not the server took the report: a job refused again is still in the list
        // with its true status. Leaving it as the open job too would let openContainerJob() close
        // it as FAILED.
        openClosed = openClosed || job.id == open;
    }
    keepUnclosedJobs(left);
    // A run cut off between keeping its refused close and forgetting its
    // job leaves the job in both places: it was closed by its own run.
    if (openClosed) forgetContainerJob();
}

// Clears up what earlier runs left and then opens this run's job, in that order, as there is room
// for just one open job in the file. An exception is only logged: the backup goes on without a job
// id, and sendContainerStatus() then has nothing to settle.
void NewBackUpJob::openContainerJob() {
    try {
        closeUnclosedJobs();
        // A job a crashed run left open is closed as failed first, under the
        // container it was opened for.
        if (const StoredContainerJob stale = storedContainerJob(); !stale.id.empty()) {
            newBackUpJobLog()->info("Closing the container job a previous run left open: {}", stale.id);
            const UnclosedJob job{stale.id, "FAILED", "0", stale.container};
            settleClosedJob(job, closeJob(job));
        }
        jobContainer_ = PolicyManagementServerHelper::currentReportedContainer(order.containers);
        if (!jobContainer_) {
            newBackUpJobLog()->info("Container detalis empty");
            return;
        }
        // The first report is no update and carries no id; the server's answer supplies the id
        // that later reports name. It is written to disk at once, because a crash after this point
        // would otherwise leave a job nobody can close.
        serverBackupStatusId = reportContainerJob("RUNNING", "pid", "0", 1, false, "", "0").jobId;
        if (!serverBackupStatusId.empty()) keepContainerJob();
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpJobLog()->error("error while send backup status {}", e.what());
    }
}

void NewBackUpJob::runPostScript() {
    if (!postScriptDue_) return;
    // Cleared before the script starts, so the script runs at most once each time it becomes due.
    // When a run fails after its post script, handleFailure() calls this method again and nothing
    // happens; the same holds if the script call itself throws.
    postScriptDue_ = false;
    ++postScriptRuns_;
    runScripts(POST_SCRIPT, manual);
}

// ---------------------------------------------------------------------------
// The run

void NewBackUpJob::run() {
    // The slot object lives until run() returns, so the failure handling below is covered by it as
    // well. A run refused here has touched neither the database nor the server.
    const BackupRunSlot slot(order.slotHeld);
    if (!slot) {
        newBackUpJobLog()->info("backUpStarted:{}", NotificationHelper::isBackUpStarted());
        outcome = "already running";
        return;
    }
    // Declared outside the guarded call so that the handlers below see how far cycle() got. An id
    // of 0 means that the failure came before the run's row was added.
    BackupActivityTO activity;
    // The run's outermost guard: whatever failed, the run ends and its row is closed.
    const RunEnd end = RunEnd::of([&] { cycle(activity); }, RunEnd::Faults::Sorted);
    if (!end) return;
    // The user's stop ends the run wherever it came (a cut exchange fails
    // as it ends): as the user's stop, not as the failure it caused.
    if (stoppedByUser()) {
        const RunEnd stopped = RunEnd::of([&] { endStoppedByUser(activity); }, RunEnd::Faults::Sorted);
        if (stopped) newBackUpJobLog()->error("The stopped run could not be closed: {}", stopped.what);
        return;
    }
    failure = end.what;
    switch (end.kind) {
        case RunEnd::Kind::Base:
            newBackUpJobLog()->error("baseException {}", end.what);
            handleFailure(activity, "ABORTED");
            break;
        case RunEnd::Kind::Runtime:
            newBackUpJobLog()->error("Exception :{}", end.what);
            jobSucceded = false;
            outcome = "failed";
            runPostScript();
            break;
        default:
            newBackUpJobLog()->error("Unkown Exception :{}", end.what);
            handleFailure(activity, "FAILED");
            break;
    }
}

void NewBackUpJob::logNotBackedUp() const {
    for (const auto& file : notBackedUp)
        newBackUpJobLog()->warn("Not backed up ({}): {}", file.reason, fs::printable(file.path));
}

// Adds the number of files left out to an outcome: "uploaded" with two files left out becomes
// "uploaded, 2 not backed up". With none it stays as it is.
std::string NewBackUpJob::withNotBackedUp(const std::string& reached) const {
    return notBackedUp.empty() ? reached : reached + ", " + std::to_string(notBackedUp.size()) + " not backed up";
}

// The reason is noted before the stop is requested: whoever wakes up because of the stop must
// already find that the user asked for it, or run() would close the run as a failure.
void NewBackUpJob::stopRun(bool userForced) {
    if (userForced) stoppedByUser_ = true;
    requestStop();
}

// Ends the run at a place where nothing is half done, by an exception that unwinds cycle() up to
// run(). Put a call after each long step; a step that has no such check behind it delays the stop
// until the next one.
void NewBackUpJob::stopPoint() const {
    if (stopRequested()) throw InterruptedException();
}

// Closes a run the user stopped, from any stage. What was opened is judged by the activity alone:
// its id tells whether there is a row, its status whether a crawl was under way, its batch status
// whether a batch needs a failed report.
void NewBackUpJob::endStoppedByUser(BackupActivityTO& activity) {
    newBackUpJobLog()->info("The user stopped the backup");
    outcome = "stopped by the user";
    jobSucceded = false;
    BackupActivityHistoryDAOImpl activityDao(files.activityDb);
    // The status is compared before it is overwritten with STOPPED below; the other way round, a
    // crawl cut off half way would not be recognised and its tables would not be put back.
    if (activity.backupActivityID != 0) {
        // A crawl cut off (or not yet uploaded) is undone as after a kill.
        if (orEmpty(activity.backupActivityStatus) == name(CrawlLifecycle::SCANNING))
            BackupCrawler(files).validatePreviousBackupCrawlStatus();
        activity.backupActivityStatus = name(CrawlLifecycle::STOPPED);
        activity.failCode = BackupLiterals::USER_FORCED_STOP_BKUP_CODE;
        activityDao.updateEventToBackupActivityHistoryTable(activity);
        activityDao.updateFailCodeToBackupActivityHistoryTable(activity);
        // Its batch, when one was opened, ends as a stopped upload's does.
        if (orEmpty(activity.batchStatus) == name(BackupLifeCycle::STARTED))
            PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
    }
    // A server that cannot be reached must not keep the post script from running or the tray from
    // returning to its normal picture, so a failure of the report ends here.
    try {
        sendContainerStatus("FAILED", "pid", 4, true);
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpJobLog()->error("Could not update Status {}", e.what());
    }
    NotificationHelper::setCurrentContainerJobId("0");
    runPostScript();
    updateSystrayImageAccordingToStage(SyncConstants::CORVANA_IMAGE());
}

// Closes a run that failed. The row becomes ABORTED locally first, then the server is told with
// the given status, and a failure of that report is logged so that the remaining steps still run.
void NewBackUpJob::handleFailure(BackupActivityTO& activity, const std::string& containerStatus) {
    outcome = "aborted";
    if (activity.backupActivityID != 0) {
        activity.backupActivityStatus = name(CrawlLifecycle::ABORTED);
        BackupActivityHistoryDAOImpl(files.activityDb).updateEventToBackupActivityHistoryTable(activity);
    }
    updateSystrayImageAccordingToStage(SyncConstants::CORVANA_NOINTERNET_ICON());
    NotificationHelper::setBackupStatus(0);
    try {
        sendContainerStatus(containerStatus, "pid", 4, true);
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpJobLog()->error("Could not update Status {}", e.what());
    }
    NotificationHelper::setCurrentContainerJobId("0");
    jobSucceded = false;
    runPostScript();
}

// The body of a run. It handles few failures itself and lets the rest reach run(). The activity is
// filled in step by step, and whatever it holds when an exception leaves is what the handlers work
// with.
void NewBackUpJob::cycle(BackupActivityTO& activity) {
    BackupActivityHistoryDAOImpl activityDao(files.activityDb);
    // No job yet: it is opened (or taken over from an interrupted run) below.
    serverBackupStatusId.clear();
    jobContainer_.reset();
    notBackedUp.clear();
    notWalked_ = 0;
    crawledFolders_.clear();
    NotificationHelper::setTotalBackupCount(0);
    NotificationHelper::setNoOfFilesToBeBackedUp(0);

    // The tables are created before anything is read: the status check that follows already looks
    // into the activity and image tables, which do not exist on a first run.
    BackupCrawler crawler(files);
    crawler.createTables();
    activityDao.createBackupActivityHistoryDB();
    BackUpFolderDAOImpl(files.backUpDb).createBackUpTable();
    FullBackupInfoTableDAOImpl(files.backUpDb).createBackupInfoTable();

    // This call decides whether the run resumes; fullBackupOnDemand() and the order's own type
    // come after it because they may withdraw that decision, never the reverse.
    validatePreviousBackupStatus();
    Checkpoints::pass("backup.afterStatus");
    stopPoint();
    fullBackupOnDemand();

    newBackUpJobLog()->info("Device Blocked: {}", SettingHelper::isDeviceBlocked());
    newBackUpJobLog()->info("After validating previous backup.");
    // Without a time of a last successful crawl there is nothing to compare with, so the upload is
    // started as a full one.
    if (backupStatusElement_->lastSuccessfulCrawlTimeStamp == 0) backupType = "FULL";
    if (order.full()) restart = false;

    std::string countText;
    std::int64_t count = 0;
    // The resumed run neither crawls nor runs the pre script nor takes new snapshots: it sends the
    // rest of the rows the interrupted run left in the crawl table, under that crawl's time.
    if (restart) {
        // Jobs whose close the server did not take are closed first.
        try {
            closeUnclosedJobs();
        } catch (const std::exception& e) {
            passFaults(e);
            newBackUpJobLog()->error("error while send backup status {}", e.what());
        }
        // The interrupted run's container job goes on with this run.
        const StoredContainerJob stored = storedContainerJob();
        // The open job is taken over when it belongs to the container of this order, or when no
        // container was stored with it. Otherwise the id stays empty, and openContainerJob() below
        // closes the foreign job under its own container and opens a new one.
        const bool ownJob = !stored.container || stored.container->name == order.containers;
        if (ownJob) {
            serverBackupStatusId = stored.id;
            jobContainer_ = stored.container;
        }
        // None kept (the interrupted run closed its job as it stopped short,
        // or never opened one), or one of another container (closed as
        // failed under it): this run opens its own, so that no report goes
        // without a job id.
        if (serverBackupStatusId.empty()) openContainerJob();
        stopPoint();
        // Resume: from the confirmed watermark and the server's restart id.
        const auto previous = activityDao.getCurrentStatusFromBackupActivityHistoryTable();
        // The watermark of the interrupted run: the highest row id up to which nothing is left to
        // send. Without a row it is 0, and the whole table is sent.
        const std::int64_t w = previous ? previous->restartID : 0;
        std::int64_t serverId = 0;
        if (backupStatusElement_->backupLogElement) {
            serverId = backupStatusElement_->backupLogElement->restartId;
            newBackUpJobLog()->info("Restart Id is: {}", serverId);
        }
        firstIdToProcess = firstIdToResume(serverId, w);
        // Asks for the rows behind the last finished id, so the number is what this run still has
        // to send and not the size of the crawl. A resume at 121 passes 120; a new run passes 0 to
        // count the whole table.
        count = crawler.crawlDao.getCountOfTableForGivenId(static_cast<std::int32_t>(firstIdToProcess - 1));
        newBackUpJobLog()->info("CRAWL COUNT : {}", count);
        NotificationHelper::setNoOfFilesToBeBackedUp(static_cast<int>(count));
        countText = std::to_string(count);
        if (auto dedups = crawler.imageDao.getListOfDedupsFromTable()) dedupToSet_ = *dedups;
        // Every row had been confirmed and just the closing of the batch was missing. The old
        // batch is reported as completed with its own counts and crawl time, and no new batch is
        // opened.
        if (count == 0) {
            newBackUpJobLog()->info("BACKUP LIST IS ZERO");
            outcome = "resumed, nothing left";
            auto row = activityDao.getCurrentStatusFromBackupActivityHistoryTable();
            if (row) {
                const Text answer =
                    backupBatchInitiated("COMPLETED", batchToResume_, 0, row->failCode, row->totalUploadSize,
                                         row->backupUploadCount, 0, activityDao.crawlTimeOf(*row));
                // The interrupted run's row: its batch is complete now.
                if (answer && *answer != "-1" && orEmpty(row->batchStatus) == name(BackupLifeCycle::STARTED)) {
                    // Changed only after the server accepted the report. After a refusal the row
                    // still names a started batch, and a later run can find it and close it again.
                    row->batchStatus = name(BackupLifeCycle::COMPLETED);
                    if (orEmpty(row->backupActivityStatus) == name(CrawlLifecycle::INPROGRESS))
                        row->backupActivityStatus = name(CrawlLifecycle::FINISHED);
                    activityDao.updateEventToBackupActivityHistoryTable(*row);
                }
            }
            postScriptDue_ = true;
            sendContainerStatus("COMPLETED", "pid", 4, true);
            runPostScript();
            NotificationHelper::setCurrentContainerJobId("0");
            if (shadowCopiesWanted()) deleteVsnapshot(bkpFolderList);
            updateSystrayImageAccordingToStage(SyncConstants::CORVANA_IMAGE());
            return;
        }
        outcome = "resumed";
        activity.backupActivityStatus = name(CrawlLifecycle::SCANNING);
        activity.backupActivityTimeStamp = nowMs();
        activity.batchId = "-1";
        activity.fullBackup = isFullBackup ? "true" : "false";
        // A resumed run rotates nothing: a kill before its batch opens
        // leaves the generations as they are.
        activity.backupActivityID = activityDao.addScanningEventToBackupActivityHistoryTable(activity, 0);
        // The new row has its own id but names the activity whose crawl it uploads. If activity 7
        // crawled, and run 8 resumes it and is cut off too, row 8 still points to 7, and the next
        // run recognises that the table holds the right rows.
        activityDao.storeRunOwner(activity.backupActivityID, {order.containers, crawlOfResumed_, rotationResumed_});
        // The row's time is this run's start (rows are unique by time); the
        // crawl it uploads is older. The next run resumes with that crawl's
        // time or reports it when it closes this batch: a later time would
        // pass over changes made since that crawl.
        if (!crawlTimeStamp.empty()) activityDao.storeCrawlTimeOf(activity.backupActivityID, crawlTimeStamp);
        // The position is carried over into the new row before the upload starts. A resume at 121
        // stores 120, so a run killed before its first confirmed batch is resumed at 121 again and
        // not at 1.
        activity.restartID = firstIdToProcess - 1;
        activityDao.updateRestartIdINBackupActivityHistoryTable(activity);
        // The post-backup script of the interrupted run is still owed.
        postScriptDue_ = true;
        upload(activity, countText, count);
        return;
    }

    // A new run.
    newBackUpJobLog()->info("Inside restart False.");
    // The job is opened before the folders are chosen and the pre script runs, so that a run
    // ending in one of these steps has a job under which to report it.
    openContainerJob();
    chooseFolders();
    stopPoint();

    // Pre-backup script (skipped for a device the server holds blocked).
    const auto device = PolicyManagementServerHelper::getsServerBackupDeviceDetails();
    // Set before the pre script starts, and also when it is skipped: a pre script that fails half
    // way may have halted something that the post script has to bring back.
    postScriptDue_ = true;
    // If the server gives no device details, the device counts as not blocked and the script runs.
    if (!(device && device->blocked)) {
        const CalloutResult script = runScripts(PRE_SCRIPT, manual);
        const std::string type = NotificationHelper::getCurrentContainerType();
        // A failed pre script ends the run just for a container whose type is known and is not
        // plain files; there the backup goes on regardless. The type was set by chooseFolders(),
        // which therefore has to run earlier.
        if (script != CalloutResult::Ran && !type.empty() && !ascii::equalsIgnoreCase(type, "flatfiles")) {
            newBackUpJobLog()->info("Script failed to run hence terminating");
            outcome = "pre-script failed";
            // The user asked for nothing else than this backup: the tray says
            // why it did not start.
            updateSystrayToolTipNotification(PRE_SCRIPT_STOPPED_TITLE,
                                             preScriptStoppedMessage(script, order.containers));
            const std::string size = std::to_string(backupSizeOnDisk);
            const bool taken = reportContainerJob("FAILED", "pid", size, 4, true, serverBackupStatusId, "0").taken();
            if (!serverBackupStatusId.empty())
                settleClosedJob({serverBackupStatusId, "FAILED", size, jobContainer_}, taken);
            NotificationHelper::setCurrentContainerJobId("0");
            updateSystrayImageAccordingToStage(SyncConstants::CORVANA_IMAGE());
            runPostScript();
            return;
        }
    }

    stopPoint();

    // Snapshots.
    newBackUpJobLog()->info("os {}", platform::current().osName());
    newBackUpJobLog()->info("VSS ENABLED {}", orNull(SettingHelper::getIsVssEnabled()));
    if (shadowCopiesWanted()) {
        newBackUpJobLog()->info("Before calling delete");
        // Snapshots left by an earlier run are removed before new ones are taken of the same
        // folders, so the crawl does not read an old state.
        deleteVsnapshot(bkpFolderList);
        newBackUpJobLog()->info("Before calling create after delete");
        createVsnapshot(bkpFolderList);
        newBackUpJobLog()->info("After creating snapshot");
    }
    stopPoint();

    // Crawl and change detection.
    std::vector<BackupTO> deletedSet;
    // Undoes a crawl that was cut off before. It has to come before this run adds its own SCANNING
    // row and plans its rotation, since it looks for just such an unfinished crawl.
    crawler.validatePreviousBackupCrawlStatus();
    activity.backupActivityStatus = name(CrawlLifecycle::SCANNING);
    activity.backupActivityTimeStamp = nowMs();
    activity.batchId = "-1";
    activity.fullBackup = isFullBackup ? "true" : "false";
    activity.restartID = 0;  // nothing confirmed yet
    const std::int64_t rotation = crawler.planRotation();
    activity.backupActivityID = activityDao.addScanningEventToBackupActivityHistoryTable(activity, rotation);
    // A run that crawls names itself as the owner of the crawl; a resumed run names the earlier
    // one. interruptedRunOfThisContainer() compares these ids to tell whether the crawl table
    // still belongs to the run to be resumed.
    activityDao.storeRunOwner(activity.backupActivityID, {order.containers, activity.backupActivityID, rotation});
    activityDao.updateRestartIdINBackupActivityHistoryTable(activity);
    Checkpoints::pass("backup.scanning");
    const std::int64_t lastCrawl = backupStatusElement_->lastSuccessfulCrawlTimeStamp;
    crawler.betweenRotations = [] { Checkpoints::pass("backup.betweenRotations"); };
    crawler.afterFlush = [] { Checkpoints::pass("backup.crawlFlushed"); };
    crawler.otherContainersFolders = otherContainersFolders();
    crawler.policyName = order.policy;
    crawler.stop = stopToken();
    crawler.scanFileSystem(bkpFolderList, lastCrawl);
    stopPoint();
    // The crawl's time is its start, recorded with the SCANNING row (before
    // the rotation): every report of this batch, and the run that resumes
    // or closes it from that row, names the same time.
    crawlTimeStamp = activity.backupActivityTimeStamp ? *activity.backupActivityTimeStamp : crawler.crawlTimeStamp;
    backupSizeOnDisk = crawler.backupSizeOnDisk;
    entriesLeftOutForNames = crawler.entriesLeftOutForNames;
    // What the crawl did not walk is not backed up: the run names it with
    // the files the upload leaves out.
    for (const auto& folder : crawler.foldersNotWalked) notBackedUp.push_back({folder.path, folder.reason});
    // Remembers how many entries are folders. They have no crawl row, so upload() must subtract
    // them before it compares files sent and left out with the number of rows.
    notWalked_ = notBackedUp.size();
    crawledFolders_ = crawler.foldersWalked;
    sendContainerStatus("RUNNING", "pid", 2, false);
    crawler.updateCrawlTableAndGetDeletedFiles(deletedSet, lastCrawl, &*backupStatusElement_);
    stopPoint();
    // Folders that are gone.
    {
        std::string missing;
        for (const auto& f : bkpFolderList) {
            std::error_code ec;
            if (f.folderPath && !std::filesystem::exists(*f.folderPath, ec)) missing += *f.folderPath + "\n";
        }
        if (!missing.empty()) updateSystrayToolTipNotification("Following folder or drive does not exist", missing);
        if (!crawler.replacedFolders.empty()) {
            std::string replaced;
            for (const auto& f : crawler.replacedFolders) replaced += f + "\n";
            updateSystrayToolTipNotification(
                REPLACED_FOLDERS_TITLE,
                replaced +
                    "Not the folder backed up before (replaced, or its disk is not mounted): its files are kept in "
                    "the backup as they were. To back up the folder now at that place, create the file " +
                    crawler.foldersAcceptance.string());
        }
    }
    count = crawler.crawlDao.getCountOfTableForGivenId(0);
    newBackUpJobLog()->info("count from crawl table is:{}", count);
    // A page of one row is read merely to learn whether there is a row not yet started; an absent
    // answer counts as none.
    const bool anyRow = !crawler.crawlDao.readNotStartedPage(0, 1).value_or(std::vector<BackupTO>{}).empty();
    // The server is asked about changes only if there was an earlier crawl to compare with.
    // Deleted files alone are reason enough: they must reach the server even when no file is left
    // to upload. A first backup skips this step and uploads the whole table.
    if (lastCrawl != 0 && (anyRow || !deletedSet.empty())) {
        BackupValidation validation(*this, *backupAdapter, crawler.imageDao);
        if (refreshAddress) validation.refreshAddress = refreshAddress;
        validation.crawlFileLimit = getCrawlLimit();
        Checkpoints::pass("backup.beforeValidation");
        {
            const ExchangeStopScope cutByStop(stopToken());
            validation.chunkCrawlRowsAndCallForUpload(crawler.crawlDao, deletedSet);
        }
        stopPoint();
        dedupToSet_ = validation.dedupToSet;
        // Counted again because the validation works on the crawl rows; the old number would make
        // a complete upload look short.
        count = crawler.crawlDao.getCountOfTableForGivenId(0);
    }
    countText = std::to_string(count);
    // A run without anything to send opens no batch. Its row ends FINISHED with the batch id "-1",
    // and the container job still gets its COMPLETED report.
    if (count == 0) {
        newBackUpJobLog()->info("Backup List is zero");
        logNotBackedUp();
        outcome = withNotBackedUp("nothing to upload");
        activity.backupActivityStatus = name(CrawlLifecycle::FINISHED);
        activityDao.updateEventToBackupActivityHistoryTable(activity);
        sendContainerStatus("COMPLETED", "pid", 4, true);
        runPostScript();
        NotificationHelper::setCurrentContainerJobId("0");
        if (shadowCopiesWanted()) deleteVsnapshot(bkpFolderList);
        updateSystrayImageAccordingToStage(SyncConstants::CORVANA_IMAGE());
        return;
    }
    NotificationHelper::setNoOfFilesToBeBackedUp(static_cast<int>(count));
    newBackUpJobLog()->info("BACKUPLIST SIZE :{}", count);
    firstIdToProcess = 1;
    upload(activity, countText, count);
}

// Opens a batch, waits for the upload and closes the batch by comparing the counts. cycle() must
// have set the first id, the crawl time and the de-duplicated set, and the activity must already
// have its row.
void NewBackUpJob::upload(BackupActivityTO& activity, const std::string& countText, std::int64_t count) {
    // No batch is opened for a run that was stopped.
    stopPoint();
    BackupActivityHistoryDAOImpl activityDao(files.activityDb);
    activity.batchStatus = name(BackupLifeCycle::STARTED);
    const Text batch = backupBatchInitiated("STARTED", Text(""), 0, activity.failCode, 0, "0/" + countText,
                                            static_cast<std::int32_t>(count), crawlTimeStamp);
    // After a refusal the row keeps "-1" as its batch id, which interruptedRunOfThisContainer()
    // does not accept as a batch to resume. The container job is closed as ABORTED, and the post
    // script still runs.
    if (!batch || batch->empty() || *batch == "-1") {
        outcome = "batch refused";
        activity.backupActivityStatus = name(CrawlLifecycle::ABORTED);
        activityDao.updateEventToBackupActivityHistoryTable(activity);
        updateSystrayImageAccordingToStage(SyncConstants::CORVANA_NOINTERNET_ICON());
        NotificationHelper::setBackupStatus(0);
        sendContainerStatus("ABORTED", "pid", 4, true);
        runPostScript();
        NotificationHelper::setCurrentContainerJobId("0");
        jobSucceded = false;
        return;
    }
    newBackUpJobLog()->info("batch id for this backup is:{}", *batch);
    newBackUpJobLog()->info("status:{}", "STARTED");
    activity.batchId = batch;
    // Closes the batch of an earlier run, also the one being resumed, now that the new batch is
    // open. It has to happen before this run's row is stored with a started batch, as the check
    // would take that row for the interrupted one and fail it.
    validatePreviousBackupActivity();
    activity.backupActivityStatus = name(CrawlLifecycle::INPROGRESS);
    // From here on the row carries the time of the crawl, not of this run's start. The completed
    // report and the times stored for the folders below are read from this field.
    activity.backupActivityTimeStamp = crawlTimeStamp.empty() ? nowMs() : crawlTimeStamp;
    activity.backupUploadCount = "0/" + countText;
    activityDao.updateEventToBackupActivityHistoryTable(activity);
    Checkpoints::pass("backup.batchOpened");
    newBackUpJobLog()->info("BEFORE STARTING BACKUP THREAD");
    sendContainerStatus("RUNNING", *batch, 3, false);

    // Returns when the upload has ended, whether by finishing, failing or being stopped. Its
    // results come back through notBackedUp and the shared counters, not through a return value.
    startBackUpThread(dedupToSet_, restart, firstIdToProcess, backupType);
    // The upload job took its own copy of the set, so the memory can be given back here.
    dedupToSet_.clear();
    newBackUpJobLog()->info("BACKUP FINISHED");
    SettingHelper::setLastSuccessfulBackup(platform::current().clock().nowMillis());

    const int uploaded = NotificationHelper::getTotalBackupCount();
    // Every file was either sent or left out for a reason of its own (one
    // that cannot be read is no failure of the run: it is reported and
    // offered again by the next run).
    const std::size_t leftOutByUpload = notBackedUp.size() - std::min(notWalked_, notBackedUp.size());
    // With 500 rows, 497 files sent and 5 entries not backed up, of which 2 are folders never
    // walked, the upload left out 3 files and 497 + 3 = 500 counts as complete. The counter was
    // set to 0 by cycle() and a resumed run's count covers its remaining rows, so both sides speak
    // of this run alone.
    const bool all = static_cast<std::int64_t>(uploaded) + static_cast<std::int64_t>(leftOutByUpload) == count;
    logNotBackedUp();
    activity.backupActivityStatus = name(all ? CrawlLifecycle::FINISHED : CrawlLifecycle::STOPPED);
    activity.backupUploadCount = std::to_string(uploaded) + "/" + countText;
    activity.totalUploadSize = NotificationHelper::getTotalUploadSize();
    activityDao.updateEventToBackupActivityHistoryTable(activity);
    newBackUpJobLog()->info("TOTAL FILES UPLOADED {}", uploaded);

    if (all) {
        outcome = withNotBackedUp("uploaded");
        activity.batchStatus = name(BackupLifeCycle::COMPLETED);
        activity.failCode = 0;
        activityDao.updateFailCodeToBackupActivityHistoryTable(activity);
        const Text answer = backupBatchInitiated("COMPLETED", activity.batchId, uploaded, 0, activity.totalUploadSize,
                                                 activity.backupUploadCount, static_cast<std::int32_t>(count),
                                                 activity.backupActivityTimeStamp);
        Checkpoints::pass("backup.afterCompleted");
        // The completed batch is stored, and the container job closed, only once the server has
        // accepted it. Otherwise the job's file remains, and a later run may resume with no rows
        // left and report the batch again.
        if (answer && *answer != "-1") {
            newBackUpJobLog()->info("BATCH ID FOR THIS BACKUP IS : {}", *answer);
            newBackUpJobLog()->info("STATUS : COMPLETED");
            activity.batchId = answer;
            activityDao.updateEventToBackupActivityHistoryTable(activity);
            newBackUpJobLog()->info("is full backup ::: {}", order.backupType);
            sendContainerStatus("COMPLETED", "pid", 4, true);
            NotificationHelper::setCurrentContainerJobId("0");
            // What changes in these folders after this crawl, the next run
            // of theirs finds, whatever other folders are backed up between.
            std::int64_t crawlTime = 0;
            const std::string& time = orEmpty(activity.backupActivityTimeStamp);
            // Empty for a resumed run, which walked no folder itself, so no time is stored then. A
            // time that is not a number is passed over rather than stored as 0, which would stand
            // for "never crawled".
            if (!crawledFolders_.empty() &&
                std::from_chars(time.data(), time.data() + time.size(), crawlTime).ec == std::errc{})
                activityDao.storeFolderCrawlTimes(crawledFolders_, crawlTime);
            // A backup type containing an 'F' is a full one; its time is kept for this container
            // alone.
            if (order.backupType.find('F') != std::string::npos)
                BackupPolicyDAOImpl(files.backUpDb)
                    .updateFullBackupTimestamp(activity.backupActivityTimeStamp, Text(order.containers));
            if (shadowCopiesWanted()) {
                newBackUpJobLog()->info("Before calling delete");
                deleteVsnapshot(bkpFolderList);
            }
        }
    } else {
        outcome = "stopped short";
        jobSucceded = false;
        // The upload runs in its own object and leaves its reason in the activity table, so it is
        // read back from there. Without a row the network error stands in for it.
        const auto row = activityDao.getCurrentStatusFromBackupActivityHistoryTable();
        std::int32_t f = row ? row->failCode : BackupLiterals::NETWORK_ERROR_WHILE_BKUP_CODE;
        // The user's stop, whenever it came (also before the upload had
        // begun), is what stopped the upload.
        if (stoppedByUser() && f != BackupLiterals::USER_FORCED_STOP_BKUP_CODE) {
            f = BackupLiterals::USER_FORCED_STOP_BKUP_CODE;
            activity.failCode = f;
            activityDao.updateFailCodeToBackupActivityHistoryTable(activity);
        }
        // Asks first whether the code calls for a ping at all, since the ping is a network
        // exchange. For the user's stop there is none, ping stays 0 and the second call below
        // gives the same branch.
        const bool pingNeeded = failCodeBranch(f, 400).pinged;
        const int ping = pingNeeded ? backupAdapter->pingOssory(orEmpty(SettingHelper::getCurrentCloudIpAddress())) : 0;
        const FailCodeBranch b = failCodeBranch(f, ping);
        if (b.jobStatusCode) jobStatusCode = *b.jobStatusCode;
        if (b.pinged && ping == 400) newBackUpJobLog()->info("Backup Fail code>>>>>$$$$ {}", f);
        if (b.storedFailCode) PolicyManagementServerHelper::updateFailCodeToActivityHistory(*b.storedFailCode);
        if (b.statisticsFailed) PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
        newBackUpJobLog()->info("is full backup ::: {}", order.backupType);
        sendContainerStatus("FAILED", "pid", 4, true);
        NotificationHelper::setCurrentContainerJobId("0");
    }
    runPostScript();
    updateSystrayImageAccordingToStage(SyncConstants::CORVANA_IMAGE());
    // On the job's own thread, with its upload already joined, WindowsBackupJob::pauseBackup()
    // finds nothing to stop and returns.
    pauseBackup(false);
}

// Returns the row of the run to resume, or nothing if one of the conditions fails. On success it
// also keeps the crawl's owner and rotation for the new row, and it may drop the server's restart
// id from s, so call it before that id is used.
std::optional<BackupActivityTO> NewBackUpJob::interruptedRunOfThisContainer(BackupStatusElement& s,
                                                                            BackupActivityHistoryDAOImpl& activityDao) {
    // The last run's row, with its batch opened and not completed.
    auto row = activityDao.getCurrentStatusFromBackupActivityHistoryTable();
    if (!row) return std::nullopt;
    const std::string batchStatus = orEmpty(row->batchStatus);
    // A batch already marked FAILED can be resumed as well: a run that stopped short has its batch
    // closed that way while its rows are still waiting in the table.
    if (batchStatus != name(BackupLifeCycle::STARTED) && batchStatus != name(BackupLifeCycle::FAILED))
        return std::nullopt;
    const std::string& batch = orEmpty(row->batchId);
    if (batch.empty() || batch == "-1") return std::nullopt;
    // Run for this container: another container's rows wait for its own run,
    // under its own name, job and policy.
    const auto owner = activityDao.runOwnerOf(row->backupActivityID);
    if (!owner || owner->container != order.containers) return std::nullopt;
    // The crawl table still holds the crawl that run uploaded: no run crawled
    // since (a run cut off while it crawled, too, has rotated the tables).
    const auto newest = activityDao.getScanStatusFromBackupActivityHistoryTable();
    const auto newestOwner = newest ? activityDao.runOwnerOf(newest->backupActivityID) : std::nullopt;
    // Example: activity 7 crawled and was cut off. If the newest row is its resume 8, both name
    // crawl 7 and the rows are usable. If a run 9 has crawled since, the newest row names 9, the
    // table holds other files, and the ids of run 7 would point to the wrong rows.
    if (!newestOwner || newestOwner->crawlOf != owner->crawlOf) return std::nullopt;
    if (s.batchId && *s.batchId == batch) {
        // The server completed it.
        if (sameIgnoringCase(s.status, "COMPLETED")) return std::nullopt;
    } else {
        // The answer names another job's batch (the sync's, on the same
        // device): its restart id is not this batch's.
        s.backupLogElement.reset();
    }
    crawlOfResumed_ = owner->crawlOf;
    rotationResumed_ = owner->rotation;
    return row;
}

// Asks the server for the last backup and settles from its answer and the local rows whether to
// resume and from which crawl time changes count. The request is cut off by a stop of the run,
// which stopPoint() then turns into the end of the run.
void NewBackUpJob::validatePreviousBackupStatus() {
    BackupCrawler crawler(files);
    BackupValidation validation(*this, *backupAdapter, crawler.imageDao);
    if (refreshAddress) validation.refreshAddress = refreshAddress;
    std::optional<BackupStatusElement> status;
    {
        const ExchangeStopScope cutByStop(stopToken());
        status = validation.getStatusOfBackup();
    }
    newBackUpJobLog()->info("After validate previous backup status");
    stopPoint();
    // Without an answer it is unknown what the server holds, so the run ends here, before a row is
    // added or a table rotated.
    if (!status || status->responseCode != 200) throw CrawlAdapterException(Text("Get backup status failed"));
    backupStatusElement_ = std::move(status);
    batchToResume_.reset();
    // Refers to the member, not to a copy: the corrections made below, such as a crawl time taken
    // from the local rows, are what cycle() reads afterwards.
    BackupStatusElement& s = *backupStatusElement_;
    BackupActivityHistoryDAOImpl activityDao(files.activityDb);
    const bool batchEmpty = !s.batchId || s.batchId->empty();
    const bool completed = sameIgnoringCase(s.status, "COMPLETED");
    // No batch means that the server knows of no backup. The crawl time is set to 0 even if the
    // answer had one, which makes cycle() start a full upload.
    if (batchEmpty) {
        s.lastSuccessfulCrawlTimeStamp = 0;
        restart = false;
        return;
    }
    // Only a batch that a run of this container opened, and whose crawl rows
    // are still there, is resumed, also after a first backup (last crawl
    // time 0), whose rows would otherwise never be sent. Any other batch the
    // answer names (the sync's, another container's) stays as its job
    // reported it: this run crawls.
    if (const auto own = interruptedRunOfThisContainer(s, activityDao)) {
        newBackUpJobLog()->info("resuming the interrupted backup of the local activity {}", own->backupActivityID);
        // The crawl being resumed is that of the interrupted run: its time
        // (a later one, the last crawl of another job, would pass over
        // changes made since this crawl).
        const Text rowCrawlTime = activityDao.crawlTimeOf(*own);
        crawlTimeStamp = rowCrawlTime ? *rowCrawlTime : std::to_string(s.lastSuccessfulCrawlTimeStamp);
        batchToResume_ = own->batchId;
        restart = true;
        isFullBackup = s.isFullBackup || sameIgnoringCase(own->fullBackup, "true");
        return;
    }
    if (s.lastSuccessfulCrawlTimeStamp == 0) {
        newBackUpJobLog()->info("inside crawl time stamp 0 so take it from local activity");
        // The server knows no crawl time, or names another job's batch (the
        // sync's, on the same endpoint). A row whose batch did not complete
        // never stands for the last successful crawl.
        const auto row = activityDao.getCurrentStatusFromBackupActivityHistoryTable();
        if (!row) return;
        // The newest row serves only if its batch completed. A run that found nothing to upload,
        // or one that was cut off, has no completed batch, and an older row that has one is looked
        // for instead; taking the time of a cut-off run would pass over files it did not send.
        const bool interrupted = orEmpty(row->batchStatus) != name(BackupLifeCycle::COMPLETED);
        const auto last = interrupted ? activityDao.getLastCompletedBatchFromBackupActivityHistoryTable() : row;
        if (last) s.lastSuccessfulCrawlTimeStamp = parseLong(activityDao.crawlTimeOf(*last));
        // Without a completed batch the time remains 0, and the run becomes a full one.
        if (!last) return;
        newBackUpJobLog()->info("local activity activity timestamp...{}", s.lastSuccessfulCrawlTimeStamp);
        if (auto rows = BackUpImageDAOImpl(files.backUpDb).readAllEntriesFromBackupImageTable())
            crawler.imageDao.insertListOfBackupTOsIntoTable(*rows);
        newBackUpJobLog()->info("After creating the prev bkit with old table");
        restart = false;
        return;
    }
    if (completed) return;
    crawlTimeStamp = std::to_string(s.lastSuccessfulCrawlTimeStamp);
}

// Carries out a request for a full backup that was left in the marker table; just its first row
// counts. Emptying the crawl and image tables with their earlier generations leaves nothing to
// compare with, so the files are taken as new.
void NewBackUpJob::fullBackupOnDemand() {
    FullBackupInfoTableDAOImpl marker(files.backUpDb);
    const auto rows = marker.getBackupInfoDetails();
    if (!rows || rows->empty()) return;
    newBackUpJobLog()->info("Inside getting full backup info details...");
    FullBackupInfoTO first = rows->front();
    if (!first.isFullBackup) return;
    newBackUpJobLog()->info("cleared tables for full backup again");
    NewBackUpCrawlDAOImpl crawl(files.backUpCrawlDb);
    crawl.deleteEntireTable();
    crawl.deleteEntirePrevCrawlTable();
    crawl.deleteEntireOldBackpCrawlTable();
    NewBackupImageDAOImpl image(files.backUpDb);
    image.clearEntireTable();
    image.clearEntirePrevBackupImageTable();
    image.clearEntireOldBackupImageTable();
    // The rows a resume would have sent were deleted above, so a resume decided earlier is
    // withdrawn.
    restart = false;
    isFullBackup = true;
    // The request is lowered after the tables have been emptied: a run cut off before this point
    // finds it still set and empties them again, which does no harm.
    first.isFullBackup = false;
    marker.clearEntireTable();
    marker.insertIntoBackupInfoTable(first);
}

// Closes what the previous run left open, the batch and the activity each on its own. The batch is
// marked FAILED locally before the server is told, and its answer is only logged, so a refusal
// does not hold up the new upload.
void NewBackUpJob::validatePreviousBackupActivity() {
    BackupActivityHistoryDAOImpl activityDao(files.activityDb);
    auto row = activityDao.getCurrentStatusFromBackupActivityHistoryTable();
    if (!row) return;
    if (orEmpty(row->batchStatus) == name(BackupLifeCycle::STARTED)) {
        row->batchStatus = name(BackupLifeCycle::FAILED);
        newBackUpJobLog()->info("the fail code is:{}", row->failCode);
        activityDao.updateEventToBackupActivityHistoryTable(*row);
        const Text answer = backupBatchInitiated("FAILED", row->batchId, 0, row->failCode, row->totalUploadSize,
                                                 row->backupUploadCount, 0, activityDao.crawlTimeOf(*row));
        if (answer && *answer != "-1") {
            newBackUpJobLog()->info("status:failed");
            newBackUpJobLog()->info("batch id for this backup is:{}", *answer);
        }
    }
    if (orEmpty(row->backupActivityStatus) == name(CrawlLifecycle::INPROGRESS)) {
        row->backupActivityStatus = name(CrawlLifecycle::ABORTED);
        activityDao.updateEventToBackupActivityHistoryTable(*row);
    }
}

// Fills the list of folders and notes the container's type for the check of the pre script. A
// container of plain files is backed up from its own location; for another type, or without a
// known container, the folders configured under the order's policy are taken.
void NewBackUpJob::chooseFolders() {
    const auto configured =
        BackUpFolderDAOImpl(files.backUpDb).getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{});
    const auto containers = BackupPolicyDAOImpl(files.backUpDb)
                                .getCurrentContainerDetails(Text(order.containers), true)
                                .value_or(std::vector<ContainerDetailsTo>{});
    const std::string& policyName = order.policy;
    bkpFolderList.clear();
    if (!containers.empty()) {
        const ContainerDetailsTo& c = containers.front();
        NotificationHelper::setCurrentContainerType(orEmpty(c.containerType));
        if (sameIgnoringCase(c.containerType, "flatfiles")) {
            BackupFolderTO folder;
            folder.folderPath = c.containerLocation;
            folder.policyName = c.policyname;
            // The location has no configured entry of its own, so the id and sync details are
            // borrowed from the first folder with the same policy. If there is none, they keep
            // their defaults.
            for (const auto& f : configured) {
                if (orEmpty(f.policyName) == policyName) {
                    newBackUpJobLog()->info("policy matched..... true ");
                    folder.createBy = f.createBy;
                    folder.lastSyncTime = f.lastSyncTime;
                    folder.id = f.id;
                    break;
                }
            }
            bkpFolderList.push_back(folder);
            return;
        }
    }
    for (const auto& f : configured)
        if (orEmpty(f.policyName) == policyName) bkpFolderList.push_back(f);
}

// Lists the folders that other runs back up, without duplicates and without those of this run.
// bkpFolderList must have been filled by chooseFolders() first, or the run's own folders would be
// listed as foreign.
std::vector<std::string> NewBackUpJob::otherContainersFolders() const {
    const auto configured =
        BackUpFolderDAOImpl(files.backUpDb).getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{});
    const auto containers =
        BackupPolicyDAOImpl(files.backUpDb).getAllContainerDetails().value_or(std::vector<ContainerDetailsTo>{});
    std::vector<std::string> folders;
    const auto add = [&](const Text& folder) {
        const std::string path = orEmpty(folder);
        if (path.empty() || std::ranges::find(folders, path) != folders.end()) return;
        for (const auto& own : bkpFolderList)
            if (orEmpty(own.folderPath) == path) return;
        folders.push_back(path);
    };
    std::set<std::string> policiesOfFolders;  // the policies whose runs back up their folders
    for (const auto& c : containers) {
        if (sameIgnoringCase(c.containerType, "flatfiles"))
            add(c.containerLocation);
        else
            policiesOfFolders.insert(orEmpty(c.policyname));
    }
    // A policy's folders count when a container that is not plain files uses it, or when no
    // container uses it. If only a plain files container at /x uses the policy, /x is listed and a
    // folder /y configured under that policy is not, as no run of that container reads it.
    for (const auto& f : configured) {
        const std::string policy = orEmpty(f.policyName);
        const bool hasContainers = std::ranges::any_of(
            containers, [&](const ContainerDetailsTo& c) { return orEmpty(c.policyname) == policy; });
        if (policiesOfFolders.contains(policy) || !hasContainers) add(f.folderPath);
    }
    return folders;
}

std::string NewBackUpJob::preScriptStoppedMessage(CalloutResult result, const std::string& container) {
    return (result == CalloutResult::NotConfigured ? PRE_SCRIPT_NOT_SET_UP : PRE_SCRIPT_FAILED) + container + ".";
}

// Decided at the first call and kept: creating and deleting snapshots must follow the same answer
// throughout, even if the service goes away in between. The service is asked only when the setting
// is on.
bool NewBackUpJob::shadowCopiesWanted() {
    if (!snapshotsWanted_)
        snapshotsWanted_ = sameIgnoringCase(SettingHelper::getIsVssEnabled(), "true") && serviceAnswers();
    return *snapshotsWanted_;
}

// ---------------------------------------------------------------------------
// WindowsBackupJob

WindowsBackupJob::WindowsBackupJob(bool manual_, std::optional<DatabaseFiles> files_,
                                   std::shared_ptr<BackupAdapter> adapter)
    : NewBackUpJob(manual_, std::move(files_), std::move(adapter)) {}

WindowsBackupJob::WindowsBackupJob(BackupOrder order_, std::optional<DatabaseFiles> files_,
                                   std::shared_ptr<BackupAdapter> adapter)
    : NewBackUpJob(std::move(order_), std::move(files_), std::move(adapter)) {}

// The thread is stopped and joined here because run() calls methods overridden in this class; once
// this destructor has finished, those calls would no longer reach them.
WindowsBackupJob::~WindowsBackupJob() {
    stopAndJoin();
}

void WindowsBackupJob::updateSystrayToolTipNotification(const std::string& title, const std::string& message) {
    UIHelper::updateSystrayToolTipNotification(title, message);
}

namespace {

// The folders' paths for a snapshot request, each logged ("create" or "delete").
std::vector<std::string> snapshotPaths(const std::vector<BackupFolderTO>& folders, const char* action) {
    std::vector<std::string> paths;
    for (const auto& f : folders) {
        newBackUpJobLog()->info("snapfolders to {} : {}", action, orNull(f.folderPath));
        paths.push_back(orEmpty(f.folderPath));
    }
    return paths;
}

}  // namespace

void WindowsBackupJob::createVsnapshot(const std::vector<BackupFolderTO>& folders) {
    ListnerAdapter().createVsnapshot(snapshotPaths(folders, "create"));
}

void WindowsBackupJob::deleteVsnapshot(const std::vector<BackupFolderTO>& folders) {
    ListnerAdapter().deleteVsnapshot(snapshotPaths(folders, "delete"));
}

// An exception counts as a failed script, so cycle() treats it like a script that ran and failed
// instead of ending the run by the exception.
CalloutResult WindowsBackupJob::runScripts(const std::string& scriptType, bool manual_) {
    try {
        return VolumeShadowService().runBackupScript(scriptType, manual_, order);
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpJobLog()->error("Script {} failed: {}", scriptType, e.what());
        return CalloutResult::Failed;
    }
}

// Builds the upload, makes it reachable for pauseBackup(), ties it to this run's stop and waits
// for its end. The order is set before start(), because the upload reads it as it begins.
void WindowsBackupJob::startBackUpThread(const std::vector<DedupTO>& dedupSet, bool restart_, std::int64_t firstId,
                                         const std::string& type) {
    newBackUpJobLog()->info("BACKUP JOB UPLOAD START");
    auto job = std::make_shared<WindowsBackupUploadJob>(
        SettingHelper::getCurrentCloudIpAddress(), std::nullopt, SettingHelper::getCloudName(),
        SettingHelper::readTokenFromFile(), SettingHelper::getKeystorePath(), dedupSet, restart_, firstId, Text(type),
        files, uploadHooks);
    job->setOrder(order.containers, order.policy);
    {
        // pauseBackup() may read this pointer from another thread at the same moment; its own copy
        // then keeps the upload alive while it waits.
        std::lock_guard lock(uploadMutex_);
        backUpUpload_ = job;
    }
    // A stop of the run stops the upload.
    std::stop_callback stopUpload(stopToken(), [job] { job->requestStop(); });
    // If the stop came before the callback was registered, the callback has already run in its
    // constructor. The upload was then asked to stop without having been started, so it is left
    // that way.
    if (stopRequested()) {
        newBackUpJobLog()->info("The run was stopped before its upload started");
        return;
    }
    job->start();
    job->join();
    if (job->deviceBlocked) deviceBlocked = true;
    // Read after join(), when no thread of the upload adds to the list any more. The folders the
    // crawl did not walk are already in notBackedUp, so these entries are appended.
    const std::vector<NotBackedUp> leftOut = job->notBackedUp();
    notBackedUp.insert(notBackedUp.end(), leftOut.begin(), leftOut.end());
}

// Stops the run on request. If no upload is running, a call from another thread stops the run at
// its next stop point, and a call from the run's own thread does nothing. With an upload running,
// it is stopped and waited for up to STOP_WAIT.
void WindowsBackupJob::pauseBackup(bool userForced) {
    std::shared_ptr<MultiThreadBackupUpload> job;
    {
        std::lock_guard lock(uploadMutex_);
        job = backUpUpload_;
    }
    const bool uploading = job && job->isAlive();
    // Asked from outside, the stop is the run's, whatever stage it is at.
    if (!onOwnThread() && !uploading) stopRun(userForced);
    if (!uploading) return;
    try {
        newBackUpJobLog()->info("stopping the thread");
        if (userForced) {
            BackupActivityHistoryDAOImpl dao(files.activityDb);
            auto row = dao.getCurrentStatusFromBackupActivityHistoryTable();
            // The user's code is stored before the stop goes out: once the upload ends, upload()
            // reads the fail code from this row to choose how to close the run. A row without a
            // started batch is left as it is.
            if (row && orEmpty(row->batchStatus) == name(BackupLifeCycle::STARTED)) {
                row->failCode = BackupLiterals::USER_FORCED_STOP_BKUP_CODE;
                dao.updateFailCodeToBackupActivityHistoryTable(*row);
            }
        }
        if (!onOwnThread()) stopRun(userForced);
        // Asked directly as well, since stopRun() is passed over when the call comes from the
        // run's own thread.
        job->requestStop();
        newBackUpJobLog()->info("Interrupted backup thread");
        const auto until = std::chrono::steady_clock::now() + STOP_WAIT;
        // Looks every 10 ms and gives up after STOP_WAIT, so the caller is not held for good by an
        // upload that does not react. The upload is then still running, and run() goes on waiting
        // for it.
        while (job->isAlive() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (job->isAlive()) newBackUpJobLog()->warn("The upload did not end within {} ms", STOP_WAIT.count());
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpJobLog()->error("Exception {}", e.what());
    }
}

// The picture of a stage is shown only while the main status is idle; otherwise the moving sync
// picture stays, so the end of a backup does not hide other work in progress.
void WindowsBackupJob::updateSystrayImageAccordingToStage(const std::string& imagePath) {
    if (NotificationHelper::getMainStatus() == NotificationHelper::MAIN_STATUS_QUILLON_IDLE)
        UIHelper::updateSystrayImageAccordingToStage(imagePath);
    else
        UIHelper::displaySyncingGif();
}

}  // namespace quillon
