#pragma once
// The documents that describe files: the file entry and its backup and media
// kinds, the part entry, the de-duplication pair, the file list, the rename
// entry, and the request and answer documents of the sync delta, the backup
// validation and the media validation exchanges.
//
// Each record lists its XML children in its fields() table, in document order
// (see model/xml/XmlRecord.h). A record made without arguments holds no texts,
// 0 and false, empty lists, and the nested records its comment names.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/elements/BaseElement.h"

namespace quillon {

// One part of a file that travels in parts.
struct ChunkFileElement {
    static constexpr const char* TYPE = "ChunkFileElement";
    static constexpr const char* ROOT = "chunk-files";

    Text fileName;
    Text checksum;
    Text fileCompletePath;
    Text deviceUUID;
    std::vector<std::string> fileChunks;  // names of all parts, in memory only

    static constexpr auto fields() {
        using C = ChunkFileElement;
        return std::tuple{xml::field("fileName", &C::fileName), xml::field("md5", &C::checksum),
                          xml::field("file-complete-path", &C::fileCompletePath),
                          xml::field("deviceUUID", &C::deviceUUID), xml::memory("fileChunks", &C::fileChunks)};
    }
};

// One file or folder of the device or of the server. Two entries (of this or
// a derived kind) are the same entry when folder flag, path, name and checksum
// agree.
struct FileElement : BaseElement {
    static constexpr const char* TYPE = "FileElement";
    static constexpr const char* ROOT = "file";
    static constexpr bool CUSTOM_EQUALITY = true;

    Text fileName;
    Text fileCompletePath;
    Text md5checksum;  // lower-case hex, or "null" where no digest is computed
    Text metaData;
    std::int64_t lastModifiedTimestamp = 0;
    bool isFolder = false;
    bool isExists = false;
    Text size;  // decimal text
    Text backupId;
    Text fileUserOwner;
    Text fileRevisionId;
    std::optional<std::vector<ChunkFileElement>> chunkFiles;  // no list in a new entry

    static constexpr auto fields() {
        using C = FileElement;
        return std::tuple_cat(
            BaseElement::fields(),
            std::tuple{xml::field("file-name", &C::fileName), xml::field("file-path", &C::fileCompletePath),
                       xml::field("checksum", &C::md5checksum), xml::field("meta-data", &C::metaData),
                       xml::field("modified-timestamp", &C::lastModifiedTimestamp), xml::field("folder", &C::isFolder),
                       xml::field("exists", &C::isExists), xml::field("size", &C::size),
                       xml::field("backupId", &C::backupId), xml::field("file-user", &C::fileUserOwner),
                       xml::field("file-revision-id", &C::fileRevisionId),
                       xml::inlineList("chunk-files", &C::chunkFiles)});
    }
};

bool operator==(const FileElement& a, const FileElement& b);
std::size_t hashValue(const FileElement& f);

// A file entry to back up. In a "files" list it is written as a "file" entry
// carrying its two children after those of a file entry.
struct BackupElement : FileElement {
    static constexpr const char* TYPE = "BackupElement";
    static constexpr const char* ROOT = "backup-file";

    bool baseFolder = false;
    Text clientData;  // the file's absolute path on the device

    static constexpr auto fields() {
        using C = BackupElement;
        return std::tuple_cat(FileElement::fields(), std::tuple{xml::field("is-basefolder", &C::baseFolder),
                                                                xml::field("client-data", &C::clientData)});
    }
};

// A media file entry.
struct MediaElement : FileElement {
    static constexpr const char* TYPE = "MediaElement";
    static constexpr const char* ROOT = "media-file";

    bool baseFolder = false;
    Text clientData;
    Text fileSysPath;
    Text fileThumbPath;
    Text mediaType;
    Text extension;

    static constexpr auto fields() {
        using C = MediaElement;
        return std::tuple_cat(
            FileElement::fields(),
            std::tuple{xml::field("is-basefolder", &C::baseFolder), xml::field("client-data", &C::clientData),
                       xml::field("file-sys-path", &C::fileSysPath), xml::field("file-thumb-path", &C::fileThumbPath),
                       xml::field("media-type", &C::mediaType), xml::field("extension", &C::extension)});
    }
};

// A content digest the server already stores, with its backup identifier.
struct KeyValueElement {
    static constexpr const char* TYPE = "KeyValueElement";
    static constexpr const char* ROOT = "md5AndDedupedIds";

