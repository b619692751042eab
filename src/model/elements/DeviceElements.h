/*
 * Pairs plain data members with static tables that tie them to XML child names or mark them as
 * held in memory. The records have no logic of their own: the generic operator== and toString in
 * BaseElement.h work from fields(), so a member left out of its table is unseen by both. Documents
 * nest by value, with entry records sitting in the vectors and optionals of the records that hold
 * them, so copying a document copies its entries too. Records derived from BaseElement put its
 * table in front of their own, which brings in the session token and the error.
 */
#pragma once
// Documents about devices, restore requests, the last backup run, backup
// statistics, the user's cloud storage, mini clouds, notifications, support
// requests and storage containers. Fields in XML child order (see
// model/xml/XmlRecord.h); element names keep the server's spelling.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/elements/BaseElement.h"
#include "model/elements/FileElements.h"

namespace quillon {

// ---------------------------------------------------------------------------
// Devices

// One registered device. Lenient however it is read: every child optional,
// strangers skipped.
struct DeviceElement {
    static constexpr const char* TYPE = "DeviceElement";
    static constexpr const char* ROOT = "device-info";
    static constexpr bool LENIENT = true;

    Text deviceId;
    Text deviceName;
    Text deviceMake;
    Text deviceModel;
    Text deviceManufacturer;
    bool blocked = false;
    // A plain number, unlike deviceCreatedDate below, which is text. The value 0 can mean "never
    // set" as well as a stored 0; the member cannot tell the two apart.
    std::int64_t lastModifiedTimestamp = 0;
    Text imei;
    Text osType;
    Text osVersion;
    Text deviceRegistrationId;
    // For example "86400000" is one day after the start of 1970. Code that needs to calculate with
    // it must convert it first and cope with a text that is missing or is no number.
    Text deviceCreatedDate;  // decimal milliseconds since 1970, as text
    Text deviceUUID;
    Text deviceTempPath;
    Text deviceImsi;
    Text decoupled;
    Text userName;

    static constexpr auto fields() {
        using C = DeviceElement;
        // The names must match the server's spelling, not the members': the child is
        // "device-manufacture" though the member is deviceManufacturer, and "userName" is in camel
        // case among hyphenated names. Tidying a name here would make it miss the server's child.
        // The order of this table, not the order of the members above, is the order of the
        // children.
        return std::tuple{xml::field("device-id", &C::deviceId),
                          xml::field("device-name", &C::deviceName),
                          xml::field("device-make", &C::deviceMake),
                          xml::field("device-model", &C::deviceModel),
                          xml::field("device-manufacture", &C::deviceManufacturer),
                          xml::field("is-blocked", &C::blocked),
                          xml::field("modified-timestamp", &C::lastModifiedTimestamp),
                          xml::field("device-imei", &C::imei),
                          xml::field("device-os-type", &C::osType),
                          xml::field("device-os-version", &C::osVersion),
                          xml::field("device-regid", &C::deviceRegistrationId),
                          xml::field("device-created-timestamp", &C::deviceCreatedDate),
                          xml::field("device-uuid", &C::deviceUUID),
                          xml::field("device-temp-path", &C::deviceTempPath),
                          xml::field("device-imsi", &C::deviceImsi),
                          xml::field("decoupled", &C::decoupled),
                          xml::field("userName", &C::userName)};
    }
};

// LENIENT is declared by the entries, not by this list, so the tolerance for missing and unknown
// children belongs to each device rather than to the "devices" element around them.
struct DeviceListElement {
    static constexpr const char* TYPE = "DeviceListElement";
    static constexpr const char* ROOT = "devices";

    std::vector<DeviceElement> deviceElementList;

    static constexpr auto fields() {
        // The name given here is that of one entry, the same as DeviceElement::ROOT. Two devices
        // are two "device-info" children standing directly in "devices", with no element of their
        // own around them.
        return std::tuple{xml::inlineList("device-info", &DeviceListElement::deviceElementList)};
    }
};

// The registration answer: the device as the server stores it.
struct DeviceRegistrationElement {
    static constexpr const char* TYPE = "DeviceRegistrationElement";
    static constexpr const char* ROOT = "dev-reg-info";

