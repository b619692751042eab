/*
 * Turns device, backup, restore and crawl records into XML text or gzip-compressed XML, and
 * inflates gzip bytes back to text. Plain text goes through writeText; compressed records go
 * through writeGzipTo, which chains an XmlWriter into a GzipWriter whose output lands in a byte
 * vector or a file. FileTO lists are first converted to FileElement records by convertInto, except
 * in createCrawlGzipFromSources, which converts and writes one entry at a time. The writers catch
 * std::exception, call passFaults before logging, and give an absent result or the caller's
 * fallback.
 */
#include "model/xml/CreateXmlObject.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <new>

#include "model/elements/ObjectUtils.h"
#include "model/xml/XmlRecord.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

// constinit guarantees constant initialization, so this object does not depend on the order in
// which static objects are set up.
constinit const logging::FileLogger createXmlObjectLog{"CreateXmlObject"};

// Memory still available to the process, in bytes (logged around the large
// conversions).
long long freeMemory() {
    // Either value is -1 when the system cannot tell it, and 0 is logged then. The product is
    // formed in long long: 500000 pages of 4096 bytes give 2048000000. The number goes into log
    // lines only and steers nothing.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages < 0 || pageSize < 0) return 0;
    return static_cast<long long>(pages) * pageSize;
}

void logFailure(const std::exception& e) {
    createXmlObjectLog()->error("Exception {}", e.what());
}

// Gives the fallback when the record cannot be written. passFaults sees the exception before it is
// logged, so whatever passFaults throws itself goes on to the caller instead of becoming the
// fallback. Exceptions not derived from std::exception pass through as well.
template <class R>
Text writeText(const R& record, const char* rootName, const Text& fallback = std::nullopt) {
    try {
        return xml::toXml(record, rootName);
    } catch (const std::exception& e) {
        passFaults(e);
        logFailure(e);
        return fallback;
    }
}

// The texts a compressed writer logs before writing, after writing and after
// closing the gzip stream.
struct MemoryTexts {
    const char* before;
    const char* written;
    const char* closed;
};

// These strings, odd blanks included, are only the prefixes of log lines; which set a caller picks
// has no effect on the bytes written.
constexpr MemoryTexts kCrawlTexts{"Free memory creating byte array: ", "Free memory creating gzip  ",
                                  "Free memory creating byte array "};
constexpr MemoryTexts kBackupTexts{"Memory free before  writing  ", "Converting memory free to String  ",
                                   "After  Write "};
constexpr MemoryTexts kMediaTexts{" Memory free before  writing ", "Convertin  memory free to String  ",
                                  "After  Writing  memory free  "};

// Streams the record's XML through a gzip stream into the output.
template <class R>
void writeGzipTo(const R& record, const char* rootName, const MemoryTexts& texts, const xml::GzipWriter::Output& out) {
    createXmlObjectLog()->debug("{}{}", texts.before, freeMemory());
    xml::GzipWriter gz(out);
    xml::XmlWriter writer(gz);
    xml::write(writer, record, rootName);
    // The order matters: flush() hands the XML still held by the writer to the gzip stream, and
    // finish() then ends that stream. The other way round, the end of the document would be
    // missing.
    writer.flush();
    createXmlObjectLog()->debug("{}{}", texts.written, freeMemory());
    gz.finish();
    createXmlObjectLog()->debug("{}{}", texts.closed, freeMemory());
}

// The vector lives inside the try, so on failure the partial output is dropped and the caller gets
// nullopt, never a stream that breaks off.
template <class R>
std::optional<xml::Bytes> writeGzip(const R& record, const char* rootName, const MemoryTexts& texts) {
    try {
        xml::Bytes bytes;
        bytes.reserve(1024);
        writeGzipTo(record, rootName, texts, [&bytes](const std::uint8_t* data, std::size_t size) {
            bytes.insert(bytes.end(), data, data + size);
        });
        return bytes;
    } catch (const std::exception& e) {
        passFaults(e);
        logFailure(e);
        return std::nullopt;
    }
}

// Appends: what the target holds already stays in front. Each entry is a new shared record, so
// copying the list later copies pointers, not records.
void convertInto(const std::vector<FileTO>& files, FileEntries& target) {
    target.reserve(target.size() + files.size());
    for (const FileTO& f : files) {
        auto element = std::make_shared<FileElement>();
        ObjectUtils::copyFileTOtoFileElement(f, *element);
        target.push_back(std::move(element));
    }
}

