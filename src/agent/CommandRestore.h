#pragma once
// The restore a local client asks for: files, folders or a whole device
// downloaded through a privacy gateway into a destination folder, each path
// reported to the server as a restore batch (STARTED, then COMPLETED or
// FAILED) and recorded in the restore activity table, with the container's
// pre- and post-restore scripts around each path.
//
// The request is checked as a whole before anything starts (check()): a
// request that fails the check starts nothing. Names and paths that come in
// the request are refused when they hold control characters (a file's name
// and path, and the destination, may hold a TAB as a backed-up name does:
// fs::holdsRefusedNameControl), a name that is
// empty, ".", ".." or holds a separator ("/"; "\\" too in a path backed up
// from Windows, whose "\\" separate its folders), a destination that is not absolute
// or holds a ".." component; every folder built from them stays below the
// destination.
//
// A restore runs on its own thread (start()); the status holder's
// restore-running flag is taken by compare-exchange before, so a second
// restore is refused while one runs.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>

#include "model/Text.h"
#include "model/elements/DeviceElements.h"

namespace quillon {

class RestoreActivityHistoryDAOImpl;
struct BackupOrRestoreStatusTo;
struct RestoreActivityTO;

class CommandRestore {
  public:
    // Longest name and path in a request (bytes).
    static constexpr std::size_t MAX_NAME = 255;
    static constexpr std::size_t MAX_PATH = 4096;
    // The failure value of restoreBatchInitiated.
    static constexpr const char* NO_BATCH = "-1";

    // What the restore calls outside itself; empty members get the agent's
    // parts (the gateway download of the backup adapter, the policy's
    // privacy gateway, the container's callout scripts).
    struct Neighbours {
        std::function<int(const std::string& gateway, RestoreElement& element)> download;
        std::function<std::string()> gateway;
        std::function<bool(const std::string& scriptType, const std::map<std::string, std::string>& details)> runScript;
    };

    explicit CommandRestore(Neighbours neighbours = {});
    ~CommandRestore();
    CommandRestore(const CommandRestore&) = delete;
    CommandRestore& operator=(const CommandRestore&) = delete;

    // Empty when the request may start; otherwise why not (logged by the caller).
    static std::string check(const nlohmann::json& request);
    // Empty when `destination` is a folder the user `user` may restore into;
    // otherwise why not. The nearest part of it that exists, with the links
    // on the way followed when they belong to that user or to root, must be
    // a folder this process may write and that belongs to that user or to
    // root (a shared folder such as /tmp): a destination in, or linked into,
    // another user's folder is refused, and so is one reached through
    // another user's link. The restore checks it again as it writes, and
    // every folder below it (fs::RestoreTree).
    static std::string checkDestination(const std::string& destination, uid_t user);
    // The name a versioned file is restored under (report.docx, 3 ->
    // report(version-3).docx; a.b.c, 2 -> a.b(version-2).b.c; no dot: the
    // name followed by (version-N)).
    static std::string versionedName(const std::string& name, const std::string& version);
    // The folder a folder path is restored into below the destination
    // ("C:" -> <dest>/C_drive; "C:\\data", the form a Windows folder is backed
    // up in, -> <dest>/C_drive/data; "C:/Users/a/Docs" of Daily ->
    // <dest>/Daily/Docs); nothing when a name in it is not usable or it would
    // leave the destination, with the reason in `why` when given.
    static std::optional<std::string> folderDestination(const std::string& destination, const std::string& path,
                                                        const std::string& container, std::string* why = nullptr);

    // Starts the restore thread for a checked request; the caller has
    // already taken the restore-running flag. Waits for an earlier restore
    // thread to end first.
    void start(const std::string& requestText);
    // The restore itself, on the calling thread.
    void initiateRestore(const nlohmann::json& request);
    // Waits for the restore thread (tests, the end of the agent).
    void join();

    // The restore batch report of this device as every restore sends it
    // (the restore window too): job type "RESTORE", error code 909, the
    // cloud's address, the token and the device from the settings.
    static BackupOrRestoreStatusTo batchReport(const std::string& status, const Text& batchId, const Text& count,
                                               const std::string& diskSpace);
    // The batch report; the batch id the server names, NO_BATCH when none.
    Text restoreBatchInitiated(const std::string& status, const Text& batchId, const Text& count);
    // A newest activity row left STARTED turned FAILED, here and on the server.
    void validatePreviousBatchStatus(RestoreActivityHistoryDAOImpl& dao);
    const Text& batchId() const { return batchId_; }

  private:
    void callForDeviceRestore(const std::string& deviceUUID, const std::string& destination, bool allVersions);
    void restorePath(const std::string& deviceUUID, const std::string& destination, const nlohmann::json& path,
                     const nlohmann::json& request, int index);
    void checkPathAndStartRestore(const std::string& deviceUUID, const std::string& destination,
                                  const nlohmann::json& path, RestoreActivityTO& row,
                                  RestoreActivityHistoryDAOImpl& dao);
    void openBatch(RestoreActivityTO& row, RestoreActivityHistoryDAOImpl& dao);
    void attemptRestore(RestoreElement& element, const std::string& gateway);
    std::string getUploadIPForGateway();
    void reportFinalStatus(RestoreActivityTO& row, RestoreActivityHistoryDAOImpl& dao);
    static std::map<std::string, std::string> getEnvironmentVariable(const nlohmann::json& request);

    Neighbours neighbours_;
    std::mutex threadMutex_;
    std::thread thread_;
    // The container of the restore under way (its folders go below it); the
    // restore's own, not the status holder's, which a backup timer's slot
    // computation or a backup run may change.
    std::string container_;
    // The restore thread's own state.
    Text batchId_ = Text("");
    RestoreElement restoreElement_;
    std::string sourcePath_;
    std::string uploadIpForGateway_;
    int successfulRestore_ = 1;
};

}  // namespace quillon
