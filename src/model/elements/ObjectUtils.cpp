#include "model/elements/ObjectUtils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "model/Ascii.h"
#include "model/GeneralHelperConstant.h"
#include "model/MD5Generator.h"
#include "model/fs/FileDigest.h"
#include "platform/LinuxPlatform.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/UniqueFd.h"
#include "platform/VolumeMapper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger objectUtilsLog{"ObjectUtils"};

// The seven values every file copier shares, transfer object to element and back.
void copySeven(const FileTO& from, FileElement& to) {
    to.isExists = from.isExists;
    to.fileCompletePath = from.abstractFilePath;
    to.fileName = from.fileName;
    to.isFolder = from.isFolder;
    to.lastModifiedTimestamp = from.lastModifiedTimestamp;
    to.metaData = from.metaData;
    to.md5checksum = from.md5checksum;
}

void copySeven(const FileElement& from, FileTO& to) {
    to.isExists = from.isExists;
    to.abstractFilePath = from.fileCompletePath;
    to.fileName = from.fileName;
    to.isFolder = from.isFolder;
    to.lastModifiedTimestamp = from.lastModifiedTimestamp;
    to.metaData = from.metaData;
    to.md5checksum = from.md5checksum;
}

// Converts every entry, stopping at the first failure: logged as "Exception :"
// and the entries converted so far are returned.
// Appends one converted entry per entry, in order.
template <class Out, class In, class Convert>
void appendConverted(const std::vector<In>& entries, Convert convert, std::vector<Out>& out) {
    out.reserve(out.size() + entries.size());
    for (const In& entry : entries) out.push_back(convert(entry));
}

// The converted entries; a failure reaches the caller.
template <class Out, class In, class Convert>
std::vector<Out> convertAll(const std::vector<In>& entries, Convert convert) {
    std::vector<Out> out;
    appendConverted(entries, convert, out);
    return out;
}

// As convertAll, but a failure ends the loop, is logged as "Exception :", and
// the entries converted so far are returned.
template <class Out, class In, class Convert>
std::vector<Out> convertLogged(const std::vector<In>& entries, Convert convert) {
    std::vector<Out> out;
    try {
        appendConverted(entries, convert, out);
    } catch (const std::invalid_argument& e) {  // an entry that cannot be converted (NumberFormatException too)
        objectUtilsLog()->error("Exception :{}", e.what());
    }
    return out;
}

const FileElement& present(const std::shared_ptr<FileElement>& entry) {
    if (!entry) throw std::invalid_argument("an absent file entry");
    return *entry;
}

std::int64_t parseDecimal(const Text& text, const char* what) {
    std::int64_t value = 0;
    if (!text) throw NumberFormatException(std::string(what) + " is absent");
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (text->front() == '+' && digits.front() == '-')) {
        throw NumberFormatException(std::string(what) + " \"" + *text + "\" is not a decimal number");
    }
    return value;
}

// Time and size of a file as the backup records carry them: 0 when unreadable.
std::int64_t modifiedMillis(const std::filesystem::path& file) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(file, ec);
    if (ec) return 0;
    const auto sys = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

std::int64_t sizeOf(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return 0;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

bool isFolder(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::is_directory(file, ec);
}

// The values every backup builder sets from the file's path: name, parent as
// the server stores it, absolute path, and the constant flags.
BackupTO backupRecordOf(const std::filesystem::path& file) {
    const std::filesystem::path absolute = std::filesystem::absolute(file).lexically_normal();
    BackupTO b;
    b.isExists = true;
    b.fileName = absolute.filename().string();
    b.abstractFilePath = ObjectUtils::createParentPathForMacOrWin(absolute.parent_path().string());
    b.clientData = absolute.string();
    b.metaData = "null";
    b.baseFolder = false;
    return b;
}

// A record of a file that is there: folder flag, time and size read from it.
BackupTO liveRecordOf(const std::filesystem::path& file) {
    BackupTO b = backupRecordOf(file);
    b.isFolder = isFolder(file);
    b.lastModifiedTimestamp = modifiedMillis(file);
    b.fileSize = sizeOf(file);
    return b;
}

std::filesystem::path completePathOf(const BackUpCrawlFileTO& entry) {
    if (!entry.completePath) throw std::invalid_argument("a crawl entry without a path");
    return *entry.completePath;
}

}  // namespace

// ---------------------------------------------------------------------------
// Copiers

void ObjectUtils::copyFileTOtoFileElement(const FileTO& from, FileElement& to) {
    copySeven(from, to);
    to.backupId = from.backupId;
    to.fileRevisionId = from.fileRevisionId;
}

void ObjectUtils::copyFileElementToFileTO(const FileElement& from, FileTO& to) {
    copySeven(from, to);
    to.backupId = from.backupId;
    to.fileRevisionId = from.fileRevisionId;
}