    // Absent in a new record, which keeps "no device in the answer" apart from a device whose
    // texts are all unset. Test it before reading through it.
    std::optional<DeviceElement> deviceElement;

    static constexpr auto fields() {
        return std::tuple{xml::field("device-info", &DeviceRegistrationElement::deviceElement)};
    }
};

// The certificate text a device presents. Lenient; the text is a secret.
struct DeviceCertElement {
    static constexpr const char* TYPE = "DeviceCertElement";
    static constexpr const char* ROOT = "device-cert-info";
    static constexpr bool LENIENT = true;

    Text certAuthString;

    static constexpr auto fields() {
        // The SECRET mark makes toString show "****" in place of the certificate text. Without it,
        // logging this record would write the text out.
        return std::tuple{xml::field("certAuthString", &DeviceCertElement::certAuthString, xml::SECRET)};
    }
};

// One stored file or folder of a device (restore and revision browsing).
// Lenient; every value is text, flags and times included.
struct FolderDeviceElement {
    static constexpr const char* TYPE = "FolderDeviceElement";
    static constexpr const char* ROOT = "backup-file";
    static constexpr bool LENIENT = true;

    // This flag, like folder and exists below, is text and not a bool, so its presence says
    // nothing about yes or no: the content has to be compared.
    Text isBaseFolder;
    Text fileName;
    Text filePath;
    Text folder;
    Text id;
    Text clientModifiedTime;
    Text serverModifiedTime;
    Text checksum;
    Text exists;
    // Kept as text, so a value that is no number gets this far without an error. Whoever needs the
    // number converts it and deals with a missing or malformed one.
    Text size;
    Text status;
    Text fsPath;
    Text backupId;
    Text fileUserOwner;
    Text storagePlace;
    Text gatewayName;

    static constexpr auto fields() {
        using C = FolderDeviceElement;
        // Hyphenated and camel case names stand side by side ("fs-path", "backupId",
        // "storagePlace"). The owner is the child "file-user" here, whereas RestoreElement keeps
        // its member of the same name, fileUserOwner, in memory.
        return std::tuple{xml::field("is-basefolder", &C::isBaseFolder),
                          xml::field("file-name", &C::fileName),
                          xml::field("file-path", &C::filePath),
                          xml::field("folder", &C::folder),
                          xml::field("id", &C::id),
                          xml::field("client-modified-time", &C::clientModifiedTime),
                          xml::field("server-modified-time", &C::serverModifiedTime),
                          xml::field("checksum", &C::checksum),
                          xml::field("exists", &C::exists),
                          xml::field("size", &C::size),
                          xml::field("status", &C::status),
                          xml::field("fs-path", &C::fsPath),
                          xml::field("backupId", &C::backupId),
                          xml::field("file-user", &C::fileUserOwner),
                          xml::field("storagePlace", &C::storagePlace),
                          xml::field("gatewayName", &C::gatewayName)};
    }
};

// The root "backup-files" is also that of BackupStatElementList, whose entries are of another
// kind. The root name alone therefore does not tell which of the two records a document holds.
struct FolderDeviceListElement {
    static constexpr const char* TYPE = "FolderDeviceListElement";
    static constexpr const char* ROOT = "backup-files";

    std::vector<FolderDeviceElement> deviceFolderElementList;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("backup-file", &FolderDeviceListElement::deviceFolderElementList)};
    }
};

// ---------------------------------------------------------------------------
// Restore request

struct RestoreElement {
    // Serves as both the request and the working state of one restore. The members with XML
    // children describe what is asked for; the rest carry the destination, the progress and the
    // result between the code that starts the restore and the code that reads the stream. A copy
    // takes the onProgress callback along, so both copies report to the same kind of target.
    static constexpr const char* TYPE = "RestoreElement";
    static constexpr const char* ROOT = "restore";

