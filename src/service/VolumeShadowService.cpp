/*
 * Makes and removes one snapshot view per volume named by a folder list, and runs container
 * scripts around backups and restores. For views, the list is reduced to volumes, the snapshot
 * root is opened and held, and the provider gets a path through the held descriptor, or the plain
 * path on Windows. Script calls meet in runCallout, which reads the container, picks a dump path
 * and script name and turns the outcome into a CalloutResult. The home folder is shared by the
 * whole process and must be set before a service object is built, because the constructor derives
 * its paths from it.
 */
#include "service/VolumeShadowService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/PolicyStatements.h"
#include "model/Ascii.h"
#include "model/GeneralHelperConstant.h"
#include "model/NotificationHelper.h"
#include "model/PropertyHelper.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/LogText.h"
#include "platform/UserTree.h"
#include "platform/VolumeMapper.h"
#include "service/ExecuteCalloutScript.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger volumeShadowServiceLog{"VolumeShadowService"};

// The mutex guards the folder, since one thread may set the home while another reads it.
struct UserHome {
    std::mutex mutex;
    std::string folder;
};

// A function-local static is built on first use, so the slot is ready even when another static
// object asks for it during start-up. It is handed out by reference because the mutex inside
// cannot be copied.
UserHome& userHomeSlot() {
    static UserHome h;
    return h;
}

constexpr const char* EMPTY_PATH = "a backup folder without a path has no volume";

// A folder list as the volumes it names, each once in the order of its first
// folder, taken before any snapshot program runs. The list is read up to a
// folder without a path, if there is one.
struct VolumeList {
    // Distinct by volume key, so its size is the number of provider calls that can follow at most.
    std::vector<platform::VolumeLocation> volumes;
    std::size_t entries = 0;   // folders read
    std::size_t unusable = 0;  // of them on no usable volume
    std::string firstUnusable;
    bool emptyPath = false;  // the list stopped at a folder without a path
};

// With folders A and B on one volume, C on no usable one and D on a second volume, the result has
// two volumes, four entries and one unusable folder. A folder without a path ends the reading
// before it is counted, so entries covers only the folders ahead of it.
VolumeList volumesOf(const std::vector<BackupFolderTO>& folders, const platform::VolumeMapper& mapper) {
    VolumeList list;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        if (!folder.folderPath || folder.folderPath->empty()) {
            list.emptyPath = true;
            break;
        }
        ++list.entries;
        auto volume = mapper.locate(*folder.folderPath);
        if (!volume) {
            // Only the first unusable path is kept; the later ones are merely counted, which keeps
            // the log line short.
            if (list.unusable++ == 0) list.firstUnusable = *folder.folderPath;
            continue;
        }
        // The set takes a copy of the key before the volume is moved into the list; moving first
        // would leave the key empty or unspecified for the comparison.
        if (seen.insert(volume->key).second) list.volumes.push_back(std::move(*volume));
    }
    return list;
}

// One line for all the folders of a list on no usable volume.
std::string unusableText(const VolumeList& list) {
    // Callers must have at least one unusable folder: the count is unsigned, so zero would wrap
    // round in the subtraction below. Three unusable folders give the first path "and 2 more
    // folders".
    if (list.unusable == 1) return logging::outside(list.firstUnusable) + " is on no usable volume";
    return logging::outside(list.firstUnusable) + " and " + std::to_string(list.unusable - 1) +
           " more folders are on no usable volume";
}

// The caller supplies the failures because the list alone cannot tell a failed volume from one
// whose view was absent.
std::string outcomeText(const VolumeList& list, std::size_t failed) {
    return std::to_string(failed) + " of " + std::to_string(list.volumes.size()) + " volumes failed, " +
           std::to_string(list.unusable) + " folders on no usable volume";
}

// A failed call's reason as the end of its line ("" when the provider gave none).
std::string whyText(const SnapshotProvider::Result& result) {
    return result.why.empty() ? std::string() : ": " + result.why;
}

std::string backupDb() {
    return orEmpty(SettingHelper::getBackUpDbUrl());
}

std::optional<std::vector<ContainerDetailsTo>> containerDetails(const std::string& name) {
    return BackupPolicyDAOImpl(backupDb()).getCurrentContainerDetails(Text(name), true);
}