void ObjectUtils::copyBackupTOtoBackupElement(const BackupTO& from, BackupElement& to) {
    copyFileTOtoFileElement(from, to);
    to.baseFolder = from.baseFolder;
    to.clientData = from.clientData;
}

void ObjectUtils::copyBackupElementToBackupTO(const BackupElement& from, BackupTO& to) {
    copyFileElemenToBackupTO(from, to);
    to.baseFolder = from.baseFolder;
    to.clientData = from.clientData;
}

void ObjectUtils::copyBackupTOtoFileElement(const BackupTO& from, FileElement& to) {
    copySeven(from, to);
    to.backupId = from.backupId;
    to.size = std::to_string(from.fileSize);
}

void ObjectUtils::copyFileElemenToBackupTO(const FileElement& from, BackupTO& to) {
    copySeven(from, to);
    to.backupId = from.backupId;
}

void ObjectUtils::copyMediaElemenToMediaTO(const MediaElement& from, MediaTO& to) {
    copySeven(from, to);
    to.mediaType = from.mediaType;
    to.extension = from.extension;
}

void ObjectUtils::copyMediaTOtoMediaElement(const MediaTO& from, MediaElement& to) {
    copySeven(from, to);
    to.extension = from.extension;
    to.mediaType = from.mediaType;
}

void ObjectUtils::copyRenamedElementToRenamedTO(const RenamedElement& from, RenamedTO& to) {
    to.isExists = from.isExists;
    to.abstractFilePath = from.fileCompletePath;
    to.newfileName = from.newfileName;
    to.oldFileName = from.oldFileName;
    to.isFolder = from.isFolder;
    to.lastModifiedTimestamp = from.lastModifiedTimestamp;
    to.metaData = from.metaData;
    to.md5checksum = from.md5checksum;
}

void ObjectUtils::copyKeyValueElemenToDedupTO(const KeyValueElement& from, DedupTO& to) {
    to.md5Value = from.key;
    to.backupId = from.value;
}

void ObjectUtils::copyMiniCloudElementToMiniCloudTO(const MiniCloudElement& from, MiniCloudTO& to) {
    to.miniCloudId = from.id;
    to.miniCloudName = from.miniCloudName;
}

void ObjectUtils::copyBackupStatTOtoBackupStatElement(const BackUpStatFileTO& from, BackupFilesStatElement& to) {
    to.fileName = from.fileName;
    to.filePath = from.filePath;
    to.size = std::to_string(from.size);
    to.status = from.fileStatus;
    to.failedReason = from.failedReason;
}

// ---------------------------------------------------------------------------
// List converters

std::vector<FileTO> ObjectUtils::convertToFileTO(const FileEntries& entries, const Text& miniCloudId) {
    return convertLogged<FileTO>(entries, [&](const std::shared_ptr<FileElement>& entry) {
        FileTO f;
        copyFileElementToFileTO(present(entry), f);
        f.miniCloudId = miniCloudId;
        return f;
    });
}

std::vector<BackupTO> ObjectUtils::convertFileElementToBackupTO(const FileEntries& entries, const Text& miniCloudId) {
    return convertLogged<BackupTO>(entries, [&](const std::shared_ptr<FileElement>& entry) {
        BackupTO b;
        copyFileElemenToBackupTO(present(entry), b);
        b.miniCloudId = miniCloudId;
        return b;
    });
}

std::vector<BackupTO> ObjectUtils::convertToBackupTO(const FileEntries& entries, const Text& miniCloudId) {
    return convertLogged<BackupTO>(entries, [&](const std::shared_ptr<FileElement>& entry) {
        const auto* backup = dynamic_cast<const BackupElement*>(&present(entry));
        if (backup == nullptr) throw std::invalid_argument("a file entry that is not a backup entry");
        BackupTO b;
        copyBackupElementToBackupTO(*backup, b);
        b.miniCloudId = miniCloudId;
        return b;
    });
}

std::vector<MediaTO> ObjectUtils::convertMediaElementToMediaTO(const std::vector<MediaElement>& entries,
                                                               const Text& miniCloudId) {
    return convertLogged<MediaTO>(entries, [&](const MediaElement& entry) {
        MediaTO m;
        copyMediaElemenToMediaTO(entry, m);
        m.miniCloudId = miniCloudId;
        return m;
    });
}

std::vector<RenamedTO> ObjectUtils::convertToRenamedTO(const std::vector<RenamedElement>& entries) {
    return convertLogged<RenamedTO>(entries, [](const RenamedElement& entry) {
        RenamedTO r;
        copyRenamedElementToRenamedTO(entry, r);
        return r;
    });
}