    Text cloudName;
    Text restoreBatchId;
    // Updated during the download together with fileBeingRestored. Another thread should take both
    // from onProgress, since reading the members while the download writes them would be a data
    // race.
    Text restoreCount;       // in memory only
    Text fileBeingRestored;  // in memory only
    Text devicePath;
    Text fileName;
    Text deviceUUid;
    Text destinationPath;  // in memory only
    // In memory only: the folder the user chose as the destination check
    // judged it, when destinationPath lies below it (the container's and the
    // folder's own folders between them are made and checked like the
    // stream's folders); empty when destinationPath is that folder.
    Text checkedDestination;
    Text fileUserOwner;  // in memory only
    Text fileBackupId;
    bool restoreAllVersions = false;
    // In memory only: told the progress each time the download updates
    // restoreCount and fileBeingRestored (on the download's thread), so that
    // another thread can follow it without reading the element.
    std::function<void(const Text& restoreCount, const Text& fileBeingRestored)> onProgress;
    // In memory only, what the restore stream's reader did: the files it put
    // in place (absent until a stream is read) and the files whose path it
    // refused (not below the destination or the folder asked for, or not
    // safe to write).
    std::optional<std::size_t> filesRestored;
    // Starts at 0 even when no stream has been read, so it means something only once filesRestored
    // has a value. A filesRestored of 0 with 3 here says that a stream was read, nothing was put
    // in place and three files were refused.
    std::size_t filesRefused = 0;
    // In memory only: the file named fileName was asked for by its folder
    // devicePath (a header value cannot carry a name that begins or ends
    // with a blank or a TAB as it is); the reader restores only that file of
    // the folder's stream.
    bool fileAskedByFolder = false;

    // Of the 16 members, 13 are in this table: seven are XML children and six are in memory only.
    // The other three, onProgress, filesRestored and filesRefused, are left out, so they play no
    // part in equality or the log text; a std::function could not be compared with another one
    // anyway. The in-memory six do count: two requests with the same XML but different
    // restoreCount values are unequal.
    static constexpr auto fields() {
        using C = RestoreElement;
        // REQUIRED children must be set before the record can be written, so cloudName,
        // restoreBatchId, deviceUUid and fileBackupId need a text. The required restoreAllVersions
        // is a plain bool and so is never absent; left alone, it is false. The path and the file
        // name are optional.
        return std::tuple{xml::field("cloud-name", &C::cloudName, xml::REQUIRED),
                          xml::field("restoreBatchId", &C::restoreBatchId, xml::REQUIRED),
                          xml::memory("restoreCount", &C::restoreCount),
                          xml::memory("fileBeingRestored", &C::fileBeingRestored),
                          xml::field("device-path", &C::devicePath),
                          xml::field("file-name", &C::fileName),
                          xml::field("deviceUUID", &C::deviceUUid, xml::REQUIRED),
                          xml::memory("destinationPath", &C::destinationPath),
                          xml::memory("checkedDestination", &C::checkedDestination),
                          xml::memory("fileUserOwner", &C::fileUserOwner),
                          xml::field("backupId", &C::fileBackupId, xml::REQUIRED),
                          xml::field("downloadAllVersions", &C::restoreAllVersions, xml::REQUIRED),
                          xml::memory("fileAskedByFolder", &C::fileAskedByFolder)};
    }
};

// ---------------------------------------------------------------------------
// The last backup run

struct BackupLogElement {
    static constexpr const char* TYPE = "BackupLogElement";
    static constexpr const char* ROOT = "backup-log-element";

    Text id;
    std::int32_t restartId = 0;
    Text status;
    // Entries are held by value, so adding a BackupElement would keep its FileElement part and
    // drop baseFolder and clientData. FileElement also has its own ==, which looks at folder flag,
    // path, name and checksum, so a difference in size or time does not make two entries unequal.
    std::vector<FileElement> failedFiles;
    Text fileName;  // in memory only
    Text filePath;  // in memory only

    static constexpr auto fields() {
        using C = BackupLogElement;
        // The failed files take two names, "failed-files-list" for the element around them and
        // "file" for one entry, where the inline lists of the other records name the entry alone.
        return std::tuple{xml::field("id", &C::id),
                          xml::field("restart-id", &C::restartId),
                          xml::field("status", &C::status),
                          xml::wrappedList("failed-files-list", "file", &C::failedFiles),
                          xml::memory("fileName", &C::fileName),
                          xml::memory("filePath", &C::filePath)};
    }
};

// Filled from two sources: the XML body gives the crawl time, the states and the log, while the
// request adds batchId and responseCode from the HTTP answer. A record that was only read from XML
// still has a responseCode of 0.
struct BackupStatusElement {
    static constexpr const char* TYPE = "BackupStatusElement";
    static constexpr const char* ROOT = "backup-status-element";

