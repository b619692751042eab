/*
 * Fetches newer versions of two products, the agent and the service itself, and brings each to its
 * destination. Both tasks share downloadNewerVersion, which asks the server for a version and
 * stores the file below the state folder. UpdateTask then checks the agent's file and copies it
 * into the user's folder; ServiceUpdateTask verifies its package, starts the installer and waits
 * for the outcome. UpdateAbort lets another thread break off a running request or wait. The device
 * ID stored through UpdateTask is the one the service's own update sends.
 */
#include "service/UpdateTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "api/UpdateAdapter.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/LogText.h"
#include "platform/TrustedProgram.h"
#include "platform/UniqueFd.h"
#include "platform/UserTree.h"
#include "service/DetachedLaunch.h"
#include "service/InstallerVerifier.h"
#include "service/UpdateInstall.h"
#include "settings/SharedPreferences.h"
#include "settings/WindowsSettingsHelper.h"

namespace quillon {

namespace stdfs = std::filesystem;

namespace {

// The logger is fetched on first use, not while static objects are being initialised; the same
// holds for serviceLog.
const logging::Logger& taskLog() {
    static const logging::Logger l = logging::get("UpdateTask");
    return l;
}

const logging::Logger& serviceLog() {
    static const logging::Logger l = logging::get("ServiceUpdateTask");
    return l;
}

// Empty values fail too, so the callers need no check of their own for them. The characters are
// taken as unsigned char because isalnum and its kin are undefined for negative values, which a
// plain char may hold for bytes above 0x7f.
bool allOf(const std::string& value, std::size_t maxLength, bool (*allowed)(unsigned char)) {
    if (value.empty() || value.size() > maxLength) return false;
    for (unsigned char c : value)
        if (!allowed(c)) return false;
    return true;
}

bool nameCharacter(unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
}

struct DeviceIdSlot {
    std::mutex mutex;
    Text value;
};

// A function-local static is built once, on first use, even when several threads arrive together;
// its mutex guards the value afterwards.
DeviceIdSlot& deviceIdSlot() {
    static DeviceIdSlot slot;
    return slot;
}

// How long a run waits for the outcome of the install it started, and how
// often it looks.
constexpr std::chrono::milliseconds kInstallBound = std::chrono::hours(1);
constexpr std::chrono::milliseconds kInstallPoll{250};

// The kinds keep their downloads in separate folders and ask for different product types. The flag
// also chooses the log in downloadNewerVersion and is passed on to the download request.
const UpdateKind AGENT{"updates", "windows", false};
const UpdateKind SERVICE{"serviceUpdates", "service", true};

}  // namespace

// ---------------------------------------------------------------------------
// Values

namespace UpdateValues {

bool cloudName(const std::string& value) {
    return allOf(value, 128, nameCharacter);
}

// A version becomes a folder name in downloadNewerVersion. nameCharacter admits no slash, and "."
// and ".." are refused because they would name an existing level instead of a new one.
bool version(const std::string& value) {
    return allOf(value, 64, nameCharacter) && value != "." && value != "..";
}

bool updateIp(const std::string& value) {
    std::string host = value;
    std::string port;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        std::string inner = host.substr(1, close - 1);
        if (inner.empty() || inner.size() > 45) return false;
        for (unsigned char c : inner)
            if (std::isxdigit(c) == 0 && c != ':' && c != '.') return false;
        std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        auto colon = host.find(':');
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            host.resize(colon);
            if (port.empty()) return false;
        }
        // A host name (letters, digits, "-" and "." between labels) or IPv4.
        if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-' ||
            host.find("..") != std::string::npos)
            return false;
        for (unsigned char c : host)
            if (std::isalnum(c) == 0 && c != '-' && c != '.') return false;
    }
    if (!port.empty()) {
        if (port.size() > 5) return false;
        for (unsigned char c : port)
            if (std::isdigit(c) == 0) return false;
        // At most five digits reach this line, so stoi can neither throw nor overflow; "99999"
        // converts and is then refused by the range check.
        int number = std::stoi(port);
        if (number < 1 || number > 65535) return false;
    }
    return true;
}

