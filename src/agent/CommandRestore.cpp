// The restore a local client asks for.

#include "agent/CommandRestore.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/BackupAdapter.h"
#include "db/ActivityHistoryDAO.h"
#include "model/ActivitySlot.h"
#include "model/AdapterResponseCodes.h"
#include "model/Checkpoints.h"
#include "model/NotificationHelper.h"
#include "model/TransferObjects.h"
#include "model/fs/FileNameRules.h"
#include "model/fs/RestoreTargets.h"
#include "model/fs/RestoreTree.h"
#include "platform/Ascii.h"
#include "platform/Log.h"
#include "service/VolumeShadowService.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

namespace {

// Lines from this file are logged under the name "CommandListenerService", so look there for a
// restore's trace. constinit has the object initialised at compile time, which leaves no order of
// static initialisation to worry about.
constinit const logging::FileLogger commandRestoreLog{"CommandListenerService"};

using nlohmann::json;
namespace fsys = std::filesystem;

// The flags of a request are strings: "true" in any letter case counts, while a missing member, a
// null or a JSON boolean true reads as false. check() refuses a non-string flag beforehand with
// checkText().
bool isTrue(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && ascii::equalsIgnoreCase(it->get<std::string>(), "true");
}

std::string textOf(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name as it may become one component of a path (a "\\" separates in a
// name from a Windows device).
bool usableName(const std::string& name, bool fromWindows = false) {
    // The limit counts bytes, not characters, so a name in a multi-byte encoding reaches it with
    // fewer than 255 characters.
    return name.size() <= CommandRestore::MAX_NAME && RestoreTargets::isPlainName(name, fromWindows);
}

// Compares whole components, so "/a/../b" is caught while a name such as "a..b" passes.
bool holdsDotDot(const fsys::path& path) {
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

// How a string member's characters are checked: a file's name or path
// follows the name rule of the backup (a TAB is one of its characters); the
// other members hold no control character at all.
enum class Characters { Plain, FileName };

// Why a string member fails: absent members pass unless required.
std::string checkText(const json& object, const char* key, std::size_t limit, bool required = false,
                      Characters characters = Characters::Plain) {
    // Tests run from presence to type to length to characters, and the first failure gives the
    // reason. A null member is treated like an absent one, so it fails only when the member is
    // required.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return required ? std::string("no \"") + key + "\"" : std::string();
    if (!it->is_string()) return std::string("\"") + key + "\" is not a string";
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > limit) return std::string("\"") + key + "\" is too long";
    const bool control =
        characters == Characters::FileName ? fs::holdsRefusedNameControl(text) : fs::hasControlCharacter(text);
    if (control) return std::string("\"") + key + "\" holds a control character";
    return {};
}

// Brings both accepted forms of a version to text: the number 3 and the string "3" both give "3",
// and an absent or null version gives an empty string.
std::string versionOf(const json& path) {
    const auto it = path.find("version");
    if (it == path.end() || it->is_null()) return {};
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    // A negative number, a fraction, a boolean or an object becomes "?", which isDecimal()
    // rejects, so check() turns the request down instead of taking the file as unversioned.
    return it->is_string() ? it->get<std::string>() : std::string("?");
}

bool isDecimal(const std::string& text) {
    // Any number of 18 digits fits a signed 64-bit integer, whose largest value has 19. Empty text
    // is not decimal either, which is why check() asks for a version's presence first.
    if (text.empty() || text.size() > 18) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Where a file's folder ends in its path: a path backed up from Windows
// separates with "\\" too.
std::size_t lastSeparator(const std::string& path) {
    // The backslash counts only in a Windows path, because elsewhere it is an ordinary character
    // of a file name. In "C:\\data\\a.txt" (two single backslashes once unescaped) the result is
    // index 7; a path without a separator gives npos.
    return path.find_last_of(RestoreTargets::isWindowsPath(path) ? "/\\" : "/");
}

std::string lastSegment(const std::string& path) {
    const auto slash = lastSeparator(path);
    // Without a separator the whole path is the name. A path that ends in a separator gives an
    // empty name, which check() then refuses for a file.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on the text of the paths alone and does not look at the disk or follow links. Against
// "/r", "/r/x" gives "x" and passes, "/q" gives "../q" and fails, and "/r" itself gives "." and
// passes. An absolute path against a relative one has an empty result and fails.
bool below(const fsys::path& inner, const fsys::path& outer) {
    const auto i = inner.lexically_normal();
    const auto o = outer.lexically_normal();
    auto rel = i.lexically_relative(o);
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

}  // namespace

CommandRestore::CommandRestore(Neighbours neighbours) : neighbours_(std::move(neighbours)) {}

// The thread's lambda uses this object, and destroying a std::thread that is still joinable
// terminates the process, so the destructor waits for the restore to end.
CommandRestore::~CommandRestore() {
    join();
}

void CommandRestore::join() {
    std::thread t;
    {
        std::lock_guard lock(threadMutex_);
        // The thread is moved out under the lock and joined after the lock is gone, so the mutex
        // is not held for the length of a restore. A second caller finds an empty thread and
        // returns at once without waiting. The restore thread must not call this itself, as it
        // would be joining itself.
        t.swap(thread_);
    }
    if (t.joinable()) t.join();
}

std::string CommandRestore::versionedName(const std::string& name, const std::string& version) {
    // The part before the last dot goes in front of the version, and everything from the first dot
    // on goes behind it. With one dot the two are the same place: ".bashrc" with version 2 has it
    // at index 0 and becomes "(version-2).bashrc".
    const auto last = name.rfind('.');
    if (last == std::string::npos) return name + "(version-" + version + ")";
    return name.substr(0, last) + "(version-" + version + ")" + name.substr(name.find('.'));
}

std::optional<std::string> CommandRestore::folderDestination(const std::string& destination, const std::string& path,
                                                             const std::string& container, std::string* why) {
    // Each refusal leaves through here, so the reason is stored whenever the caller passed a place
    // for it, and the result is empty.
    const auto refuse = [why](const char* reason) -> std::optional<std::string> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    fsys::path target;
    // "/" is looked for before the Windows form, so "C:/Users/a/Docs" takes this branch and keeps
    // just its last folder below the container. A path that ends in "/" has an empty tail and maps
    // to the container's folder itself.
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) {
        if (!usableName(container)) return refuse("the container name is not usable");
        const std::string tail = path.substr(slash + 1);
        target = fsys::path(destination) / container;
        if (!tail.empty()) target /= tail;
    } else if (RestoreTargets::isWindowsPath(path)) {
        // A folder backed up from Windows ("C:\\data"): its drive and each
        // of its folders become folders below the destination.
        target = fsys::path(destination);
        // The drive's colon is replaced first, so that the drive can pass as a folder name like
        // the others.
        const std::string drive = RestoreTargets::driveSafeName(path, "_drive");
        // Splits at each backslash. "C_drive\\data" (one backslash, 12 characters) gives "C_drive"
        // from 0 to 7, then "data" from 8 to 12, and from becomes 13, which ends the loop. The
        // min() turns npos into the end of the text for the last part.
        for (std::size_t from = 0; from < drive.size();) {
            const auto end = std::min(drive.find('\\', from), drive.size());
            const std::string name = drive.substr(from, end - from);
            from = end + 1;
            // Doubled, leading or trailing backslashes yield empty parts, which add no folder.
            if (name.empty()) continue;
            if (!usableName(name, true)) return refuse("a folder name is not usable");
            target /= name;
        }
    } else {
        if (!usableName(path)) return refuse("a folder name is not usable");
        target = fsys::path(destination) / path;
    }
    // Tests the finished path whichever branch built it, so a tail or name that climbs upwards is
    // caught here too. The destination itself is accepted.
    if (!below(target, destination)) return refuse("a folder would leave the destination");
    return target.lexically_normal().string();
}

std::string CommandRestore::checkDestination(const std::string& destination, uid_t user) {
    return fs::RestoreTree::refusal(destination, user);
}

// Runs without touching the disk or any state of a restore, and stops at the first reason found.
// It derives names and folders with the same functions the restore uses later, so a change to how
// checkPathAndStartRestore() builds them has to be made here as well.
std::string CommandRestore::check(const json& request) {
    for (const char* key : {"containerName", "deviceUUID", "isDeviceLevel", "isRestoreAllVersions"}) {
        // Of these four keys only containerName begins with 'c', so it alone may be as long as a
        // path; the others are held to MAX_NAME. A new key that begins with 'c' would get the
        // longer limit too.
        if (auto why = checkText(request, key, key[0] == 'c' ? MAX_PATH : MAX_NAME); !why.empty()) return why;
    }
    if (auto why = checkText(request, "destinationPath", MAX_PATH, false, Characters::FileName); !why.empty())
        return why;
    const std::string destination = textOf(request, "destinationPath");
    // An empty or absent destination is allowed; the restore then works with the path's own folder
    // instead of one below a destination.
    if (!destination.empty()) {
        const fsys::path d(destination);
        if (!d.is_absolute()) return "the destination is not absolute";
        if (holdsDotDot(d)) return "the destination holds \"..\"";
    }
    if (const auto options = request.find("options"); options != request.end() && !options->is_null()) {
        if (!options->is_object()) return "\"options\" is not an object";
        if (auto why = checkText(*options, "timestamp", MAX_NAME); !why.empty()) return why;
    }
    // A device restore does not read "paths", so they are left unchecked from here on.
    if (isTrue(request, "isDeviceLevel")) return {};
    const auto paths = request.find("paths");
    if (paths == request.end() || paths->is_null()) return {};
    if (!paths->is_array()) return "\"paths\" is not an array";
    for (const json& p : *paths) {
        if (!p.is_object()) return "a path is not an object";
        for (const char* key : {"isFolder", "isRestoreAllVersions", "backupId", "userName"}) {
            if (auto why = checkText(p, key, MAX_NAME); !why.empty()) return why;
        }
        if (auto why = checkText(p, "path", MAX_PATH, true, Characters::FileName); !why.empty()) return why;
        if (auto why = checkText(p, "name", MAX_NAME, false, Characters::FileName); !why.empty()) return why;
        const std::string path = textOf(p, "path");
        if (holdsDotDot(fsys::path(path))) return "a path holds \"..\"";
        const std::string version = versionOf(p);
        if (!version.empty() && !isDecimal(version)) return "a version is not decimal";
        if (isTrue(p, "isFolder")) {
            std::string why;
            // A trial run of the mapping the restore makes later: a folder that cannot be placed
            // fails the whole request before any path has been restored. Without a destination
            // there is nothing to map.
            if (!destination.empty() &&
                !folderDestination(destination, path, textOf(request, "containerName"), &why).has_value()) {
                return why;
            }
            continue;
        }
        // Version "0" means the same as no version: the file keeps the last segment of its path as
        // its name, and the "name" member is not used.
        const bool versioned = !version.empty() && version != "0";
        const std::string name = versioned ? versionedName(textOf(p, "name"), version) : lastSegment(path);
        const bool fromWindows = RestoreTargets::isWindowsPath(path);
        // The raw name is tested before its versioned form because the suffix can hide a bad one:
        // ".." with version 3 becomes ".(version-3)..", which would pass as a plain name, and an
        // empty name becomes "(version-3)".
        if (versioned && !usableName(textOf(p, "name"), fromWindows)) return "a file name is not usable";
        // The final name is tested too, since the suffix adds length: a 250-byte name without a
        // dot grows by the 11 bytes of "(version-3)" to 261, over the limit of 255.
        if (!usableName(name, fromWindows)) return "a file name is not usable";
    }
    return {};
}

void CommandRestore::start(const std::string& requestText) {
    // This must come before the lock, because join() takes the same mutex, which is not recursive.
    // Assigning to thread_ while it still held a running thread would terminate the process.
    join();
    std::lock_guard lock(threadMutex_);
    // A thread that cannot be made leaves no restore marked as running.
    struct Release {
        bool armed = true;
        // Runs on every way out of start(). When the std::thread constructor throws, armed is
        // still true, so the restore is marked finished and the slot is given back; otherwise the
        // thread does both itself.
        ~Release() {
            if (!armed) return;
            NotificationHelper::restoreFinished = true;
            ActivitySlot::release(ActivitySlot::Activity::Restore);
        }
    } release;
    // The request text is captured by copy, because the caller's string may be gone by the time
    // the thread parses it.
    thread_ = std::thread([this, requestText] {
        try {
            initiateRestore(json::parse(requestText));
        } catch (const std::exception& e) {
            // An exception that left the thread function would end the process. Text that does not
            // parse lands here before initiateRestore() has run, so the finished mark and the
            // slot's release are repeated.
            commandRestoreLog()->error("Exception inside run:{}", e.what());
            NotificationHelper::restoreFinished = true;
            ActivitySlot::release(ActivitySlot::Activity::Restore);
        }
    });
    // From here the running thread owns the release of the slot; leaving the guard armed would
    // free it in the middle of the restore.
    release.armed = false;
}

void CommandRestore::initiateRestore(const json& request) {
    // The container the checked request named is the one its folders go below.
    const std::string container = textOf(request, "containerName");
    container_ = container;
    NotificationHelper::setCurrentContainerName(container);
    commandRestoreLog()->info("container Name: {}", container);
    // successfulRestore is the shared result code: 1 means no failure so far, 0 a failed path. The
    // steps below only lower it to 0, and reportFinalStatus() reads it.
    NotificationHelper::successfulRestore = 1;
    NotificationHelper::setRestoreStarted(true);
    NotificationHelper::restoreFinished = false;
    try {
        const bool allVersions = isTrue(request, "isRestoreAllVersions");
        commandRestoreLog()->info("restore all version for device restore:{}", allVersions);
        const std::string deviceUUID = textOf(request, "deviceUUID");
        const std::string destination =
            textOf(request, "destinationPath").empty()
                ? std::string()
                : fsys::path(textOf(request, "destinationPath")).lexically_normal().string();
        const bool deviceLevel = isTrue(request, "isDeviceLevel");
        commandRestoreLog()->info("Device level restore:{}", deviceLevel);
        if (deviceLevel) {
            callForDeviceRestore(deviceUUID, destination, allVersions);
        } else {
            commandRestoreLog()->info("insider folder or file level restore");
            // at() throws when the request has no "paths", which check() lets through; the catch
            // below logs it and the run ends with no path restored. A null "paths" has size 0 and
            // skips the loop.
            const json& paths = request.at("paths");
            for (std::size_t i = 0; i < paths.size(); ++i) {
                commandRestoreLog()->info("i  {}", i);
                restorePath(deviceUUID, destination, paths[i], request, static_cast<int>(i));
            }
        }
    } catch (const std::exception& e) {
        commandRestoreLog()->error("inside initiate restore catch");
        commandRestoreLog()->error("error message:{}", e.what());
    }
    commandRestoreLog()->info("getting status of restore.......");
    // The finished mark comes before the release, so whoever takes the slot next does not find
    // this restore still shown as running. Both sit after the catch so that a failed run frees the
    // slot too.
    NotificationHelper::restoreFinished = true;
    ActivitySlot::release(ActivitySlot::Activity::Restore);
    commandRestoreLog()->info("is restore started......{}", NotificationHelper::isRestoreStarted());
}

void CommandRestore::restorePath(const std::string& deviceUUID, const std::string& destination, const json& path,
                                 const json& request, int) {
    RestoreActivityTO row;
    RestoreActivityHistoryDAOImpl dao(orEmpty(SettingHelper::getActivityDBUrl()));
    dao.createRestoreActivityHistoryDB();
    // Each path starts with a fresh code: a failed path does not fail the next.
    NotificationHelper::successfulRestore = 1;
    auto& run = neighbours_.runScript;
    // A script that throws is logged and otherwise ignored, and its return value is not used, so a
    // failing script neither stops the path nor changes its result.
    const auto script = [&](const char* type, const std::map<std::string, std::string>& details) {
        try {
            if (run) {
                run(type, details);
            } else {
                VolumeShadowService().runScript(type, true, details);
            }
        } catch (const std::exception& e) {
            commandRestoreLog()->error("Error in {} script: {}", type, e.what());
        }
    };
    script("preRestoreF", {});
    // A fresh element for each path: fileName and fileBackupId are set for files only, so a folder
    // after a file would otherwise carry the file's name.
    restoreElement_ = RestoreElement{};
    try {
        checkPathAndStartRestore(deviceUUID, destination, path, row, dao);
    } catch (const std::exception& e) {
        NotificationHelper::successfulRestore = 0;
        commandRestoreLog()->error("unsuccessfulRestore, Exception e1: {}", e.what());
    }
    // Placed after the try so that a path that threw is reported as FAILED as well.
    reportFinalStatus(row, dao);
    // The post-restore script runs for a path that succeeded, whereas the pre-restore script has
    // run for each path. The policy name is set just before the script starts.
    if (NotificationHelper::successfulRestore.load() == 1) {
        auto details = getEnvironmentVariable(request);
        details["-myPath"] = sourcePath_;
        NotificationHelper::setCurrentPolicyName(VolumeShadowService::getPolicyForContainer(container_));
        script("postRestoreF", details);
    }
}

std::map<std::string, std::string> CommandRestore::getEnvironmentVariable(const json& request) {
    std::map<std::string, std::string> details;
    const auto options = request.find("options");
    // Missing or null options give an empty time stamp, and the script still receives the
    // "-timeStamp" key.
    const std::string stamp = options != request.end() && options->is_object() ? textOf(*options, "timestamp") : "";
    commandRestoreLog()->info("timestamp ::: {}", stamp);
    details["-timeStamp"] = stamp;
    return details;
}

void CommandRestore::openBatch(RestoreActivityTO& row, RestoreActivityHistoryDAOImpl& dao) {
    // An empty id asks the server for a new batch. When none is given the restore still goes on,
    // but without an activity row.
    batchId_ = restoreBatchInitiated("STARTED", Text(""), Text("0/0"));
    if (batchId_ && !batchId_->empty() && *batchId_ != NO_BATCH) {
        // Must run before the new row is added: it looks at the newest row, and would otherwise
        // find this very batch as STARTED and mark it FAILED.
        validatePreviousBatchStatus(dao);
        row.restoreBatchStatus = "STARTED";
        row.restoreBatchId = batchId_;
        dao.addEventToRestoreActivity(row);
    }
    Checkpoints::pass("restore.batchOpened");
}

void CommandRestore::checkPathAndStartRestore(const std::string& deviceUUID, const std::string& destinationIn,
                                              const json& path, RestoreActivityTO& row,
                                              RestoreActivityHistoryDAOImpl& dao) {
    const std::string version = versionOf(path);
    commandRestoreLog()->info("selected file version{}", version);
    commandRestoreLog()->info("restore all Version:{}", textOf(path, "isRestoreAllVersions"));
    const std::string pathText = textOf(path, "path");
    std::string destination = destinationIn;
    std::string devicePath;
    // The folder as the backup stored it, the form the server knows it by.
    std::string storedPath;
    if (!isTrue(path, "isFolder")) {
        const bool versioned = !version.empty() && !ascii::equalsIgnoreCase(version, "0");
        const std::string fileName = versioned ? versionedName(textOf(path, "name"), version) : lastSegment(pathText);
        commandRestoreLog()->info("fileName:{}", fileName);
        const auto slash = lastSeparator(pathText);
        devicePath = slash == std::string::npos ? std::string() : pathText.substr(0, slash);
        // For a file directly in the root, such as "/a.txt", the separator is at 0 and devicePath
        // is empty, so "/" is passed on as its folder. A path without a separator leaves
        // storedPath empty.
        if (slash != std::string::npos) storedPath = RestoreTargets::storedFolder(slash == 0 ? "/" : devicePath);
        restoreElement_.fileName = fileName;
        if (path.contains("backupId")) restoreElement_.fileBackupId = textOf(path, "backupId");
    } else {
        commandRestoreLog()->info("folder level restore");
        devicePath = pathText;
        storedPath = RestoreTargets::storedFolder(pathText);
        if (!destination.empty()) {
            std::string why;
            const auto target = folderDestination(destination, pathText, container_, &why);
            // restorePath() catches this and marks the path as failed. A request that passed
            // check() with the same container and destination has already been through this
            // mapping.
            if (!target) throw std::invalid_argument(why);
            destination = *target;
        }
        commandRestoreLog()->info("device path:{}", devicePath);
    }
    // Has to precede the filling of the element, which takes over batchId_ for the download.
    openBatch(row, dao);
    // Kept as a member because restorePath() hands it to the post-restore script as "-myPath".
    sourcePath_ = destination.empty() ? devicePath : destination + "/";
    commandRestoreLog()->info("sourcePath  >>>>> >>>> {}", sourcePath_);
    restoreElement_.devicePath = storedPath;
    restoreElement_.fileUserOwner = textOf(path, "userName");
    restoreElement_.cloudName = SettingHelper::getCloudName();
    restoreElement_.restoreBatchId = batchId_;
    restoreElement_.destinationPath = destination;
    // The destination as requested, without the folder added above: for "C:\\data" restored into
    // "/r", destinationPath is "/r/C_drive/data" and checkedDestination stays "/r".
    restoreElement_.checkedDestination = destinationIn;
    restoreElement_.deviceUUid = deviceUUID;
    restoreElement_.restoreAllVersions = isTrue(path, "isRestoreAllVersions");
    if (restoreElement_.restoreAllVersions) commandRestoreLog()->info("setting the all versions to true");
    attemptRestore(restoreElement_, getUploadIPForGateway());
}

// A lookup that throws is logged, not passed on; the address from an earlier lookup is then
// returned, or an empty string when there was none.
std::string CommandRestore::getUploadIPForGateway() {
    try {
        uploadIpForGateway_ = neighbours_.gateway
                                  ? neighbours_.gateway()
                                  : orEmpty(PolicyManagementServerHelper::getPrivacyGatewayIP(Text("FULL"), false));
        commandRestoreLog()->info("Restore Privacy Gateway IP:{}", uploadIpForGateway_);
    } catch (const std::exception& e) {
        commandRestoreLog()->error("Error in get privacy gateway ip{}", e.what());
    }
    return uploadIpForGateway_;
}

void CommandRestore::attemptRestore(RestoreElement& element, const std::string& gateway) {
    if (!ascii::equalsIgnoreCase(orEmpty(SettingHelper::getIsExternalStorageSelected()), "true")) {
        // Nothing can be downloaded: the path did not restore.
        commandRestoreLog()->info("External storage is not selected: nothing restored");
        NotificationHelper::successfulRestore = 0;
        return;
    }
    try {
        int result = 0;
        if (neighbours_.download) {
            result = neighbours_.download(gateway, element);
        } else {
            std::optional<int> port;
            const std::string portText = orEmpty(SettingHelper::getHttpsPort());
            int value = 0;
            // from_chars reads the leading digits: "443" gives port 443. Empty text, text that
            // starts with no number or a value too large for int leaves the port unset, and the
            // adapter is called without one.
            if (std::from_chars(portText.data(), portText.data() + portText.size(), value).ec == std::errc{}) {
                port = value;
            }
            result = PolicyManagementServerHelper::backupAdapter()->downloadFileViaGateway1(
                gateway, port, SettingHelper::readTokenFromFile(), SettingHelper::getCloudName(), element);
        }
        if (result == 204) commandRestoreLog()->info("failed state of restore{}", result);
        // Any result other than the success code fails the path; the test for 204 above merely
        // adds a log line.
        if (result != AdapterResponseCodes::FILE_DOWNLOAD_SUCESS) NotificationHelper::successfulRestore = 0;
        // A stream that restored none of what was asked for did not restore it.
        if (element.filesRestored == std::size_t{0}) {
            commandRestoreLog()->error("Nothing was restored of {}{}", orEmpty(element.devicePath),
                                       element.fileName && !element.fileName->empty() ? "/" + *element.fileName : "");
            NotificationHelper::successfulRestore = 0;
        }
    } catch (const std::exception& e) {
        NotificationHelper::successfulRestore = 0;
        commandRestoreLog()->error("Unsuccessful Restore, Exception: {}", e.what());
    }
}

// The whole device goes through as one element and one batch: no file name or device path is set,
// and no scripts run around it. The owner comes from the settings, not from the request as it does
// for single paths.
void CommandRestore::callForDeviceRestore(const std::string& deviceUUID, const std::string& destination,
                                          bool allVersions) {
    commandRestoreLog()->info("inside call for device level restore");
    restoreElement_ = RestoreElement{};
    RestoreActivityTO row;
    RestoreActivityHistoryDAOImpl dao(orEmpty(SettingHelper::getActivityDBUrl()));
    dao.createRestoreActivityHistoryDB();
    commandRestoreLog()->info("selected path for restore:{}", destination);
    try {
        openBatch(row, dao);
        restoreElement_.fileUserOwner = SettingHelper::getUserName();
        restoreElement_.cloudName = SettingHelper::getCloudName();
        restoreElement_.restoreBatchId = batchId_;
        restoreElement_.destinationPath = destination;
        // Nothing is appended to the destination for a device, so both fields hold the same
        // folder.
        restoreElement_.checkedDestination = destination;
        restoreElement_.deviceUUid = deviceUUID;
        restoreElement_.restoreAllVersions = allVersions;
        const std::string gateway = getUploadIPForGateway();
        commandRestoreLog()->info("uploadIpForGateway  {}", gateway);
        attemptRestore(restoreElement_, gateway);
    } catch (const std::exception& e) {
        NotificationHelper::successfulRestore = 0;
        commandRestoreLog()->error("unsuccessfulRestore, Exception: {}", e.what());
    }
    reportFinalStatus(row, dao);
}

void CommandRestore::reportFinalStatus(RestoreActivityTO& row, RestoreActivityHistoryDAOImpl& dao) {
    // The shared code is read once, so the status sent to the server and the one stored in the row
    // cannot differ.
    const bool ok = NotificationHelper::successfulRestore.load() == 1;
    const std::string status = ok ? "COMPLETED" : "FAILED";
    if (!ok) commandRestoreLog()->info("calculating no of files restored:{}", orEmpty(restoreElement_.restoreCount));
    // A batch that never opened has nothing to close.
    if (!batchId_ || batchId_->empty() || *batchId_ == NO_BATCH) return;
    Checkpoints::pass("restore.beforeReport");
    const Text answered = restoreBatchInitiated(status, batchId_, restoreElement_.restoreCount);
    // Without an answer the row is left as STARTED. If it is still the newest when the next batch
    // opens, validatePreviousBatchStatus() turns it into FAILED.
    if (answered && *answered != NO_BATCH) {
        batchId_ = answered;
        row.restoreBatchStatus = status;
        row.restoreBatchId = answered;
        dao.updateEventToRestoreActivityHistoryTable(row);
    }
}

void CommandRestore::validatePreviousBatchStatus(RestoreActivityHistoryDAOImpl& dao) {
    auto newest = dao.getCurrentStatusFromRestoreActivityHistoryTable();
    // Looks at the newest row alone; older rows left as STARTED are not touched. An empty table
    // gives nothing to do.
    if (!newest || newest->restoreBatchStatus != "STARTED") return;
    commandRestoreLog()->info("User exit the app or network connection failed. so failed status to be sent");
    newest->restoreBatchStatus = "FAILED";
    commandRestoreLog()->info("Batchid is{}", orNull(newest->restoreBatchId));
    // The table is updated before the server is told, and the server's answer is not looked at, so
    // the row is closed even when the report does not get through.
    dao.updateEventToRestoreActivityHistoryTable(*newest);
    restoreBatchInitiated("FAILED", newest->restoreBatchId, Text("0/0"));
}

// Status, batch id, count and disk space come from the caller; the address, token and device are
// read from the settings at each call, so a report carries their current values. The remaining
// fields are fixed.
BackupOrRestoreStatusTo CommandRestore::batchReport(const std::string& status, const Text& batchId, const Text& count,
                                                    const std::string& diskSpace) {
    BackupOrRestoreStatusTo report;
    report.status = status;
    report.ip = SettingHelper::getCurrentCloudIpAddress();
    report.token = SettingHelper::readTokenFromFile();
    report.batchId = batchId;
    report.jobType = "RESTORE";
    report.deviceName = SettingHelper::getDeviceName();
    report.totalCount = 0;
    report.errorCode = 909;
    report.deviceUUID = SettingHelper::getDeviceUUId();
    report.totalUploadSize = 0;
    report.totalUploadedCount = count;
    report.crawlCount = 0;
    report.crawlTimeStamp = "0";
    report.isFullBackup = false;
    report.diskSpaceDetails = diskSpace;
    report.policyConfiguredFolders = "";
    return report;
}

// Sends both opening and closing reports. Standard exceptions are caught here and turned into
// NO_BATCH, so callers compare the result with it instead of catching. A null id is sent as "" and
// a null count as "0/0".
Text CommandRestore::restoreBatchInitiated(const std::string& status, const Text& batchId, const Text& count) {
    try {
        // Built inside the try because reading the settings or the disk space may throw as well as
        // the sending.
        const BackupOrRestoreStatusTo report =
            batchReport(status, batchId ? batchId : Text(""), count ? count : Text("0/0"),
                        PolicyManagementServerHelper::diskSpaceDetails());
        Text answered = PolicyManagementServerHelper::backupAdapter()->sendEmailNotification(report);
        // A new batch the server gave no id to did not open.
        if (!answered || answered->empty()) return Text(NO_BATCH);
        return answered;
    } catch (const std::exception& e) {
        commandRestoreLog()->error(" Exception inside send email notification  {}", e.what());
        return Text(NO_BATCH);
    }
}

}  // namespace quillon