// After converting a list: a pause of n / 25 ms above 1000 entries, then the
// free memory.
void relieveMemory(std::size_t n) {
    // Exactly 1000 entries do not wait; 1001 wait 40 ms (integer division) and 50000 wait 2000 ms.
    // The wait goes through the platform's sleeper rather than a direct sleep call.
    if (n > 1000) {
        platform::current().sleeper().sleepFor(std::chrono::milliseconds(static_cast<std::int64_t>(n / 25)));
    }
    createXmlObjectLog()->debug("Free memory after converting file  to element {}", freeMemory());
}

// The pause is taken per list, so a crawl record built from three lists of more than 1000 entries
// waits three times.
FileListElement toFileList(const std::vector<FileTO>& files) {
    FileListElement list;
    convertInto(files, list.fileElementList);
    relieveMemory(files.size());
    return list;
}

}  // namespace

Text CreateXmlObject::createXmlStringForDeviceRegistration(const Text& deviceName, const Text& deviceUUID,
                                                           const Text& osType, const Text& osVersion) {
    DeviceElement device;
    device.deviceName = deviceName;
    device.deviceUUID = deviceUUID;
    device.osType = osType;
    device.osVersion = osVersion;
    // One clock reading serves both fields, so the created date, as decimal text, and the modified
    // timestamp, as a number, name the same millisecond.
    const std::int64_t now = platform::current().clock().nowMillis();
    device.deviceCreatedDate = std::to_string(now);
    device.lastModifiedTimestamp = now;
    return writeText(device, DeviceElement::ROOT);
}

Text CreateXmlObject::createXmlStringForDeviceCertAuthentication(const Text& certificate) {
    DeviceCertElement cert;
    cert.certAuthString = certificate;
    return writeText(cert, DeviceCertElement::ROOT);
}

Text CreateXmlObject::createXmlForSupportElement(const NewSupportElement& element) {
    return writeText(element, NewSupportElement::ROOT);
}

Text CreateXmlObject::createXmlForBackupStatElement(const BackupStatElement& element) {
    return writeText(element, BackupStatElement::ROOT);
}

Text CreateXmlObject::createXmlForRestoreElement(const RestoreElement& element) {
    return writeText(element, RestoreElement::ROOT);
}

Text CreateXmlObject::createXmlForDeviceElement(const DeviceElement& element) {
    return writeText(element, DeviceElement::ROOT);
}

Text CreateXmlObject::createXmlForFolderDeviceElement(const FolderDeviceElement& element) {
    return writeText(element, FolderDeviceElement::ROOT);
}

// formTheDownloadListElement sets the list for an empty vector too, so the missing-list branch of
// createXmlForDownloadListElement1 is not taken from here; nullopt means that the writing failed.
Text CreateXmlObject::createXmlForDownloadListElement(const std::vector<FileTO>& files) {
    return createXmlForDownloadListElement1(formTheDownloadListElement(files), std::nullopt);
}

// Only the download list is written, under the root name of a file list; the rest of the answer
// record is ignored. The fallback is returned both for a record without that list and for a list
// that cannot be written.
Text CreateXmlObject::createXmlForDownloadListElement1(const CrawlResponseElement& element, const Text& fallback) {
    if (!element.downloadFileList) {
        createXmlObjectLog()->error("Exception {}", "the answer record has no download list");
        return fallback;
    }
    return writeText(*element.downloadFileList, FileListElement::ROOT, fallback);
}

Text CreateXmlObject::createChunkFileElementXml(const ChunkFileElement& element) {
    return writeText(element, ChunkFileElement::ROOT);
}

Text CreateXmlObject::createXmlForFileElement(const FileElement& element) {
    return writeText(element, FileElement::ROOT);
}

Text CreateXmlObject::createBackupElementXml(const BackupElement& element) {
    return writeText(element, BackupElement::ROOT);
}

// Takes the same path as the media and crawl variants below; only the record type, the root name
// and the log texts differ.
std::optional<xml::Bytes> CreateXmlObject::createGzipByteArrayForValidateBackUpRequest(
    const BackupValidationElement& element) {
    return writeGzip(element, BackupValidationElement::ROOT, kBackupTexts);
}

std::optional<xml::Bytes> CreateXmlObject::createGzipByteArrayForValidateMediaRequest(
    const MediaValidationElement& element) {
    return writeGzip(element, MediaValidationElement::ROOT, kMediaTexts);
}

std::optional<xml::Bytes> CreateXmlObject::createByteArrayUsingSerializer(const CrawlDeviceElement& element) {
    return writeGzip(element, CrawlDeviceElement::ROOT, kCrawlTexts);
}