    Text key;
    Text value;

    static constexpr auto fields() {
        return std::tuple{xml::field("key", &KeyValueElement::key), xml::field("value", &KeyValueElement::value)};
    }
};

// A list of file entries. The entries may be BackupElements; each is written
// as a "file" entry with the children of its own kind.
using FileEntries = std::vector<std::shared_ptr<FileElement>>;

struct FileListElement {
    static constexpr const char* TYPE = "FileListElement";
    static constexpr const char* ROOT = "files";

    FileEntries fileElementList;
    std::vector<KeyValueElement> md5AndDedupedIdList;

    static constexpr auto fields() {
        using C = FileListElement;
        return std::tuple{xml::polyList<BackupElement>("file", &C::fileElementList),
                          xml::inlineList("md5AndDedupedIds", &C::md5AndDedupedIdList)};
    }
};

// A file renamed because of a conflict.
struct RenamedElement : BaseElement {
    static constexpr const char* TYPE = "RenamedElement";
    static constexpr const char* ROOT = "file";

    Text oldFileName;
    Text newfileName;
    Text fileCompletePath;
    Text md5checksum;
    Text metaData;
    std::int64_t lastModifiedTimestamp = 0;
    bool isFolder = false;
    bool isExists = false;

    static constexpr auto fields() {
        using C = RenamedElement;
        return std::tuple_cat(
            BaseElement::fields(),
            std::tuple{xml::field("old_file-name", &C::oldFileName), xml::field("new_file-name", &C::newfileName),
                       xml::field("file-path", &C::fileCompletePath), xml::field("checksum", &C::md5checksum),
                       xml::field("meta-data", &C::metaData),
                       xml::field("modified-timestamp", &C::lastModifiedTimestamp), xml::field("folder", &C::isFolder),
                       xml::field("exists", &C::isExists)});
    }
};

// The rename entries of a sync answer; written only as "rename-list".
struct FileRenamedListElement {
    static constexpr const char* TYPE = "FileRenamedListElement";

    std::vector<RenamedElement> fileElementList;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("file", &FileRenamedListElement::fileElementList)};
    }
};

// The sync delta. Made with its three file lists empty; both time texts must
// be set before it can be written.
struct CrawlDeviceElement : BaseElement {
    static constexpr const char* TYPE = "CrawlDeviceElement";
    static constexpr const char* ROOT = "crawl";

    std::optional<FileListElement> deletedFileList = FileListElement{};
    std::optional<FileListElement> modifiedFileList = FileListElement{};
    std::optional<FileListElement> newFilesToAddList = FileListElement{};
    Text lastsuccessfulCrawlTimeStamp;
    Text currentCrawlTimestamp;

    static constexpr auto fields() {
        using C = CrawlDeviceElement;
        return std::tuple_cat(
            BaseElement::fields(),
            std::tuple{xml::field("deleted-file-list", &C::deletedFileList, xml::REQUIRED),
                       xml::field("modified-file-list", &C::modifiedFileList, xml::REQUIRED),
                       xml::field("new-file-list", &C::newFilesToAddList, xml::REQUIRED),
                       xml::field("last-succesful-crawl-timestamp", &C::lastsuccessfulCrawlTimeStamp, xml::REQUIRED),
                       xml::field("crawl-timestamp", &C::currentCrawlTimestamp, xml::REQUIRED)});
    }
};

// The answer to the sync delta. Made with all four lists empty, so a list the
// answer leaves out reads back empty.
struct CrawlResponseElement : BaseElement {
    static constexpr const char* TYPE = "CrawlResponseElement";
    static constexpr const char* ROOT = "crawl-response";

    std::optional<FileListElement> deletedFileList = FileListElement{};
    std::optional<FileListElement> downloadFileList = FileListElement{};
    std::optional<FileListElement> filesNotToAddList = FileListElement{};
    std::optional<FileRenamedListElement> renameList = FileRenamedListElement{};