// A missing value where a container, folder or name was expected.
struct MissingValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Gives a reference into the caller's map, valid as long as the map keeps that entry. A key that
// is present with an empty value passes; only an absent key throws.
const std::string& required(const std::map<std::string, std::string>& details, const char* key) {
    auto it = details.find(key);
    if (it == details.end()) throw MissingValue(std::string("no ") + key + " in the restore details");
    return it->second;
}

// "HH:mm" -> minutes; nothing when it is no time.
std::optional<std::pair<int, int>> parseTime(const std::string& text) {
    // The result is the hour and the minute as a pair, so "7:30" gives 7 and 30. A colon at either
    // end, as in ":30" or "07:", leaves one part empty and is refused here.
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
    try {
        std::size_t used = 0;
        int hour = std::stoi(text.substr(0, colon), &used);
        // std::stoi stops quietly at the first character that is no digit, so the used length is
        // compared with the part's length. That refuses "7x:30", and below it refuses "07:30:00",
        // whose minute part "30:00" is read for two of its five characters.
        if (used != colon) return std::nullopt;
        int minute = std::stoi(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1) return std::nullopt;
        return std::make_pair(hour, minute);
    } catch (const std::invalid_argument&) {  // not a number
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

}  // namespace

void VolumeShadowService::setUserHome(std::string folder) {
    std::lock_guard lock(userHomeSlot().mutex);
    userHomeSlot().folder = std::move(folder);
}

// Returns a copy made under the lock; a reference would let the caller read the string while
// another thread replaces it.
std::string VolumeShadowService::getUserHome() {
    std::lock_guard lock(userHomeSlot().mutex);
    return userHomeSlot().folder;
}

VolumeShadowService::VolumeShadowService() : VolumeShadowService(nullptr, platform::current()) {}

VolumeShadowService::VolumeShadowService(std::shared_ptr<SnapshotProvider> provider, platform::Platform& platform)
    : platform_(platform), separator_(platform.fileSeparator()), provider_(std::move(provider)) {
    // The folders are fixed here, while openSnapshotRoot asks for the home again at each call. The
    // home must therefore stay the same during the object's life, or the messages and plain paths
    // would name another place than the one opened.
    makerFolder_ = getUserHome() + separator_ + GeneralHelperConstant::FOLDER_CORVANA;
    snapFolder_ = platform::snapshotRootOf(makerFolder_, separator_);
    vsShadowPath_ = makerFolder_ + separator_ + "vshadow";
    // Must come after vsShadowPath_ is set, since the configured provider is built from it. A
    // provider passed in is kept as it is.
    if (!provider_) provider_ = configuredSnapshotProvider(vsShadowPath_, separator_);
}

// ---------------------------------------------------------------------------
// Snapshot views

platform::UniqueFd VolumeShadowService::openSnapshotRoot(bool make) const {
    // Reads errno when called, so it has to follow the failed system call directly.
    auto fail = [](const std::string& what) { throw std::system_error(errno, std::generic_category(), what); };
    // The walk starts at the user's home and goes down by descriptor: each later step works
    // relative to the folder already opened, so renaming a parent meanwhile cannot redirect it.
    // The literal "Snapshots" below has to name the same folder as snapFolder_, which serves only
    // for the messages here.
    platform::UserTree tree(getUserHome());
    const std::string maker = GeneralHelperConstant::FOLDER_CORVANA;
    if (make) tree.makeFolders(maker);
    platform::UniqueFd parent = tree.openFolder(maker);
    if (make && ::mkdirat(parent.get(), "Snapshots", 0755) != 0 && errno != EEXIST)
        fail("cannot create folder " + snapFolder_);
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_DIRECTORY
    // when it is anything but a folder. An existing folder was accepted above through EEXIST, so
    // this open is what decides whether it is usable.
    platform::UniqueFd root(::openat(parent.get(), "Snapshots", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) fail("cannot open folder " + snapFolder_);
    // Only root can give the folder to root, so another user's process takes it as it stands.
    if (::geteuid() != 0) return root;
    // The user owns the tree around the root; root keeps the root itself, so
    // no view in it can be swapped for a link while a program acts on it.
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) fail("cannot read " + snapFolder_);
    // The test covers a folder made just now as well, because the umask can take bits from the
    // mode given to mkdirat. When owner, group and mode already fit, nothing is changed or logged.
    if (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0755) {
        // The owner changes first: as long as the user owned the folder, they could undo a mode
        // set before.
        if (::fchown(root.get(), 0, 0) != 0 || ::fchmod(root.get(), 0755) != 0) fail("cannot take over " + snapFolder_);
        volumeShadowServiceLog()->info("The snapshot folder {} is root's now (writable by root alone)", snapFolder_);
    }
    return root;
}

std::string VolumeShadowService::heldTarget(const platform::UniqueFd& root, const std::string& key) {
    // Descriptor 7 and key "abc" give "/proc/self/fd/7/abc_drive". The path works only while the
    // root stays open, so callers keep the UniqueFd alive across the provider's call.
    return "/proc/self/fd/" + std::to_string(root.get()) + "/" + key + "_drive";
}

bool VolumeShadowService::makeViewFolder(const std::string& key, const std::string& target, platform::UniqueFd& root,
                                         std::string& why) {
    // Here `root` stays empty, which is how the callers know to pass the plain target. A folder
    // that could not be created is only logged, and the provider is tried all the same.
    if (platform_.isWindows()) {
        std::error_code ec;
        std::filesystem::create_directories(target, ec);
        if (ec) volumeShadowServiceLog()->error("Cannot create the snapshot folder {}: {}", target, ec.message());
        return true;
    }
    try {
        root = openSnapshotRoot(true);
    } catch (const std::system_error& e) {
        // ELOOP and ENOTDIR are the codes a refused link can produce when a folder is opened
        // without following links, so they get their own message. Other errors are reported as a
        // plain failure to open.
        if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) {
            why = "Refused the snapshot folder " + target + ": a link is on the way (" + e.what() + ")";
        } else {
            why = "Cannot open the snapshot folder " + snapFolder_ + ": " + e.what();
        }
        return false;
    }
    // A link at the view's place is removed as a link, never followed.
    const std::string leaf = key + "_drive";
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes the call describe the link itself rather than what it points to. A
    // real folder is left in place, and the mkdirat below then accepts it through EEXIST.
    if (::fstatat(root.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        ::unlinkat(root.get(), leaf.c_str(), 0);
    if (::mkdirat(root.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST)  // the program may still make it
        volumeShadowServiceLog()->error("Cannot create the snapshot folder {}: {}", target, std::strerror(errno));
    return true;
}

// An unusable root or a failed provider call costs only its own volume; the loop goes on with the
// next. The exception for a folder without a path waits until the end, so the volumes before it
// still get their views.
void VolumeShadowService::createSnapshot(const std::vector<BackupFolderTO>& folders) {
    if (folders.empty()) return;
    const platform::VolumeMapper mapper(platform_);
    const VolumeList list = volumesOf(folders, mapper);
    if (list.unusable > 0) {
        volumeShadowServiceLog()->error("Could not create snapshot: {}", unusableText(list));
    }
    std::size_t made = 0;
    for (const auto& volume : list.volumes) {
        volumeShadowServiceLog()->info("Creating snapshot for drive:{}", volume.key);
        const std::string target = mapper.snapshotFolder(snapFolder_, volume.key);
        // Declared inside the loop so that each volume's descriptor is open during its provider
        // call and closed before the next one.
        platform::UniqueFd root;
        std::string why;
        if (!makeViewFolder(volume.key, target, root, why)) {
            volumeShadowServiceLog()->error("Could not create snapshot: {}", why);
            continue;
        }
        const auto result = provider_->create(root ? heldTarget(root, volume.key) : target, volume.mountPoint);
        if (result) {
            volumeShadowServiceLog()->info("created snap sucessfully");
            ++made;
        } else {
            volumeShadowServiceLog()->error("Could not create snapshot{}", whyText(result));
        }
    }
    // Each volume was tried once, whatever became of it: the request says in
    // one line that it came to nothing.
    if (made == 0 && list.entries > 0) {
        volumeShadowServiceLog()->error("Could not create snapshot: none made for the {} folders given ({})",
                                        list.entries, outcomeText(list, list.volumes.size()));
    }
    if (list.emptyPath) throw std::invalid_argument(EMPTY_PATH);
}

bool VolumeShadowService::viewHoldsEntries(const std::string& key, const std::string& target,
                                           platform::UniqueFd& root) const {
    if (platform_.isWindows()) {
        std::error_code ec;
        // The last test of ec is needed: is_empty gives false on an error, which would otherwise
        // read as a folder with entries.
        return std::filesystem::is_directory(target, ec) && !std::filesystem::is_empty(target, ec) && !ec;
    }
    try {
        root = openSnapshotRoot(false);
    } catch (const std::system_error&) {
        // A root that cannot be opened counts as holding no view, so deleteSnapshot treats the
        // volume as absent, not as failed.
        return false;
    }
    platform::UniqueFd fd(
        ::openat(root.get(), (key + "_drive").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    // On success the stream takes over the descriptor and closedir closes it, so the UniqueFd must
    // let go or it would be closed twice. On failure the UniqueFd still owns it and closes it on
    // return.
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return false;
    fd.release();  // the stream owns it now
    bool any = false;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Each folder lists "." and "..", so only another name shows that the view is in use; one
        // is enough to stop.
        if (name != "." && name != "..") {
            any = true;
            break;
        }
    }
    ::closedir(dir);
    return any;
}

// The provider is called only for views that hold entries; an empty view folder is passed over
// like one that does not exist. As in createSnapshot, one volume's failure does not stop the
// others.
void VolumeShadowService::deleteSnapshot(const std::vector<BackupFolderTO>& folders) {
    if (folders.empty()) {
        volumeShadowServiceLog()->debug("List of folders for snapshot is empty");
        return;
    }
    const platform::VolumeMapper mapper(platform_);
    const VolumeList list = volumesOf(folders, mapper);
    if (list.unusable > 0) {
        volumeShadowServiceLog()->error("Could not delete snapshot: {}", unusableText(list));
    }
    std::size_t removed = 0, absent = 0;
    for (const auto& volume : list.volumes) {
        const std::string target = mapper.snapshotFolder(snapFolder_, volume.key);
        platform::UniqueFd root;
        if (!viewHoldsEntries(volume.key, target, root)) {
            volumeShadowServiceLog()->debug("snaps dont exit ");
            ++absent;
            continue;
        }
        const auto result = provider_->remove(root ? heldTarget(root, volume.key) : target, volume.mountPoint);
        if (result) {
            volumeShadowServiceLog()->info("Sucessfully deleted snap shot of {}", volume.key);
            ++removed;
        } else {
            volumeShadowServiceLog()->error("Could not delete snapshot{}", whyText(result));
        }
    }
    // A view that was never made is nothing that failed.
    const std::size_t failed = list.volumes.size() - removed - absent;
    if (removed == 0 && (failed > 0 || list.unusable > 0)) {
        volumeShadowServiceLog()->error("Could not delete snapshot: none removed for the {} folders given ({})",
                                        list.entries, outcomeText(list, failed));
    }
    if (list.emptyPath) throw std::invalid_argument(EMPTY_PATH);
}

// ---------------------------------------------------------------------------
// Callout scripts

bool VolumeShadowService::runScript(const std::string& scriptType, bool manual) {
    // NotConfigured and Failed both become false here; runBackupScript is the form that keeps them
    // apart.
    return runCallout(scriptType, manual, nullptr) == CalloutResult::Ran;
}

bool VolumeShadowService::runScript(const std::string& scriptType, bool manual,
                                    const std::map<std::string, std::string>& details) {
    // Passing the map, even an empty one, is what marks the call as a restore.
    return runCallout(scriptType, manual, &details) == CalloutResult::Ran;
}

CalloutResult VolumeShadowService::runBackupScript(const std::string& scriptType, bool manual,
                                                   const BackupOrder& order) {
    return runCallout(scriptType, manual, nullptr, &order);
}

// A null `details` means no restore, and a null `order` means that the container, backup type and
// policy come from NotificationHelper. The result is NotConfigured as long as no script name was
// found, and Failed once the script did not succeed or an exception reached the outer handler.
CalloutResult VolumeShadowService::runCallout(const std::string& scriptType, bool manual,
                                              const std::map<std::string, std::string>* details,
                                              const BackupOrder* order) {
    const bool restore = details != nullptr;
    try {
        std::string type = scriptType;
        const std::string containerName = order ? order->containers : NotificationHelper::getCurrentContainerName();
        const std::string backupType = order ? order->backupType : NotificationHelper::getServerBackupType();
        // The case of the script type is ignored for the test but kept in the name: "preBackup"
        // with backup type "F" becomes "preBackupF". Other script types, and an empty backup type,
        // go on unchanged.
        if (ascii::lower(scriptType) == "prebackup" && !backupType.empty()) {
            // A manual run leaves the check out. Its result only decides whether the line is
            // logged; the callout goes on either way.
            if (!manual && !isPreviousFullBackupSuccessful(containerName))
                volumeShadowServiceLog()->info("Setting  previous full schedule skipped");
            type = scriptType + backupType;
        }
        volumeShadowServiceLog()->info("script type queried {} contName {}", type, containerName);

        std::string scriptName;
        std::vector<std::string> args;
        try {
            std::optional<std::vector<ContainerDetailsTo>> containers;
            try {
                // The inner handler turns a failed read into a missing list, so the callout ends
                // as NotConfigured. A failure in reading the folders further down goes to the
                // outer handler instead and ends as Failed.
                containers = containerDetails(containerName);
            } catch (const std::exception& e) {
                passFaults(e);
                volumeShadowServiceLog()->error("Exception in getting container details{}", e.what());
            }
            if (!containers || containers->empty()) {
                volumeShadowServiceLog()->info("container list empty , container name: {}", containerName);
            } else {
                const ContainerDetailsTo& c = containers->front();
                // The password leaves its stored form here; from now on every
                // log line shows it as "****".
                const std::string password = orEmpty(unsealContainerPassword(c.containerPassword));
                logging::registerSecret(password);
                std::optional<std::string> dumpPath;
                const std::string policy = order ? order->policy : NotificationHelper::getCurrentPolicyName();
                auto folders = BackUpFolderDAOImpl(backupDb()).getAllFolderToBackUpFiles();
                for (const auto& f : folders.value_or(std::vector<BackupFolderTO>{})) {
                    volumeShadowServiceLog()->debug("bkpto polname : {}", orNull(f.policyName));
                    // The first folder of the policy that has a path supplies the dump path; the
                    // policy's further folders are not looked at.
                    if (f.policyName && *f.policyName == policy && f.folderPath) {
                        dumpPath = *f.folderPath;
                        break;
                    }
                }
                if (!dumpPath) {
                    volumeShadowServiceLog()->info("Could not get dump path");
                } else {
                    // The script receives these by position, so their order is part of the
                    // interface to the scripts. The arguments are filled before the script name is
                    // set, which means a non-empty name implies all seven are there.
                    args = {*dumpPath,
                            orEmpty(c.containerName),
                            orEmpty(c.containerUserName),
                            password,
                            orEmpty(c.containerLocation),
                            SettingHelper::getSystemIP(),
                            orEmpty(c.containerPort)};
                    // The lookup key is the container type followed directly by the script type,
                    // so a container type "X" and "preBackupF" ask for "XpreBackupF".
                    scriptName = PropertyHelper::getScriptResourceString(orEmpty(c.containerType) + type);
                    volumeShadowServiceLog()->info("name script >>>>>>>>>>>>> {}", scriptName);
                }
            }
        } catch (const MissingValue& e) {
            if (restore)
                volumeShadowServiceLog()->error("Error getting Scripts{}", e.what());
            else
                volumeShadowServiceLog()->error("Error geting Scripts{}", e.what());
            scriptName.clear();
        }
        if (scriptName.empty()) {
            volumeShadowServiceLog()->info(restore ? "No scripts found to run" : "No Scripts to run");
            return CalloutResult::NotConfigured;
        }
        volumeShadowServiceLog()->info("before Executing Script");
        if (restore) {
            try {
                // Replacing the first argument relies on the list being filled, which the
                // non-empty script name has ensured. The time stamp becomes the eighth argument.
                // If either key is missing, the script is not started.
                args[0] = required(*details, "-myPath");
                args.push_back(required(*details, "-timeStamp"));
            } catch (const MissingValue& e) {
                volumeShadowServiceLog()->error("Error getting Scripts{}", e.what());
                volumeShadowServiceLog()->info("No scripts found to run");
                return CalloutResult::NotConfigured;
            }
        }
        bool result = ExecuteCalloutScript::executeScript(scriptName, args, {3});
        volumeShadowServiceLog()->info("Script run : {}", result);
        return result ? CalloutResult::Ran : CalloutResult::Failed;
    } catch (const std::exception& e) {
        passFaults(e);
        volumeShadowServiceLog()->error("Exception in executing script{}", e.what());
        return CalloutResult::Failed;
    }
}

std::string VolumeShadowService::getPolicyForContainer(const std::string& containerKey) {
    // "box|3" gives "box". Without a "|", find returns npos and substr takes the whole key.
    const std::string name = containerKey.substr(0, containerKey.find('|'));
    try {
        auto containers = containerDetails(name);
        // An unknown container, a container without a policy and a failed read all give the same
        // empty string.
        if (containers && !containers->empty()) return orEmpty(containers->front().policyname);
    } catch (const std::exception& e) {
        passFaults(e);
        volumeShadowServiceLog()->error("Exception in getting container details{}", e.what());
    }
    return "";
}

bool VolumeShadowService::isPreviousFullBackupSuccessful() {
    return isPreviousFullBackupSuccessful(NotificationHelper::getCurrentContainerName());
}

bool VolumeShadowService::isPreviousFullBackupSuccessful(const std::string& containerName) {
    std::int64_t previous = 0;
    try {
        auto containers = containerDetails(containerName);
        // The exception leads into the handler just below, so an unknown container is answered
        // like an unreadable time stamp: with true.
        if (!containers || containers->empty()) throw std::runtime_error("no container");
        previous = std::stoll(orEmpty(containers->front().prevTimesamp));
    } catch (const std::exception& e) {
        passFaults(e);
        // Includes an empty prevTimesamp, which the policy application never
        // fills: the check then counts as on time.
        volumeShadowServiceLog()->error("cannot get the container details{}", e.what());
        volumeShadowServiceLog()->error("error in get schedule type {}", e.what());
        return true;
    }
    try {
        const std::int64_t now = platform_.clock().nowMillis();
        const std::time_t nowSeconds = static_cast<std::time_t>(now / 1000);
        std::tm today{};
        ::localtime_r(&nowSeconds, &today);
        // tm_wday counts from 0 for Sunday, while the days in the schedules are compared counting
        // from 1.
        const int weekday = today.tm_wday + 1;  // 1 = Sunday
        std::vector<std::int64_t> candidates;
        auto schedules = BackupPolicyDAOImpl(backupDb()).getSchedulesAccordingToType(Text("F"));
        for (const auto& s : schedules.value_or(std::vector<ScheduleTO>{})) {
            // A schedule with an unreadable start time is logged and left out; the others still
            // count.
            auto time = parseTime(orEmpty(s.startTime));
            if (!time) {
                volumeShadowServiceLog()->error("Parse Exception{}",
                                                "Unparseable date: \"" + orEmpty(s.startTime) + "\"");
                continue;
            }
            std::string days;
            for (char c : orEmpty(s.dayArray)) {
                // Leaves bare numbers and commas, so "[2, 4, 6]" becomes "2,4,6".
                if (c != '[' && c != ']' && !std::isspace(static_cast<unsigned char>(c))) days += c;
            }
            std::size_t start = 0;
            while (start <= days.size()) {
                std::size_t comma = days.find(',', start);
                if (comma == std::string::npos) comma = days.size();
                // A part that is no number throws out of both loops, and the whole check then
                // answers true; this differs from a bad start time, which drops only its own
                // schedule.
                const int day = std::stoi(days.substr(start, comma - start));
                // Puts each day on its latest date up to today. On a Wednesday (4), day 2 gives
                // -2, day 4 gives 0, and day 6 gives 6 - 4 - 7 = -5, last week's Friday.
                int shift = day > weekday ? day - weekday - 7 : day - weekday;
                std::tm slot = today;
                // The day may drop to zero or below; mktime carries it into the month before. 2
                // March with a shift of -5 becomes day -3, which is 25 February in a year without
                // a leap day.
                slot.tm_mday += shift;
                slot.tm_hour = time->first;
                slot.tm_min = time->second;
                // Lets mktime work out daylight saving time for the slot's own date. With today's
                // flag, a slot on the other side of a clock change would be an hour off.
                slot.tm_isdst = -1;
                // The slot keeps the seconds of `today` and gets the milliseconds of `now`, so a
                // slot in the current minute equals `now` and does not yet count as past.
                candidates.push_back(static_cast<std::int64_t>(std::mktime(&slot)) * 1000 + now % 1000);
                start = comma + 1;
            }
        }
        if (candidates.empty()) return true;
        std::optional<std::int64_t> reference;
        for (auto c : candidates) {
            // Keeps the latest slot before now. On Wednesday noon, with slots on Monday and Friday
            // at 22:00, that is this Monday's: a backup from Tuesday passes the comparison below,
            // one from Sunday does not.
            if (c < now && (!reference || c > *reference)) reference = c;
        }
        if (!reference) reference = *std::max_element(candidates.begin(), candidates.end());
        return previous >= *reference;
    } catch (const std::exception& e) {
        passFaults(e);
        volumeShadowServiceLog()->error("error in get schedule type {}", e.what());
        return true;
    }
}

}  // namespace quillon
