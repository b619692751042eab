#pragma once
// Copies values between the element records and the transfer objects, builds
// the backup records of a crawl, and maps a path to its copy in the
// shadow-copy snapshot folder. Operating-system branches follow the platform
// in force (platform::current()).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"
#include "model/elements/FileElements.h"

namespace quillon {

// A stored entry's size or time that is absent or not a decimal number.
class NumberFormatException : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

class ObjectUtils {
  public:
    ObjectUtils() = delete;

    // --- Copiers: each copies exactly the values named; the rest of the
    // target stays as it was. "The seven" are isExists, the path
    // (abstractFilePath <-> fileCompletePath), fileName, isFolder,
    // lastModifiedTimestamp, metaData and md5checksum.

    // The seven, backupId and fileRevisionId. Size, owner and parts are not copied.
    static void copyFileTOtoFileElement(const FileTO& from, FileElement& to);
    static void copyFileElementToFileTO(const FileElement& from, FileTO& to);
    // The seven, baseFolder, clientData, backupId and fileRevisionId.
    static void copyBackupTOtoBackupElement(const BackupTO& from, BackupElement& to);
    // The seven, baseFolder, clientData and backupId.
    static void copyBackupElementToBackupTO(const BackupElement& from, BackupTO& to);
    // The seven, backupId, and fileSize as the decimal text of size.
    static void copyBackupTOtoFileElement(const BackupTO& from, FileElement& to);
    // The seven and backupId.
    static void copyFileElemenToBackupTO(const FileElement& from, BackupTO& to);
    // The seven, mediaType and extension.
    static void copyMediaElemenToMediaTO(const MediaElement& from, MediaTO& to);
    static void copyMediaTOtoMediaElement(const MediaTO& from, MediaElement& to);
    // isExists, the path, newfileName, oldFileName, isFolder,
    // lastModifiedTimestamp, metaData, md5checksum.
    static void copyRenamedElementToRenamedTO(const RenamedElement& from, RenamedTO& to);
    // key to md5Value, value to backupId.
    static void copyKeyValueElemenToDedupTO(const KeyValueElement& from, DedupTO& to);
    // id to miniCloudId, miniCloudName.
    static void copyMiniCloudElementToMiniCloudTO(const MiniCloudElement& from, MiniCloudTO& to);
    // fileName, filePath, size as decimal text, fileStatus to status, failedReason.
    static void copyBackupStatTOtoBackupStatElement(const BackUpStatFileTO& from, BackupFilesStatElement& to);

    // --- List converters. The first six never throw: a failing entry (an
    // absent one, or one of the wrong kind) ends the loop, is logged as
    // "Exception :" and the entries converted before it are returned.

    static std::vector<FileTO> convertToFileTO(const FileEntries& entries, const Text& miniCloudId);
    static std::vector<BackupTO> convertFileElementToBackupTO(const FileEntries& entries, const Text& miniCloudId);
    // Each entry must be a BackupElement.
    static std::vector<BackupTO> convertToBackupTO(const FileEntries& entries, const Text& miniCloudId);
    static std::vector<MediaTO> convertMediaElementToMediaTO(const std::vector<MediaElement>& entries,
                                                             const Text& miniCloudId);
    static std::vector<RenamedTO> convertToRenamedTO(const std::vector<RenamedElement>& entries);
    static std::vector<DedupTO> convertKeyValueElementToDedupTO(const std::vector<KeyValueElement>& entries);
    // These three let a failure reach the caller.
    static std::vector<MiniCloudTO> convertToMiniCloudTO(const std::vector<MiniCloudElement>& entries);
    static std::vector<DisplayTo> convertToDeviceList(const DeviceListElement& devices);
    // Throws NumberFormatException as convertToFolderDevice.
    static std::vector<DisplayTo> convertToFolderDeviceList(const FolderDeviceListElement& entries);

    // --- Device and stored-entry converters

    static DisplayTo convertToDevice(const DeviceElement& device);
    static DeviceElement convertToDeviceElement(const DeviceTo& device);
    // A stored entry for the restore window. The server's name and path are
    // exchanged: fileName receives the entry's file-path (its folder) and
    // filePath the entry's file-name. exists is true for "true" in any case.
    // Throws NumberFormatException when size or clientModifiedTime is absent
    // or not a decimal number.
    static DisplayTo convertToFolderDevice(const FolderDeviceElement& entry);
    static FolderDeviceElement convertToFolderDeviceElement(const DeviceTo& device);
    // A file entry whose path and name are both the full path of the device
    // record: folder + "/" + name for a record made by convertToFolderDevice
    // (its fileName holds the folder, its filePath the name), or filePath
    // alone when it has no fileName.
    static FileElement convertToFileElement(const DeviceTo& device);
    // consumedStorage = the sum of the folders' sizes (0 without folders).
    static CloudStorageTO converToCloudStorage(const CloudInfoElement& cloud);

    // --- Backup record builders

    // Added or changed files: MD5 of the content (of the snapshot copy when
    // there is one; opened as every reader of the backup opens a file, no
    // link followed; "null" for a folder or a file that is gone, absent for
    // one that cannot be read), metaData "null", clientData the
    // absolute path, abstractFilePath the parent as the server stores it,
    // time and size of the live file (0 when it cannot be read).
    static std::vector<BackupTO> createBackupElementForFileNames(const std::vector<BackUpCrawlFileTO>& files);
    // Deleted files: md5checksum and metaData "null", isExists true, the
    // folder flag and size of the crawl entry (0 for a folder), time 0.
    static std::vector<BackupTO> createBackupElementForDeletedFiles(const std::vector<BackUpCrawlFileTO>& files);
    // Files of a scan: md5checksum and metaData "null", time and size of the file.
    static std::vector<BackupTO> createBackupElementForFiles(const std::vector<std::filesystem::path>& files);

    // --- Paths

    // The file's copy in the snapshot view of its volume when it exists,
    // otherwise the path itself. On Windows the view is
    // <home>\AppData\Roaming\Corvana\Snapshots\<drive>_drive (a path shorter
    // than two characters has none); on Linux
    // <application data>/Corvana/Snapshots/<volume key>_drive (VolumeMapper).
    // On Linux the view is looked into as the live crawl looks at the live
    // tree: no link at or below the view's folder is followed. A link on the
    // way (the file itself, or a folder above it, was a link when the
    // snapshot was taken) gives the path of that link, which every reader of
    // the backup refuses to open (fs::openSource): the file is neither
    // digested nor sent, wherever the link points.
    static std::string getFileSnapshotPath(const std::string& path);
    // False when no snapshot view exists at all (no file has a copy); true
    // when one may (getFileSnapshotPath decides per file).
    static bool hasSnapshotView();
    // "Macintosh" + path on a Mac, "ROOT" + path on Linux, the path itself
    // otherwise.
    static std::string createParentPathForMacOrWin(const std::string& path);
};

}  // namespace quillon
