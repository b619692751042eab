#pragma once
// The one place where element records become XML: text writers (one record to
// XML text), compressed writers (the gzip bytes of a record's UTF-8 XML, for
// the large request bodies) and builders that first assemble a document from
// file transfer objects.
//
// No writer throws (except decompress): a failure, such as a required value
// that is missing or a text that XML cannot carry, is logged as "Exception "
// with its text and the result is absent. Writers share nothing and may run
// on several threads at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/Text.h"
#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"
#include "model/elements/FileElements.h"
#include "model/xml/Gzip.h"

namespace quillon {

class CreateXmlObject {
  public:
    CreateXmlObject() = delete;

    using Bytes = xml::Bytes;

    // --- Text writers

    // The registration "device-info": name, identifier, operating-system type
    // and version, and the current time both as "modified-timestamp" and as
    // the text of "device-created-timestamp"; "is-blocked" false.
    static Text createXmlStringForDeviceRegistration(const Text& deviceName, const Text& deviceUUID, const Text& osType,
                                                     const Text& osVersion);
    static Text createXmlStringForDeviceCertAuthentication(const Text& certificate);
    static Text createXmlForSupportElement(const NewSupportElement& element);
    static Text createXmlForBackupStatElement(const BackupStatElement& element);
    static Text createXmlForRestoreElement(const RestoreElement& element);
    static Text createXmlForDeviceElement(const DeviceElement& element);
    static Text createXmlForFolderDeviceElement(const FolderDeviceElement& element);

    // A "files" document: the transfer objects converted to file entries
    // (no size, owner or parts).
    static Text createXmlForDownloadListElement(const std::vector<FileTO>& files);
    // The download list of the record alone, as a "files" document; on failure
    // the fallback text.
    static Text createXmlForDownloadListElement1(const CrawlResponseElement& element, const Text& fallback);
    static Text createChunkFileElementXml(const ChunkFileElement& element);
    static Text createXmlForFileElement(const FileElement& element);
    // A "backup-file" document.
    static Text createBackupElementXml(const BackupElement& element);

    // --- Compressed writers

    static std::optional<Bytes> createGzipByteArrayForValidateBackUpRequest(const BackupValidationElement& element);
    static std::optional<Bytes> createGzipByteArrayForValidateMediaRequest(const MediaValidationElement& element);
    // The sync delta ("crawl").
    static std::optional<Bytes> createByteArrayUsingSerializer(const CrawlDeviceElement& element);
    // A "files" document.
    static std::optional<Bytes> createByteArrayUsingSerializerForDownload(const FileListElement& element);

    // One list of the sync delta, read entry by entry: hands each transfer
    // object to the visitor in order; false when the list could not be read.
    using FileToVisitor = std::function<void(const FileTO& entry)>;
    using FileToSource = std::function<bool(const FileToVisitor& visit)>;
    // The sync delta ("crawl") written into the gzip stream while its lists
    // are read (from query cursors, say): the bytes createByteArrayUsingSerializer
    // gives for the record holding the converted entries, without that record
    // or any list of entries ever being held. No bytes when a source fails or
    // a time text is absent.
    static std::optional<Bytes> createCrawlGzipFromSources(const FileToSource& deletedFiles,
                                                           const FileToSource& modifiedFiles,
                                                           const FileToSource& newFiles, const Text& crawlTime,
                                                           const Text& lastSuccessfulCrawlTime);

    // --- Builders

    // The gzip bytes of a "crawl" document holding the three lists; no bytes
    // when either time text is absent.
    static std::optional<Bytes> createXmlByteArrayForCrawl(const std::vector<FileTO>& newFiles,
                                                           const std::vector<FileTO>& modifiedFiles,
                                                           const std::vector<FileTO>& deletedFiles,
                                                           const Text& crawlTime, const Text& lastSuccessfulCrawlTime);
    // Converts each transfer object into a file entry appended to the target,
    // and returns a file list holding the target's entries. Above 1000 entries
    // the calling thread pauses n / 25 milliseconds afterwards (through the
    // platform's sleeper).
    static FileListElement convertFromFileToToFileElementAndPerformGC(const std::vector<FileTO>& files,
                                                                      FileEntries& target);
    static CrawlDeviceElement formTheCrawlDeviceElement(const std::vector<FileTO>& newFiles,
                                                        const std::vector<FileTO>& modifiedFiles,
                                                        const std::vector<FileTO>& deletedFiles, const Text& crawlTime,
                                                        const Text& lastSuccessfulCrawlTime);
    // A sync answer record whose download list holds the converted entries.
    static CrawlResponseElement formTheDownloadListElement(const std::vector<FileTO>& files);
    // The gzip bytes of a "files" document holding the converted entries.
    static std::optional<Bytes> createXmlByteArrayForDownload(const std::vector<FileTO>& files);
    // Writes the compressed "crawl" document to the file; returns the path.
    static std::optional<std::filesystem::path> createGzipFileForCrawl(const std::vector<FileTO>& newFiles,
                                                                       const std::vector<FileTO>& modifiedFiles,
                                                                       const std::vector<FileTO>& deletedFiles,
                                                                       const Text& crawlTime,
                                                                       const Text& lastSuccessfulCrawlTime,
                                                                       const std::filesystem::path& file);
    static std::optional<std::filesystem::path> createGzipFileUsingSerializer(const CrawlDeviceElement& element,
                                                                              const std::filesystem::path& file);
    // Appends the converted entries to the target.
    static void convertFileToListToElementList(const std::vector<FileTO>& files, FileEntries& target);
    // The uncompressed UTF-8 text of gzip bytes (invalid sequences become
    // U+FFFD). Throws xml::GzipError; the caller handles it.
    static std::string decompress(std::span<const std::uint8_t> bytes);
};

// Compresses a text buffer.
class GZIPHelper {
  public:
    GZIPHelper() = delete;
    // The gzip bytes of the text's UTF-8 bytes; absent on failure (logged
    // " Exception in zipRequest: ").
    static std::optional<xml::Bytes> zipRequest(const std::string& text);
};

}  // namespace quillon