std::vector<DedupTO> ObjectUtils::convertKeyValueElementToDedupTO(const std::vector<KeyValueElement>& entries) {
    return convertLogged<DedupTO>(entries, [](const KeyValueElement& entry) {
        DedupTO d;
        copyKeyValueElemenToDedupTO(entry, d);
        return d;
    });
}

std::vector<MiniCloudTO> ObjectUtils::convertToMiniCloudTO(const std::vector<MiniCloudElement>& entries) {
    return convertAll<MiniCloudTO>(entries, [](const MiniCloudElement& entry) {
        MiniCloudTO m;
        copyMiniCloudElementToMiniCloudTO(entry, m);
        return m;
    });
}

std::vector<DisplayTo> ObjectUtils::convertToDeviceList(const DeviceListElement& devices) {
    return convertAll<DisplayTo>(devices.deviceElementList, convertToDevice);
}

std::vector<DisplayTo> ObjectUtils::convertToFolderDeviceList(const FolderDeviceListElement& entries) {
    return convertAll<DisplayTo>(entries.deviceFolderElementList, convertToFolderDevice);
}

// ---------------------------------------------------------------------------
// Device and stored-entry converters

DisplayTo ObjectUtils::convertToDevice(const DeviceElement& device) {
    DisplayTo d;
    d.deviceName = device.deviceName;
    d.deviceId = device.deviceId;
    d.deviceUid = device.deviceUUID;
    d.userName = device.userName;
    d.blocked = device.blocked;
    d.deviceOsType = device.osType;
    return d;
}

DeviceElement ObjectUtils::convertToDeviceElement(const DeviceTo& device) {
    DeviceElement e;
    e.deviceName = device.deviceName;
    e.deviceUUID = device.deviceUid;
    e.deviceId = device.deviceId;
    return e;
}

DisplayTo ObjectUtils::convertToFolderDevice(const FolderDeviceElement& entry) {
    DisplayTo d;
    d.fileName = entry.filePath;
    d.filePath = entry.fileName;
    d.isBaseFolder = entry.isBaseFolder;
    d.folder = entry.folder;
    d.backupId = entry.backupId;
    d.fileUserOwner = entry.fileUserOwner;
    d.storagePlace = entry.storagePlace;
    d.exists = ascii::textEqualsIgnoreCase(entry.exists, "true");
    d.size = parseDecimal(entry.size, "size");
    d.modifiedTime = parseDecimal(entry.clientModifiedTime, "client-modified-time");
    return d;
}

FolderDeviceElement ObjectUtils::convertToFolderDeviceElement(const DeviceTo& device) {
    FolderDeviceElement e;
    e.fileName = device.fileName;
    return e;
}

FileElement ObjectUtils::convertToFileElement(const DeviceTo& device) {
    FileElement f;
    // A display record from convertToFolderDevice holds the folder in
    // fileName and the name in filePath, so the full path is folder/name.
    const Text full = device.fileName ? Text(*device.fileName + "/" + orEmpty(device.filePath)) : device.filePath;
    f.fileCompletePath = full;
    f.fileName = full;
    return f;
}

CloudStorageTO ObjectUtils::converToCloudStorage(const CloudInfoElement& cloud) {
    CloudStorageTO storage;
    float sum = 0.0F;
    if (cloud.listFolders) {
        for (const auto& folder : cloud.listFolders->folderListElements) sum += folder.size;
    }
    storage.consumedStorage = sum;
    return storage;
}

// ---------------------------------------------------------------------------
// Backup record builders

namespace {

// The MD5 of a file the backup reads, opened as every reader of the backup
// opens it (fs::openSource: no link followed, no FIFO waited on): "null"
// when it is gone, absent when it is not a regular file or cannot be read.
Text digestOfSource(const std::string& path) {
    const fs::OpenedSource source = fs::openSource(path);
    if (source.outcome == fs::FileDigest::Outcome::Gone) {
        objectUtilsLog()->error("file doesnt exist: {}", path);
        return std::string("null");
    }
    if (!source.opened()) {
        objectUtilsLog()->error("Cannot read {} for its checksum: {}", path,
                                source.error != 0 ? std::strerror(source.error) : "not a regular file");
        return std::nullopt;
    }
    return MD5Generator::generateMD5OfOpenFile(source.fd.get(), path);
}

}  // namespace

std::vector<BackupTO> ObjectUtils::createBackupElementForFileNames(const std::vector<BackUpCrawlFileTO>& files) {
    return convertAll<BackupTO>(files, [](const BackUpCrawlFileTO& entry) {
        BackupTO b = liveRecordOf(completePathOf(entry));
        // The digest comes from the shadow copy when there is one; time and
        // size are those of the live file.
        b.md5checksum = b.isFolder ? Text("null") : digestOfSource(getFileSnapshotPath(*b.clientData));
        return b;
    });
}