// Printable ASCII including the space; line breaks, other control characters and bytes from 0x7f
// up are refused.
bool deviceUUID(const std::string& value) {
    return allOf(value, 128, [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// Compares part by part between the dots and returns -1, 0 or 1. Numeric parts compare by value:
// for "1.10" and "1.9" the second parts have two digits against one, so the first version is
// newer. When just one side is numeric, or neither is, the parts compare as text. A missing part
// is empty and sorts before any other, so "1.2" is older than "1.2.0".
int compareVersions(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        std::string pa, pb;
        while (i < a.size() && a[i] != '.') pa += a[i++];
        while (j < b.size() && b[j] != '.') pb += b[j++];
        ++i;
        ++j;
        bool na = !pa.empty() && pa.find_first_not_of("0123456789") == std::string::npos;
        bool nb = !pb.empty() && pb.find_first_not_of("0123456789") == std::string::npos;
        if (na && nb) {
            // Without leading zeros the longer number is the larger one, and equal lengths compare
            // correctly as text, so no conversion can overflow. A part such as "000" becomes
            // empty, which makes it equal to "0".
            pa.erase(0, std::min(pa.find_first_not_of('0'), pa.size()));
            pb.erase(0, std::min(pb.find_first_not_of('0'), pb.size()));
            if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
        }
        if (pa != pb) return pa < pb ? -1 : 1;
    }
    return 0;
}

}  // namespace UpdateValues

// ---------------------------------------------------------------------------
// Abort

bool UpdateAbort::enter(UpdateAdapter& adapter) {
    // The check and the registration happen under one lock: an abort either came earlier and is
    // seen here, or comes later and finds the adapter in current_. No request can slip between the
    // two.
    std::lock_guard lock(mutex_);
    if (aborted_) return false;
    current_ = &adapter;
    return true;
}

void UpdateAbort::leave() {
    std::lock_guard lock(mutex_);
    current_ = nullptr;
}

void UpdateAbort::abort() {
    // abortRequest is called with the lock held, so leave cannot return meanwhile and the adapter
    // stays alive during the call. Nothing here clears aborted_ again: later calls of enter fail,
    // and waits end at once.
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (current_ != nullptr) current_->abortRequest();
    abortedChanged_.notify_all();
}

bool UpdateAbort::waitAborted(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait as well, so an abort that has already happened
    // returns true without delay. False means that the time ran out.
    return abortedChanged_.wait_for(lock, time, [this] { return aborted_.load(); });
}

// ---------------------------------------------------------------------------
// Shared download

stdfs::path makeStateFolder(const stdfs::path& state, const stdfs::path& folder) {
    std::string why;
    const auto real = platform::ownFolder(state.string(), why);
    if (!real) throw std::system_error(EPERM, std::generic_category(), "the state folder is refused: " + why);
    // Below it, each level is reached without following a link and must be
    // a folder of this process's user that nobody else may write.
    platform::UniqueFd at(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    stdfs::path path = *real;
    // Walks down one level at a time, each opened relative to the descriptor of the level above.
    // Renaming or replacing a parent during the walk therefore cannot lead it elsewhere. Empty
    // parts, such as the one after a trailing slash, and "." are skipped.
    for (const auto& part : folder) {
        if (!at) throw std::system_error(errno, std::generic_category(), path.string());
        if (part.empty() || part == ".") continue;
        if (part == "..") throw std::system_error(EINVAL, std::generic_category(), "\"..\" in " + folder.string());
        path /= part;
        // mkdirat applies the umask to its mode, so a new folder gets exactly 0700 through fchmod.
        // A folder that already exists keeps its mode and is judged below.
        if (::mkdirat(at.get(), part.c_str(), 0700) == 0) {
            platform::UniqueFd made(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made) ::fchmod(made.get(), 0700);
        } else if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        // EEXIST also stands for a plain file or a link of this name; O_DIRECTORY and O_NOFOLLOW
        // make the open fail for both.
        platform::UniqueFd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || ::fstat(next.get(), &st) != 0)
            throw std::system_error(errno, std::generic_category(), path.string() + " is not a folder");
        // An existing folder with mode 0755 passes, one with 0775 does not.
        if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            throw std::system_error(EPERM, std::generic_category(),
                                    path.string() + " belongs to another user or others may write it");
        at = std::move(next);
    }
    return path;
}

// Returns the path of the downloaded file, or nothing when there is no other version, the request
// was aborted or a step failed; the reasons go to the log. The caller owns the file and must move
// or remove it.
std::optional<stdfs::path> downloadNewerVersion(const ServiceConfig& config, const UpdateKind& kind,
                                                const Text& cloudName, const Text& updateIp,
                                                const std::string& installedVersion, const Text& deviceUUID,
                                                UpdateAbort* abort) {
    const auto& log = kind.serviceUpdate ? serviceLog() : taskLog();
    // Reached from the state folder without following a link, as every
    // level below it.
    const stdfs::path versionFolder = stdfs::path(config.checkSubfolder) / kind.folder / installedVersion;
    if (!cloudName) {
        log->info("Cloud Name is null");
        return std::nullopt;
    }
    UpdateAdapter adapter(*cloudName, config.keystorePath());
    // The channel serves one request at a time: an address that accepts and
    // never answers holds it no longer than these bounds.
    adapter.setTimeouts(config.updateConnectTimeout, config.updateReadTimeout);
    // Nor does an answer without end fill the state folder.
    adapter.setMaxDownloadBytes(config.updateMaxBytes, SERVICE_UPDATE_MAX_BYTES);
    if (abort != nullptr && !abort->enter(adapter)) return std::nullopt;
    // Declared after the adapter and so destroyed before it: on each way out, UpdateAbort forgets
    // the adapter while it still exists. It is reached only when enter succeeded or there is no
    // abort object.
    struct Leave {
        UpdateAbort* abort;
        ~Leave() {
            if (abort != nullptr) abort->leave();
        }
    } leave{abort};
    const std::string ip = orEmpty(updateIp);
    Text cloudVersion = adapter.checkCloudForVersion(ip, std::nullopt, Text(kind.productType), installedVersion);
    log->debug("Version from system  {}", installedVersion);
    std::optional<int> port;
    // Without an answer the question is repeated on the configured HTTPS port, unless an abort was
    // what ended the first try. port stays set for the download below, which thus uses the way
    // that answered.
    if (!cloudVersion && !(abort != nullptr && abort->aborted())) {
        port = config.httpsPort;
        cloudVersion = adapter.checkCloudForVersion(ip, port, Text(kind.productType), installedVersion);
        log->debug(" CloudVersion {}", orNull(cloudVersion));
    }
    // The answer comes from outside, so its form is checked before it is compared or used in the
    // download request.
    if (cloudVersion && !UpdateValues::version(*cloudVersion)) {
        log->error("The server's version answer is not a version: \"{}\"", logging::outside(*cloudVersion));
        return std::nullopt;
    }
    if (!cloudVersion || *cloudVersion == installedVersion) {
        log->debug("cloud {}", orNull(cloudVersion));
        return std::nullopt;
    }
    if (UpdateValues::compareVersions(*cloudVersion, installedVersion) < 0) {
        log->warn("The server offers {}, older than the installed {}; it is downloaded all the same", *cloudVersion,
                  installedVersion);
    }
    stdfs::path temporary;
    try {
        // The folder is made only now, so a check that finds nothing new creates none.
        temporary = makeStateFolder(config.stateFolder, versionFolder) / UpdateTask::DOWNLOAD_FILE;
    } catch (const std::exception& e) {
        log->error("Couldnt dcreate new file ({}){}",
                   (stdfs::path(config.stateFolder) / versionFolder / UpdateTask::DOWNLOAD_FILE).string(), e.what());
        return std::nullopt;
    }
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link counts as present too, and
    // remove deletes the link and not what it points to.
    if (stdfs::exists(stdfs::symlink_status(temporary, ec)) && !stdfs::remove(temporary, ec)) {
        log->info("Couldnt delete old file ({})", temporary.string());
        return std::nullopt;
    }
    // The adapter writes beside the target and renames only a complete body,
    // so an aborted download leaves nothing behind.
    if (!adapter.downloadLatestVersion(ip, port, cloudName, *cloudVersion, Text(kind.productType), temporary,
                                       deviceUUID, kind.serviceUpdate)) {
        log->info("No file to download (else of Download Latest Version)");
        return std::nullopt;
    }
    // An abort may arrive just after the download completed; the finished file is then dropped, so
    // that the caller does not go on with it.
    if (abort != nullptr && abort->aborted()) {
        stdfs::remove(temporary, ec);
        return std::nullopt;
    }
    log->debug("Downloading Latest Version");
    return temporary;
}

// ---------------------------------------------------------------------------
// UpdateTask

UpdateTask::UpdateTask(UpdateRequest request, const ServiceConfig& config, UpdateAbort* abort)
    : request_(std::move(request)), config_(config), abort_(abort) {}

// Checks in a fixed order and names the first bad field in why; why is left as it was when the
// request is good.
bool UpdateTask::validRequest(const UpdateRequest& r, std::string& why) {
    if (!UpdateValues::cloudName(r.cloudName))
        why = "cloudName";
    else if (!UpdateValues::version(r.productVersion))
        why = "productVersion";
    else if (!UpdateValues::updateIp(r.updateIp))
        why = "updateIp";
    else if (!UpdateValues::deviceUUID(r.deviceUUID))
        why = "deviceUUID";
    else
        return true;
    return false;
}

void UpdateTask::setLastDeviceUUID(std::string value) {
    std::lock_guard lock(deviceIdSlot().mutex);
    deviceIdSlot().value = std::move(value);
}

Text UpdateTask::lastDeviceUUID() {
    std::lock_guard lock(deviceIdSlot().mutex);
    // The copy is made while the lock is still held, so a concurrent setLastDeviceUUID cannot
    // change the text halfway.
    return deviceIdSlot().value;
}

bool UpdateTask::checkForUpdate() {
    taskLog()->debug("FIRST LINE");
    if (request_.cloudName.empty()) {
        taskLog()->debug("No cloud name");
        return false;
    }
    if (request_.productVersion.empty()) {
        taskLog()->debug("No Product version");
        return false;
    }
    // Tested before the download, since without a user folder there would be nowhere to deliver
    // the file.
    if (!config_.userFolder) {
        taskLog()->error("No update is fetched for the agent: {}", config_.userFolderProblem);
        return false;
    }
    return checkAndDownloadLatestUpdate();
}

bool UpdateTask::checkAndDownloadLatestUpdate() {
    auto downloaded = downloadNewerVersion(config_, AGENT, request_.cloudName, request_.updateIp,
                                           request_.productVersion, request_.deviceUUID, abort_);
    if (!downloaded) return false;
    std::error_code ec;
    // Removes the download from the state folder on each return below, also after success: the
    // user's folder gets a copy, not the file itself.
    struct RemoveAtEnd {
        stdfs::path file;
        ~RemoveAtEnd() {
            std::error_code ignored;
            stdfs::remove(file, ignored);
        }
    } removeAtEnd{*downloaded};
    std::string why;
    // With a usable key, a failed check ends the update here. With no key configured, or one that
    // cannot be loaded, the file is still handed over and the log says that the agent checks it
    // before use.
    if (auto verifier = config_.publisherKeyFile.empty()
                            ? std::nullopt
                            : InstallerVerifier::fromKeyFile(config_.publisherKeyFile, why)) {
        if (!verifier->verify(*downloaded, why)) {
            taskLog()->error("The agent's update is refused: {}", why);
            return false;
        }
    } else {
        taskLog()->error("The agent's update cannot be verified here ({}); the agent checks it before use",
                         why.empty() ? "no update key configured" : why);
    }
    try {
        platform::UniqueFd source(::open(downloaded->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!source) throw std::system_error(errno, std::generic_category(), downloaded->string());
        platform::UserTree tree(*config_.userFolder);
        tree.makeFolders("Corvana/Quillon");
        // A link in place of the updates folder is refused, never replaced.
        struct stat st {};
        // When the entry does not exist yet, fstatat fails and makeFolders creates it.
        // AT_SYMLINK_NOFOLLOW makes a link show up as a link, which is not a folder and so is
        // refused.
        const int found = ::fstatat(tree.openFolder("Corvana/Quillon").get(), "updates", &st, AT_SYMLINK_NOFOLLOW);
        if (found == 0 && !S_ISDIR(st.st_mode))
            throw std::system_error(ELOOP, std::generic_category(), "Corvana/Quillon/updates is not a folder");
        tree.makeFolders("Corvana/Quillon/updates");
        tree.copyFile(std::string("Corvana/Quillon/updates/") + DOWNLOAD_FILE, source.get(), 0600);
    } catch (const std::exception& e) {
        taskLog()->error("IOException in moveFile{}", e.what());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// ServiceUpdateTask

ServiceUpdateTask::ServiceUpdateTask(const ServiceConfig& config, std::function<Text()> installedVersion)
    : config_(config), installedVersion_(std::move(installedVersion)) {
    // The settings are read for the version only when the caller supplied no function of its own.
    if (!installedVersion_) installedVersion_ = [] { return WindowsSettingsHelper::getProductVersion(true); };
}

void ServiceUpdateTask::initialise() {
    if (!config_.userFolder) {
        serviceLog()->debug("Inistialise method (no user folder: {})", config_.userFolderProblem);
        serviceLog()->debug("BEFORE return :false");
        return;
    }
    const stdfs::path settings = stdfs::path(*config_.userFolder) / "Corvana/Quillon/settings/usersettings";
    serviceLog()->debug("Inistialise method {}", settings.string());
    SettingsMap map = SharedPreferences(settings).readAllData();
    auto cloud = map.find("cloud_name");
    if (cloud == map.end() || !cloud->second) {
        serviceLog()->debug("BEFORE return :false");
        return;
    }
    Text ip;
    if (auto found = map.find("working_cloud_ip"); found != map.end()) ip = found->second;
    // The user's settings are held to the same rules as a request. A missing address is allowed,
    // an empty one is not. The members are set only after both checks, so after a refusal on a
    // fresh task run finds no cloud name and stops.
    if (!UpdateValues::cloudName(*cloud->second) || (ip && !UpdateValues::updateIp(*ip))) {
        serviceLog()->error("The user settings hold no usable cloud name and address; they are not used");
        return;
    }
    cloudName_ = cloud->second;
    updateIp_ = ip;
    productVersion_ = installedVersion_();
    serviceLog()->debug("cloudName : {}   updateIp :{}  productVersion {}", orNull(cloudName_), orNull(updateIp_),
                        orNull(productVersion_));
}

void ServiceUpdateTask::run() {
    try {
        serviceLog()->debug("AT RUN");
        initialise();
        serviceLog()->debug("++++++++++Service Update ++++++");
        if (!cloudName_) {
            serviceLog()->error("No cloud name");
            return;
        }
        if (!productVersion_ || !UpdateValues::version(*productVersion_)) {
            serviceLog()->error("No Product version");
            return;
        }
        const stdfs::path folder = stdfs::path(config_.stateFolder) / SERVICE.folder;
        // The outcome of an install that restarted the service.
        UpdateInstall::report(folder, serviceLog());
        serviceLog()->debug("updateDownloadURL   {}", folder.string());
        const stdfs::path target = folder / TARGET_FILE;
        // Each step runs only if the one before succeeded, so the message below concerns an
        // installer that was really started. awaitInstall also returns false on an abort, which is
        // no timeout and is therefore sifted out first.
        if (checkAndDownloadLatestUpdate(target) && executeUpdate(target) && !awaitInstall(kInstallBound)) {
            if (!abort_.aborted())
                serviceLog()->error(
                    "The service update's installer has not ended after {} minutes; its outcome "
                    "is logged once it has",
                    std::chrono::duration_cast<std::chrono::minutes>(kInstallBound).count());
        }
    } catch (const std::exception& e) {
        serviceLog()->error("Exception {}", e.what());
    }
}

bool ServiceUpdateTask::checkAndDownloadLatestUpdate(const stdfs::path& target) {
    if (!productVersion_) return false;
    // This task has no request to take a device ID from, so it sends the one last stored, which
    // may be absent.
    auto downloaded = downloadNewerVersion(config_, SERVICE, cloudName_, updateIp_, *productVersion_,
                                           UpdateTask::lastDeviceUUID(), &abort_);
    if (!downloaded) return false;
    // rename() replaces a file at the target but never a folder; a failed
    // move leaves nothing to install.
    if (::rename(downloaded->c_str(), target.c_str()) != 0) {
        serviceLog()->error("IOException in moveFile{}: {}", target.string(), std::strerror(errno));
        std::error_code ec;
        stdfs::remove(*downloaded, ec);
        return false;
    }
    return true;
}

bool ServiceUpdateTask::executeUpdate(const stdfs::path& target) {
    try {
        std::string why;
        if (config_.publisherKeyFile.empty()) why = "no update key configured";
        // An empty why doubles as the sign that a key file is configured, and fromKeyFile replaces
        // it with its own reason on failure. In either case the downloaded file stays in place,
        // whereas one that fails verification is deleted.
        auto verifier = why.empty() ? InstallerVerifier::fromKeyFile(config_.publisherKeyFile, why) : std::nullopt;
        if (!verifier) {
            serviceLog()->error("The service update is downloaded but not installed: {}", why);
            return false;
        }
        auto package = verifier->verify(target, why);
        if (!package) {
            serviceLog()->error("The service update is refused: {}", why);
            std::error_code ec;
            stdfs::remove(target, ec);
            return false;
        }
        const stdfs::path packagePath = stdfs::path(config_.stateFolder) / SERVICE.folder / package->name;
        // What is written are the bytes that verify returned, not a second read of target, so a
        // later change to that file does not reach the installer.
        platform::writeFileAtomically(packagePath, package->bytes, 0600);
        // The last point at which an abort can hold the update back; once started, the installer
        // runs on without this process.
        if (abort_.aborted()) {
            serviceLog()->info("The service stops: the update {} is left for the next start", packagePath.string());
            return false;
        }
        std::vector<std::string> argv = commandWords(config_.installCommand, "{package}", packagePath.string());
        // An empty command must not reach front(); it is left to start, which refuses it with "no
        // install command".
        if (!argv.empty() && stdfs::path(argv.front()).filename() == "systemd-run")
            serviceLog()->warn(
                "service.install.command starts systemd-run itself: the outcome logged is "
                "systemd-run's, not the package manager's (the shipped command is the package "
                "manager alone)");
        serviceLog()->debug("Before building the installer's process");
        for (const auto& a : argv) serviceLog()->debug(" {}", a);
        // The result files go beside the package; run and awaitInstall look for them in the
        // service's update folder, so the two places must stay the same.
        if (!UpdateInstall::start(argv, packagePath.parent_path(), why)) {
            serviceLog()->error("The service update's installer could not be started: {}", why);
            return false;
        }
        serviceLog()->debug("After starting the installer's process");
        return true;
    } catch (const std::exception& e) {
        serviceLog()->error("Exception {}", e.what());
        return false;
    }
}

// Looks for the outcome at least once, even with a bound of zero, and returns true once report has
// logged it. False means timeout or abort; the installer goes on, and a later run picks up its
// result.
bool ServiceUpdateTask::awaitInstall(std::chrono::milliseconds bound) {
    const stdfs::path folder = stdfs::path(config_.stateFolder) / SERVICE.folder;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!UpdateInstall::report(folder, serviceLog())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // With 100 ms left the wait is 100 ms instead of the usual 250, after which report gets
        // one more look before the time is found to be up. Waiting on the abort condition instead
        // of sleeping lets a stop of the service through at once.
        if (left <= std::chrono::milliseconds(0) || abort_.waitAborted(std::min(left, kInstallPoll))) return false;
    }
    return true;
}

}  // namespace quillon