    std::int64_t lastSuccessfulCrawlTimeStamp = 0;
    Text status;
    // Absent in a new record, so test it before reading the restart id or the failed files.
    std::optional<BackupLogElement> backupLogElement;
    Text batchId;                   // from the answer's "batchId" header, set by the request
    std::int32_t responseCode = 0;  // the answer's HTTP status, set by the request
    bool isFullBackup = false;

    static constexpr auto fields() {
        using C = BackupStatusElement;
        // The two memory entries stand between XML children without being children themselves: in
        // the document "full-backup" comes right after "backup-log-element". They still count for
        // equality, so the same body received with status 200 and with status 500 gives two
        // unequal records.
        return std::tuple{xml::field("last-crawl-time", &C::lastSuccessfulCrawlTimeStamp),
                          xml::field("status", &C::status),
                          xml::field("backup-log-element", &C::backupLogElement),
                          xml::memory("batchId", &C::batchId),
                          xml::memory("responseCode", &C::responseCode),
                          xml::field("full-backup", &C::isFullBackup)};
    }
};

// ---------------------------------------------------------------------------
// Backup statistics

struct BackupFilesStatElement : BaseElement {
    // Hides the TYPE inherited from BaseElement; without this line the name would read
    // "BaseElement". Despite its plural, the root name below stands for a single file.
    static constexpr const char* TYPE = "BackupFilesStatElement";
    static constexpr const char* ROOT = "backupHistoryFileElements";

    Text fileName;
    Text filePath;
    Text size;
    Text status;
    Text failedReason;

    static constexpr auto fields() {
        using C = BackupFilesStatElement;
        // This fields() hides the one of the base, so the base's table has to be joined in by
        // hand. Leaving it out would drop the token and the error from equality and the log text.
        // The result has seven entries, two in memory and five XML children, and the token keeps
        // its SECRET mark.
        return std::tuple_cat(BaseElement::fields(),
                              std::tuple{xml::field("file-name", &C::fileName), xml::field("file-path", &C::filePath),
                                         xml::field("size", &C::size), xml::field("status", &C::status),
                                         xml::field("failed-reason", &C::failedReason)});
    }
};

// Inside BackupStatElement this list goes by the field's name, "backupHistoryFileElementList", and
// not by its own root, "backup-files".
struct BackupStatElementList {
    static constexpr const char* TYPE = "BackupStatElementList";
    static constexpr const char* ROOT = "backup-files";

    std::vector<BackupFilesStatElement> fileElementList;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("backupHistoryFileElements", &BackupStatElementList::fileElementList)};
    }
};

// Made with an empty entry list.
struct BackupStatElement : BaseElement {
    static constexpr const char* TYPE = "BackupStatElement";
    static constexpr const char* ROOT = "bkp-batch-element";

    Text batchId;
    // Holds an empty list from the start, so entries can be added at once without creating it. It
    // is still an optional that code may reset, so a reader should test it.
    std::optional<BackupStatElementList> fileElementList = BackupStatElementList{};

    static constexpr auto fields() {
        using C = BackupStatElement;
        return std::tuple_cat(BaseElement::fields(),
                              std::tuple{xml::field("batchId", &C::batchId),
                                         xml::field("backupHistoryFileElementList", &C::fileElementList)});
    }
};

// ---------------------------------------------------------------------------
// Cloud storage

struct FolderInfoElement {
    // One folder's totals; CloudInfoElement reaches these entries through its optional
    // FolderListElement.
    static constexpr const char* TYPE = "FolderInfoElement";
    static constexpr const char* ROOT = "folder-info";

    Text folderName;
    std::int64_t lastModifiedTimeStamp = 0;
    // A float holds about seven significant digits, and whole numbers are exact only up to
    // 16777216: storing 16777217 gives 16777216. Do not compare it for an exact size or add up
    // many small amounts in it.
    float size = 0.0F;
    std::int32_t fileCount = 0;

    static constexpr auto fields() {
        using C = FolderInfoElement;
        return std::tuple{xml::field("folder-name", &C::folderName),
                          xml::field("last-modified-timestamp", &C::lastModifiedTimeStamp),
                          xml::field("size", &C::size), xml::field("total-files-count", &C::fileCount)};
    }
};

