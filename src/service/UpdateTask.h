#pragma once
// The service's update work through the cloud's update requests:
//
// - UpdateTask: one per "checkUpdate" request of the command channel. Asks
//   whether a newer agent installer exists, downloads it into the service's
//   state folder (STATE/updates/<installed version>/qnupdate.exe), checks its
//   signature when the update key is installed, and copies it piece by piece
//   into the user's tree as U/Corvana/Quillon/updates/qnupdate.exe (through
//   UserTree, given to U's owner). The service runs it only for root and U's
//   owner. It never starts it: the reply "200" tells the agent that an
//   installer is waiting, and the agent's starter checks it again.
// - ServiceUpdateTask: the timer's task. Reads the cloud's name and address
//   from the agent's user settings, asks for a newer service build, downloads
//   it to STATE/serviceUpdates/<installed>/qnupdate.exe, moves it to
//   STATE/serviceUpdates/crvnsvcupdate.exe, verifies it, writes the package
//   into STATE and starts the install command detached. Nothing of it ever
//   lies in the user's tree.
//
// Every value from a request, the settings or the server is checked before
// it reaches a request or a path (UpdateValues below).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "model/Text.h"
#include "service/ServiceConfig.h"

namespace quillon {

class UpdateAdapter;

namespace UpdateValues {
// [A-Za-z0-9._-]{1,128}
bool cloudName(const std::string& value);
// [0-9A-Za-z._-]{1,64}, not "." or ".."
bool version(const std::string& value);
// A host name, an IPv4 address or a bracketed IPv6 address, optionally
// followed by ":" and a port.
bool updateIp(const std::string& value);
// Printable ASCII, at most 128 characters.
bool deviceUUID(const std::string& value);
// Negative when a is older than b (numeric parts compared as numbers).
int compareVersions(const std::string& a, const std::string& b);
}  // namespace UpdateValues

// The exchange in flight of one task, so that a stop can abort it.
class UpdateAbort {
  public:
    // False when the task was aborted already (nothing is started then).
    bool enter(UpdateAdapter& adapter);
    void leave();
    void abort();
    bool aborted() const { return aborted_.load(); }
    // Waits until the task is aborted or the time has passed; true when
    // aborted.
    bool waitAborted(std::chrono::milliseconds time);

  private:
    std::mutex mutex_;
    std::condition_variable abortedChanged_;
    UpdateAdapter* current_ = nullptr;
    std::atomic<bool> aborted_{false};
};

// What differs between the two tasks.
struct UpdateKind {
    const char* folder;       // below STATE: "updates" or "serviceUpdates"
    const char* productType;  // "windows" or "service"
    bool serviceUpdate;
};

struct UpdateRequest {
    std::string cloudName, productVersion, updateIp, deviceUUID;
};

class UpdateTask {
  public:
    static constexpr const char* DOWNLOAD_FILE = "qnupdate.exe";

    // The request's values (checked by the caller with validRequest).
    UpdateTask(UpdateRequest request, const ServiceConfig& config, UpdateAbort* abort = nullptr);

    // All four values present and well formed; otherwise `why` names the
    // first bad one.
    static bool validRequest(const UpdateRequest& request, std::string& why);

    // The last request's device identifier, which the service's own update
    // sends too; absent before the first request.
    static void setLastDeviceUUID(std::string value);
    static Text lastDeviceUUID();

    // True when a newer agent installer now waits in the user's tree.
    bool checkForUpdate();

  private:
    bool checkAndDownloadLatestUpdate();

    UpdateRequest request_;
    const ServiceConfig& config_;
    UpdateAbort* abort_;
};

class ServiceUpdateTask {
  public:
    static constexpr const char* TARGET_FILE = "crvnsvcupdate.exe";

    // `installedVersion` gives the service's installed version (the version
    // file by default).
    explicit ServiceUpdateTask(const ServiceConfig& config, std::function<Text()> installedVersion = {});

    // The timer's run; never throws.
    void run();
    // Reads the cloud's name and address from the user settings.
    void initialise();
    // True when a newer service build was downloaded and moved to the target.
    bool checkAndDownloadLatestUpdate(const std::filesystem::path& target);
    // Verifies the file at the target, writes its package into STATE and
    // starts the install command. True when the command was started.
    bool executeUpdate(const std::filesystem::path& target);
    // Waits (at most `bound`, or until cancelled) for the outcome of the
    // install started, and logs it; true when it came.
    bool awaitInstall(std::chrono::milliseconds bound);
    // Aborts the exchange in flight and every later one (from any thread).
    void cancel() { abort_.abort(); }

  private:
    const ServiceConfig config_;  // a copy: a run may outlive the service object
    std::function<Text()> installedVersion_;
    UpdateAbort abort_;
    Text cloudName_, updateIp_, productVersion_;
};

// The update file downloaded by the shared first half of both tasks: asks
// for the newest version (without a port, then on the configured HTTPS
// port), and downloads a different one, of at most config.updateMaxBytes, to
// STATE/<folder>/<installed>/qnupdate.exe. The path of the downloaded file,
// or absent.
std::optional<std::filesystem::path> downloadNewerVersion(const ServiceConfig& config, const UpdateKind& kind,
                                                          const Text& cloudName, const Text& updateIp,
                                                          const std::string& installedVersion, const Text& deviceUUID,
                                                          UpdateAbort* abort);

// Creates the folder below the state folder (and the state folder), each
// level made here given mode 0700, and gives its path. The state folder must
// pass platform::ownFolder; below it no link is followed and every level
// must be this process's user's, writable by nobody else. Throws
// std::system_error otherwise.
std::filesystem::path makeStateFolder(const std::filesystem::path& state, const std::filesystem::path& folder);

}  // namespace quillon