std::vector<BackupTO> ObjectUtils::createBackupElementForDeletedFiles(const std::vector<BackUpCrawlFileTO>& files) {
    return convertAll<BackupTO>(files, [](const BackUpCrawlFileTO& entry) {
        const std::filesystem::path file = completePathOf(entry);
        BackupTO b = backupRecordOf(file);
        b.isFolder = entry.isFolder;
        b.md5checksum = "null";
        b.lastModifiedTimestamp = modifiedMillis(file);  // the file is gone: 0
        b.fileSize = entry.isFolder ? 0 : entry.fileSize;
        return b;
    });
}

std::vector<BackupTO> ObjectUtils::createBackupElementForFiles(const std::vector<std::filesystem::path>& files) {
    return convertAll<BackupTO>(files, [](const std::filesystem::path& file) {
        BackupTO b = liveRecordOf(file);
        b.md5checksum = "null";
        return b;
    });
}

// ---------------------------------------------------------------------------
// Paths

namespace {

// The machine's mount table is read again at most every few seconds: a
// backup asks for the snapshot path of every file. (A test's platform is read
// each time.)
std::shared_ptr<const platform::VolumeMapper> volumeMapperOf(const platform::Platform& p) {
    if (!dynamic_cast<const platform::LinuxPlatform*>(&p)) return std::make_shared<const platform::VolumeMapper>(p);
    struct Cached {
        std::mutex mutex;
        const platform::Platform* platform = nullptr;
        std::chrono::steady_clock::time_point readAt;
        std::shared_ptr<const platform::VolumeMapper> mapper;
    };
    static Cached cached;
    std::lock_guard lock(cached.mutex);
    auto now = std::chrono::steady_clock::now();
    if (!cached.mapper || cached.platform != &p || now - cached.readAt > std::chrono::seconds(5)) {
        cached.mapper = std::make_shared<const platform::VolumeMapper>(p);
        cached.platform = &p;
        cached.readAt = now;
    }
    return cached.mapper;
}

}  // namespace

namespace {

// Where the service's snapshot provider puts its views of the volumes.
std::string snapshotRootOf(platform::Platform& p) {
    const std::string maker = p.appDataFolder() + "/" + GeneralHelperConstant::FOLDER_CORVANA;
    return platform::snapshotRootOf(maker, "/");
}

}  // namespace

bool ObjectUtils::hasSnapshotView() {
    platform::Platform& p = platform::current();
    if (p.isWindows()) return true;  // the copies are looked up per file
    std::error_code ec;
    return std::filesystem::is_directory(snapshotRootOf(p), ec);
}

namespace {

// The entry `below` (a relative path without "..") of the view folder
// `view`, looked up from the view down without following a link: its path;
// the path of the first link on the way; nothing when the view has no such
// entry.
std::optional<std::string> entryInView(const std::string& view, const std::string& below) {
    platform::UniqueFd folder(::open(view.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    std::string path = view;
    std::size_t start = 0;
    while (start < below.size()) {
        std::size_t end = below.find('/', start);
        if (end == std::string::npos) end = below.size();
        const std::string name = below.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        path += "/" + name;
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode) || start >= below.size()) return path;
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        platform::UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::nullopt;
        folder = std::move(next);
    }
    return path;
}

}  // namespace

std::string ObjectUtils::getFileSnapshotPath(const std::string& path) {
    platform::Platform& p = platform::current();
    std::error_code ec;
    if (!p.isWindows()) {
        // The view of the file's volume that the service's snapshot provider
        // made: <maker folder>/Snapshots/<volume key>_drive.
        const std::string root = snapshotRootOf(p);
        if (!std::filesystem::is_directory(root, ec)) return path;  // no view at all: the common case
        auto mapper = volumeMapperOf(p);
        auto where = mapper->locate(path);
        if (!where) return path;
        // The view is read-only: what is looked at here is what the readers
        // open (a link at the last step they refuse themselves).
        return entryInView(mapper->snapshotFolder(root, where->key), where->below).value_or(path);
    }
    // The copy is named after the drive letter; a path too short to have one
    // has no copy.
    if (path.size() < 2) return path;
    const std::string sep = p.fileSeparator();
    const std::string candidate = p.homeFolder() + sep + "AppData" + sep + "Roaming" + sep + "Corvana" + sep +
                                  "Snapshots" + sep + path.substr(0, 1) + "_drive" + path.substr(2);
    return std::filesystem::exists(candidate, ec) ? candidate : path;
}

std::string ObjectUtils::createParentPathForMacOrWin(const std::string& path) {
    const std::string os = ascii::lower(platform::current().osName());
    if (os.find("mac") != std::string::npos) return "Macintosh" + path;
    if (os.find("linux") != std::string::npos) return "ROOT" + path;
    return path;
}

}  // namespace quillon