// Wraps the folders in a record of their own, so that CloudInfoElement can tell a missing
// "folder-list" from one without folders.
struct FolderListElement {
    static constexpr const char* TYPE = "FolderListElement";
    static constexpr const char* ROOT = "folder-list";

    std::vector<FolderInfoElement> folderListElements;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("folder-info", &FolderListElement::folderListElements)};
    }
};

struct CloudInfoElement {
    static constexpr const char* TYPE = "CloudInfoElement";
    static constexpr const char* ROOT = "cloud-information";

    Text cloudName;
    // Unlike the lists that are made empty elsewhere, this one starts absent. Create a
    // FolderListElement before adding folders, and test for it before going through them.
    std::optional<FolderListElement> listFolders;

    static constexpr auto fields() {
        return std::tuple{xml::field("cloud-name", &CloudInfoElement::cloudName),
                          xml::field("folder-list", &CloudInfoElement::listFolders)};
    }
};

// ---------------------------------------------------------------------------
// Mini clouds

struct MiniCloudElement {
    static constexpr const char* TYPE = "MiniCloudElement";
    static constexpr const char* ROOT = "mini-cloud";

    Text id;
    Text miniCloudName;
    // Stays 0 until it is set, so 0 should not be taken for a real creation time.
    std::int64_t creationTimeStamp = 0;

    static constexpr auto fields() {
        using C = MiniCloudElement;
        return std::tuple{xml::field("mini-cloud-id", &C::id), xml::field("mini-cloud-name", &C::miniCloudName),
                          xml::field("creation-time", &C::creationTimeStamp)};
    }
};

// Written as "mini-cloud-restricted" or "mini-cloud-allowed".
struct MiniCloudElementList {
    // There is no ROOT because the name depends on the holder: MiniCloudCompleteElementList uses
    // this type twice, under a different child name each time.
    static constexpr const char* TYPE = "MiniCloudElementList";

    std::vector<MiniCloudElement> miniClouds;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("mini-cloud", &MiniCloudElementList::miniClouds)};
    }
};

// Made with both lists empty.
struct MiniCloudCompleteElementList {
    static constexpr const char* TYPE = "MiniCloudCompleteElementList";
    static constexpr const char* ROOT = "mini-clouds-complete";

    // Both members have the same type, so swapping them by mistake would compile. What tells them
    // apart is the child name each one is paired with in the table below.
    std::optional<MiniCloudElementList> restrictedMiniClouds = MiniCloudElementList{};
    std::optional<MiniCloudElementList> userMiniClouds = MiniCloudElementList{};

    static constexpr auto fields() {
        using C = MiniCloudCompleteElementList;
        return std::tuple{xml::field("mini-cloud-restricted", &C::restrictedMiniClouds),
                          xml::field("mini-cloud-allowed", &C::userMiniClouds)};
    }
};

// ---------------------------------------------------------------------------
// Notifications

struct PushNotificationElement {
    static constexpr const char* TYPE = "PushNotificationElement";
    static constexpr const char* ROOT = "push-notification-element";

    Text actionByUserName;
    // A bare number with no enumeration behind it here; 0 is also the value of a record in which
    // it was never set.
    std::int32_t action = 0;
    std::int64_t timestamp = 0;
    Text displayMsg;

    static constexpr auto fields() {
        using C = PushNotificationElement;
        return std::tuple{xml::field("action-by-user", &C::actionByUserName), xml::field("action", &C::action),
                          xml::field("timestamp", &C::timestamp), xml::field("display-msg", &C::displayMsg)};
    }
};

// Each notification is its own "push-notification-element" child of the root, so an empty vector
// stands for a list without notifications.
struct PushNotificationListElement {
    static constexpr const char* TYPE = "PushNotificationListElement";
    static constexpr const char* ROOT = "push-notification-list";

    std::vector<PushNotificationElement> pushNotificationListElements;

    static constexpr auto fields() {
        return std::tuple{
            xml::inlineList("push-notification-element", &PushNotificationListElement::pushNotificationListElements)};
    }
};

// ---------------------------------------------------------------------------
// Support requests