// Logs with the crawl texts, so its memory lines in the log look the same as those of a crawl
// record.
std::optional<xml::Bytes> CreateXmlObject::createByteArrayUsingSerializerForDownload(const FileListElement& element) {
    return writeGzip(element, FileListElement::ROOT, kCrawlTexts);
}

// Writes a crawl document from callbacks, so no list is held here as records; only the compressed
// bytes grow with the number of files. Mind the order of the arguments: here it is deleted,
// modified, new, while createXmlByteArrayForCrawl takes new, modified, deleted. The three share
// one type, so the compiler does not notice a swap.
std::optional<xml::Bytes> CreateXmlObject::createCrawlGzipFromSources(const FileToSource& deletedFiles,
                                                                      const FileToSource& modifiedFiles,
                                                                      const FileToSource& newFiles,
                                                                      const Text& crawlTime,
                                                                      const Text& lastSuccessfulCrawlTime) {
    try {
        xml::Bytes bytes;
        bytes.reserve(1024);
        createXmlObjectLog()->debug("{}{}", kCrawlTexts.before, freeMemory());
        xml::GzipWriter gz(
            [&bytes](const std::uint8_t* data, std::size_t size) { bytes.insert(bytes.end(), data, data + size); });
        xml::XmlWriter w(gz);
        // The children of CrawlDeviceElement in the order of its field table;
        // each list is a FileListElement whose entries are "file" records.
        w.open(CrawlDeviceElement::ROOT);
        // Writes one list: opens its element, lets the source call back for each file and closes
        // the element. A source that returns false fails the whole result, even after some entries
        // were written, so a partly read list never passes for a complete one.
        auto list = [&w](const char* name, const FileToSource& source) {
            w.open(name);
            FileElement element;
            const bool read = source([&](const FileTO& f) {
                // One element serves all entries of the list; the reset keeps the previous file's
                // values out of fields that the copy leaves unset.
                element = FileElement{};
                ObjectUtils::copyFileTOtoFileElement(f, element);
                xml::write(w, element, "file");
            });
            if (!read) throw xml::XmlError(std::string("the entries of <") + name + "> could not be read");
            w.close(name);
        };
        list("deleted-file-list", deletedFiles);
        list("modified-file-list", modifiedFiles);
        list("new-file-list", newFiles);
        // The line that writes the value dereferences the optional, so this relies on
        // missingRequired not returning. The last successful crawl time comes first in the
        // document although it is the last parameter.
        if (!lastSuccessfulCrawlTime)
            xml::detail::missingRequired(CrawlDeviceElement::TYPE, "last-succesful-crawl-timestamp");
        w.text("last-succesful-crawl-timestamp", *lastSuccessfulCrawlTime);
        if (!crawlTime) xml::detail::missingRequired(CrawlDeviceElement::TYPE, "crawl-timestamp");
        w.text("crawl-timestamp", *crawlTime);
        w.close(CrawlDeviceElement::ROOT);
        // As in writeGzipTo, the writer is flushed before the gzip stream is finished.
        w.flush();
        createXmlObjectLog()->debug("{}{}", kCrawlTexts.written, freeMemory());
        gz.finish();
        createXmlObjectLog()->debug("{}{}", kCrawlTexts.closed, freeMemory());
        return bytes;
    } catch (const std::exception& e) {
        passFaults(e);
        logFailure(e);
        return std::nullopt;
    }
}

// All three lists stand in memory as records until the compressed bytes are done. The conversion
// runs outside the serializer's try, so an exception from it reaches the caller, while a writing
// failure is logged and gives nullopt.
std::optional<xml::Bytes> CreateXmlObject::createXmlByteArrayForCrawl(const std::vector<FileTO>& newFiles,
                                                                      const std::vector<FileTO>& modifiedFiles,
                                                                      const std::vector<FileTO>& deletedFiles,
                                                                      const Text& crawlTime,
                                                                      const Text& lastSuccessfulCrawlTime) {
    createXmlObjectLog()->debug("Memory available before conversion {}", freeMemory());
    const CrawlDeviceElement crawl =
        formTheCrawlDeviceElement(newFiles, modifiedFiles, deletedFiles, crawlTime, lastSuccessfulCrawlTime);
    auto bytes = createByteArrayUsingSerializer(crawl);
    createXmlObjectLog()->debug("End of method {}", freeMemory());
    return bytes;
}