    static constexpr auto fields() {
        using C = CrawlResponseElement;
        return std::tuple_cat(BaseElement::fields(),
                              std::tuple{xml::field("deleted-file-list", &C::deletedFileList),
                                         xml::field("download-file-list", &C::downloadFileList),
                                         xml::field("files-not-to-add-list", &C::filesNotToAddList),
                                         xml::field("rename-list", &C::renameList)});
    }
};

// The backup validation request. Made with both lists empty.
struct BackupValidationElement {
    static constexpr const char* TYPE = "BackupValidationElement";
    static constexpr const char* ROOT = "backup-request";

    std::optional<FileListElement> filesToAddList = FileListElement{};
    std::optional<FileListElement> filesToDeleteList = FileListElement{};

    static constexpr auto fields() {
        using C = BackupValidationElement;
        return std::tuple{xml::field("added-file-list", &C::filesToAddList, xml::REQUIRED),
                          xml::field("deleted-file-list", &C::filesToDeleteList, xml::REQUIRED)};
    }
};

// The answer to a backup validation: the files the server already holds.
struct BackupListResponseElement {
    static constexpr const char* TYPE = "BackupListResponseElement";
    static constexpr const char* ROOT = "backup-response";

    std::optional<FileListElement> filesNotToAddList = FileListElement{};

    static constexpr auto fields() {
        return std::tuple{xml::field("files-not-to-add-list", &BackupListResponseElement::filesNotToAddList)};
    }
};

struct MediaListElement {
    static constexpr const char* TYPE = "MediaListElement";
    static constexpr const char* ROOT = "media-files";

    std::vector<MediaElement> mediaFileElementList;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("media-file", &MediaListElement::mediaFileElementList)};
    }
};

// The media validation request. Made with both lists empty.
struct MediaValidationElement {
    static constexpr const char* TYPE = "MediaValidationElement";
    static constexpr const char* ROOT = "media-request";

    std::optional<MediaListElement> filesToAddList = MediaListElement{};
    std::optional<MediaListElement> filesToDeleteList = MediaListElement{};

    static constexpr auto fields() {
        using C = MediaValidationElement;
        return std::tuple{xml::field("added-file-list", &C::filesToAddList, xml::REQUIRED),
                          xml::field("deleted-file-list", &C::filesToDeleteList, xml::REQUIRED)};
    }
};

// The answer to a media validation.
struct MediaListResponseElement {
    static constexpr const char* TYPE = "MediaListResponseElement";
    static constexpr const char* ROOT = "media-response";

    std::optional<MediaListElement> filesNotToAddList = MediaListElement{};

    static constexpr auto fields() {
        return std::tuple{xml::field("files-not-to-add-list", &MediaListResponseElement::filesNotToAddList)};
    }
};

// A media answer in the shape of a file list (no request uses it).
struct MediaSyncResponseElement {
    static constexpr const char* TYPE = "MediaSyncResponseElement";
    static constexpr const char* ROOT = "media-response";

    std::optional<FileListElement> filesNotToAddList = FileListElement{};

    static constexpr auto fields() {
        return std::tuple{xml::field("files-not-to-add-list", &MediaSyncResponseElement::filesNotToAddList)};
    }
};

struct MediaSyncListElement {
    static constexpr const char* TYPE = "MediaSyncListElement";
    static constexpr const char* ROOT = "media-sync";

    std::optional<FileListElement> deletedFileList = FileListElement{};
    std::optional<FileListElement> addedFileList = FileListElement{};

    static constexpr auto fields() {
        using C = MediaSyncListElement;
        return std::tuple{xml::field("deleted-file-list", &C::deletedFileList),
                          xml::field("added-file-list", &C::addedFileList)};
    }
};

// A search result: file entries.
struct SearchResultElement {
    static constexpr const char* TYPE = "SearchResultElement";
    static constexpr const char* ROOT = "files";

    FileEntries fileElementList;

    static constexpr auto fields() {
        return std::tuple{xml::polyList<BackupElement>("file", &SearchResultElement::fileElementList)};
    }
};

}  // namespace quillon

template <>
struct std::hash<quillon::FileElement> {
    std::size_t operator()(const quillon::FileElement& f) const { return quillon::hashValue(f); }
};