struct LogFileInfoElement : BaseElement {
    // One log file, although the root name "logFilesList" sounds like a list. The list itself is
    // LogFileElementList, written with a "1" at the end of the name; mixing up the two names would
    // put the entries on the wrong level.
    static constexpr const char* TYPE = "LogFileInfoElement";
    static constexpr const char* ROOT = "logFilesList";

    Text filename;
    Text size;
    Text lastModified;

    static constexpr auto fields() {
        using C = LogFileInfoElement;
        // The joined table has five entries: the token and the error in memory, then the three XML
        // children. "fileName" is in camel case here, while BackupFilesStatElement uses
        // "file-name".
        return std::tuple_cat(BaseElement::fields(),
                              std::tuple{xml::field("fileName", &C::filename), xml::field("size", &C::size),
                                         xml::field("last-modified", &C::lastModified)});
    }
};

// Written as "logFilesList1".
struct LogFileElementList {
    static constexpr const char* TYPE = "LogFileElementList";

    std::vector<LogFileInfoElement> logFiles;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("logFilesList", &LogFileElementList::logFiles)};
    }
};

// The support request the agent sends, one entry per log file. Made with an
// empty log-file list.
struct NewSupportElement {
    // With two log files the document is "support", in it one "logFilesList1", and in that two
    // "logFilesList" entries, each with its name, size and time.
    static constexpr const char* TYPE = "NewSupportElement";
    static constexpr const char* ROOT = "support";

    Text id;
    Text timestamp;
    Text userName;
    Text deviceName;
    Text cloudName;
    std::optional<LogFileElementList> fileElementList = LogFileElementList{};

    static constexpr auto fields() {
        using C = NewSupportElement;
        return std::tuple{xml::field("id", &C::id),
                          xml::field("timestamp", &C::timestamp),
                          xml::field("user-name", &C::userName),
                          xml::field("device-name", &C::deviceName),
                          xml::field("cloud-name", &C::cloudName),
                          xml::field("logFilesList1", &C::fileElementList)};
    }
};

// An older support request shape (no request sends it).
struct SupportElement {
    // Shares the root "support" with NewSupportElement but has other children; "cloud-name" is the
    // only one they have in common. The root name does not tell the two shapes apart.
    static constexpr const char* TYPE = "SupportElement";
    static constexpr const char* ROOT = "support";

    Text cloudName;
    Text requestSubject;
    Text requestDescription;
    Text emailAddress;
    Text customerName;

    static constexpr auto fields() {
        using C = SupportElement;
        return std::tuple{xml::field("cloud-name", &C::cloudName), xml::field("request-subject", &C::requestSubject),
                          xml::field("request-description", &C::requestDescription),
                          xml::field("email-address", &C::emailAddress), xml::field("customer-name", &C::customerName)};
    }
};

// ---------------------------------------------------------------------------
// Storage containers

struct DeviceContainerElement {
    static constexpr const char* TYPE = "DeviceContainerElement";
    static constexpr const char* ROOT = "device-container";

    Text backupPolicyName;
    Text containerLocation;
    Text containerName;
    Text containerType;
    Text deviceUUID;
    Text groupName;
    Text password;  // secret
    // Held as text, so a caller that needs a port number must convert it and check its range.
    Text port;
    Text username;

    static constexpr auto fields() {
        using C = DeviceContainerElement;
        // Only the password carries the SECRET mark, which makes the log text show "****" for it.
        // A new member that holds a credential needs the same mark, because unmarked fields are
        // not masked.
        return std::tuple{xml::field("backupPolicyName", &C::backupPolicyName),
                          xml::field("containerLocation", &C::containerLocation),
                          xml::field("containerName", &C::containerName),
                          xml::field("containerType", &C::containerType),
                          xml::field("deviceUUID", &C::deviceUUID),
                          xml::field("groupName", &C::groupName),
                          xml::field("password", &C::password, xml::SECRET),
                          xml::field("port", &C::port),
                          xml::field("username", &C::username)};
    }
};

// Although the member deviceContainerElement is named in the singular, it is the whole vector, one
// entry for each "device-container" child.
struct ContainerListElement {
    static constexpr const char* TYPE = "ContainerListElement";
    static constexpr const char* ROOT = "device-container-list-element";

    std::vector<DeviceContainerElement> deviceContainerElement;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("device-container", &ContainerListElement::deviceContainerElement)};
    }
};

}  // namespace quillon