// Returns everything in target, not only the new files: with 2 entries there before and 3 files,
// the list has 5. Both hold the same shared records, so a change to an entry through one shows in
// the other. The pause depends on the number of files converted, not on the length of target.
FileListElement CreateXmlObject::convertFromFileToToFileElementAndPerformGC(const std::vector<FileTO>& files,
                                                                            FileEntries& target) {
    convertInto(files, target);
    FileListElement list;
    list.fileElementList = target;  // the same entries
    relieveMemory(files.size());
    return list;
}

// Each list is set even from an empty vector. An absent timestamp is carried along as absent and
// left for the record writer to judge.
CrawlDeviceElement CreateXmlObject::formTheCrawlDeviceElement(const std::vector<FileTO>& newFiles,
                                                              const std::vector<FileTO>& modifiedFiles,
                                                              const std::vector<FileTO>& deletedFiles,
                                                              const Text& crawlTime,
                                                              const Text& lastSuccessfulCrawlTime) {
    CrawlDeviceElement crawl;
    crawl.newFilesToAddList = toFileList(newFiles);
    crawl.modifiedFileList = toFileList(modifiedFiles);
    crawl.deletedFileList = toFileList(deletedFiles);
    crawl.currentCrawlTimestamp = crawlTime;
    crawl.lastsuccessfulCrawlTimeStamp = lastSuccessfulCrawlTime;
    return crawl;
}

CrawlResponseElement CreateXmlObject::formTheDownloadListElement(const std::vector<FileTO>& files) {
    CrawlResponseElement answer;
    answer.downloadFileList = toFileList(files);
    return answer;
}

// Writes the bare file list, without the answer record that formTheDownloadListElement puts around
// it.
std::optional<xml::Bytes> CreateXmlObject::createXmlByteArrayForDownload(const std::vector<FileTO>& files) {
    return createByteArrayUsingSerializerForDownload(toFileList(files));
}

// Builds the same record as createXmlByteArrayForCrawl, but the compressed bytes go to the file as
// they are produced instead of gathering in a vector.
std::optional<std::filesystem::path> CreateXmlObject::createGzipFileForCrawl(const std::vector<FileTO>& newFiles,
                                                                             const std::vector<FileTO>& modifiedFiles,
                                                                             const std::vector<FileTO>& deletedFiles,
                                                                             const Text& crawlTime,
                                                                             const Text& lastSuccessfulCrawlTime,
                                                                             const std::filesystem::path& file) {
    const CrawlDeviceElement crawl =
        formTheCrawlDeviceElement(newFiles, modifiedFiles, deletedFiles, crawlTime, lastSuccessfulCrawlTime);
    return createGzipFileUsingSerializer(crawl, file);
}

std::optional<std::filesystem::path> CreateXmlObject::createGzipFileUsingSerializer(const CrawlDeviceElement& element,
                                                                                    const std::filesystem::path& file) {
    try {
        // trunc empties an existing file at once, before anything is converted or written.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot open " + file.string() + " for writing");
        // The stream is checked after each piece, so a write error it reports ends the conversion
        // by an exception instead of compressing the rest for nothing.
        writeGzipTo(element, CrawlDeviceElement::ROOT, kCrawlTexts, [&out](const std::uint8_t* data, std::size_t size) {
            out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
            if (!out) throw std::runtime_error("cannot write the gzip file");
        });
        out.close();
        // The stream buffers, so the last bytes may reach the file only during close, and their
        // failure shows only now. A returned path therefore means that the close succeeded too.
        if (!out) throw std::runtime_error("cannot close the gzip file");
        return file;
    } catch (const std::exception& e) {
        passFaults(e);
        logFailure(e);
        return std::nullopt;
    }
}

// Conversion alone: unlike convertFromFileToToFileElementAndPerformGC it neither pauses, logs nor
// returns a list.
void CreateXmlObject::convertFileToListToElementList(const std::vector<FileTO>& files, FileEntries& target) {
    convertInto(files, target);
}

// Nothing is caught here: what the inflating throws reaches the caller, who can thus tell a
// failure from an empty document.
std::string CreateXmlObject::decompress(std::span<const std::uint8_t> bytes) {
    // The whole member is inflated first and decoded once, so a character
    // whose bytes straddle an inflate step stays whole.
    return xml::toValidUtf8(xml::gunzipDocument(bytes));
}

std::optional<xml::Bytes> GZIPHelper::zipRequest(const std::string& text) {
    try {
        return xml::gzip(text);
    } catch (const std::exception& e) {
        passFaults(e);
        // Fetched at the first failure and kept for later ones, under a name of its own, so these
        // errors do not appear under CreateXmlObject.
        static logging::Logger logger = logging::get("GZIPHelper");
        logger->error(" Exception in zipRequest: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace quillon
