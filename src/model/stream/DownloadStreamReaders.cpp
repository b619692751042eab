#include "model/stream/DownloadStreamReaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/Ascii.h"
#include "model/Checkpoints.h"
#include "model/InFlightArtefacts.h"
#include "model/MD5Generator.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "model/fs/FileNameRules.h"
#include "model/fs/RestoreHelper.h"
#include "model/fs/RestoreTargets.h"
#include "model/fs/RestoreTree.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon::stream {

namespace fsys = std::filesystem;

namespace {

constinit const logging::FileLogger chunkLog{"ChunkStreamReader"};

constinit const logging::FileLogger wholeLog{"WholeFileStreamReader"};

constinit const logging::FileLogger syncLog{"SyncStreamReader"};

constinit const logging::FileLogger destinationLog{"RestoreDestination"};

bool isTrue(const std::string* value) {
    if (value == nullptr || value->size() != 4) return false;
    return ascii::lower(*value) == "true";
}

bool hasParentStep(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

bool windowsOs() {
    return ascii::lower(platform::current().osName()).find("windows") != std::string::npos;
}

// A folder backed up from Windows ("C:\..." or "C:/...").
bool windowsOrigin(std::string_view folder) {
    return folder.substr(0, 3).find(':') != std::string_view::npos;
}

std::string withoutTrailingSeparators(std::string text) {
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

// The final path when it lies strictly below the base; otherwise refused.
fsys::path below(const std::string& base, const std::string& sep, const std::string& relative) {
    const fsys::path root = fsys::path(withoutTrailingSeparators(base)).lexically_normal();
    const fsys::path full = fsys::path(withoutTrailingSeparators(base) + sep + relative).lexically_normal();
    const fsys::path rel = full.lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == ".." || !full.has_filename())
        throw PartFailure("Refusing the restore path " + full.string() + ": it is not below " + root.string());
    return full;
}

// The checks every name and folder from a stream header passes.
void checkEntry(const std::string& folder, const std::string& name, bool windows) {
    if (fs::holdsRefusedNameControl(name) || fs::holdsRefusedNameControl(folder))
        throw PartFailure("Refusing an entry whose name or folder holds control characters");
    if (!fs::isPlainFileName(name, windows)) throw PartFailure("Refusing the file name \"" + name + "\"");
    if (hasParentStep(folder)) throw PartFailure("Refusing the folder \"" + folder + "\": it climbs out of its tree");
}

// True when the stream's entry is not the single file asked for by its
// folder (see RestoreElement::fileAskedByFolder): it is passed over.
bool notAsked(const RestoreElement& element, const std::string& folder, const std::string& name) {
    if (!element.fileAskedByFolder) return false;
    return name != orEmpty(element.fileName) ||
           RestoreTargets::storedFolder(folder) != RestoreTargets::storedFolder(orEmpty(element.devicePath));
}

// True when the folder is the chosen folder or lies below it ("/" and "\"
// count alike; a folder from Windows compares ignoring case).
bool isFolderOrBelow(std::string folder, std::string chosen) {
    std::replace(folder.begin(), folder.end(), '\\', '/');
    std::replace(chosen.begin(), chosen.end(), '\\', '/');
    folder = withoutTrailingSeparators(folder);
    chosen = withoutTrailingSeparators(chosen);
    if (windowsOrigin(chosen)) {
        folder = ascii::lower(folder);
        chosen = ascii::lower(chosen);
    }
    if (folder == chosen) return true;
    return folder.size() > chosen.size() && folder.compare(0, chosen.size(), chosen) == 0 &&
           (folder[chosen.size()] == '/' || chosen == "/");
}

void setProgress(RestoreElement& element, const std::string* count, const std::string& fileName) {
    element.fileBeingRestored = fileName;
    element.restoreCount = (count != nullptr ? *count : std::string()) + " ";
    if (element.onProgress) element.onProgress(element.restoreCount, element.fileBeingRestored);
}

PartFailure chunkTooLarge(std::size_t bound) {
    return PartFailure("The unpacked chunk is larger than the largest part a backup writes (" + std::to_string(bound) +
                       " bytes)");
}

// A gzip stream inflated as it arrives, bounded: output beyond maxOutput
// bytes is refused before it is handed on.
class Inflater {
  public:
    explicit Inflater(std::size_t maxOutput) : maxOutput_(maxOutput) {
        if (inflateInit2(&z_, 15 + 16) != Z_OK) throw PartFailure("inflate could not start");
    }
    ~Inflater() { inflateEnd(&z_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates the bytes, handing the output on. Throws PartFailure when the
    // data is not gzip or the output would exceed the bound.
    template <class Output>
    void feed(std::string_view input, Output&& output) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z_.avail_in = static_cast<uInt>(input.size());
        while (z_.avail_in > 0) {
            if (ended_) {
                // Another member follows.
                if (inflateReset(&z_) != Z_OK) throw PartFailure("inflate could not restart");
                ended_ = false;
            }
            z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
            z_.avail_out = static_cast<uInt>(buffer_.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw PartFailure(std::string("Not in GZIP format: ") + (z_.msg != nullptr ? z_.msg : "corrupt data"));
            std::size_t produced = buffer_.size() - z_.avail_out;
            account(produced);
            if (produced > 0) output(std::string_view(buffer_.data(), produced));
            if (rc == Z_STREAM_END) ended_ = true;
            if (rc == Z_BUF_ERROR && produced == 0) break;
        }
        while (!ended_) {
            // Output that did not fit the buffer.
            z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
            z_.avail_out = static_cast<uInt>(buffer_.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            std::size_t produced = buffer_.size() - z_.avail_out;
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw PartFailure(std::string("Not in GZIP format: ") + (z_.msg != nullptr ? z_.msg : "corrupt data"));
            account(produced);
            if (produced > 0) output(std::string_view(buffer_.data(), produced));
            if (rc == Z_STREAM_END) ended_ = true;
            if (produced == 0) break;
        }
    }

    // True when the last member ended completely.
    bool complete() const { return ended_; }

  private:
    // Counts output about to be handed on; throws when it passes the bound.
    void account(std::size_t produced) {
        total_ += produced;
        if (total_ > maxOutput_) throw chunkTooLarge(maxOutput_);
    }

    z_stream z_{};
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    std::size_t maxOutput_;
    std::size_t total_ = 0;  // handed on
    bool ended_ = false;
};

}  // namespace

DownloadStreamReader::DownloadStreamReader() : parser_(*this) {}

DownloadStreamReader::~DownloadStreamReader() = default;

void DownloadStreamReader::finish() {
    parser_.finish();
}

std::int64_t getModifiedTimeStamp(const std::string* text, std::int64_t defaultValue) {
    if (text == nullptr) {
        chunkLog()->info("Last Modified Time is null");
        return defaultValue;
    }
    chunkLog()->info("LAST MODIFIED TIME {}", *text);
    std::int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || begin == end) {
        chunkLog()->error("Error For input string: \"{}\"", *text);
        return defaultValue;
    }
    return value;
}

namespace {

// Where a restored file goes: the folder the restore's folders are walked
// from (see fs::RestoreTree) and the file below it.
struct Destination {
    fsys::path anchor;
    fsys::path file;
};

Destination destinationOf(const std::string& partFolder, const std::string& partFileName, RestoreElement& element,
                          const Text& destinationPath, bool throughDriveCheck) {
    const bool windows = windowsOs();
    const std::string sep = platform::current().fileSeparator();
    checkEntry(partFolder, partFileName, windows);
    RestoreHelper helper;
    if (!destinationPath || destinationPath->empty()) {
        destinationLog()->info("restore  in default path");
        Text path = helper.restoreToExistingPath(partFolder, partFileName, element);
        if (!path) throw PartFailure("Invalid file path");
        const fsys::path file = fsys::path(*path).lexically_normal();
        return {file.parent_path(), file};
    }
    const std::string devicePath = orEmpty(element.devicePath);
    const std::string chosenFile = orEmpty(element.fileName);
    std::string kept;
    if (devicePath.empty()) {
        kept = partFolder + sep + partFileName;
    } else if (chosenFile.empty()) {
        destinationLog()->info("Inside folder level restore : {}", devicePath);
        // The folder asked for and the stream's folders compare in one form,
        // whichever form each came in ("/ROOT/home/a", "ROOT/home/a/",
        // "/home/a").
        const std::string asked = RestoreTargets::storedFolder(devicePath);
        const std::string folder = RestoreTargets::storedFolder(partFolder);
        if (!isFolderOrBelow(folder, asked))
            throw PartFailure("Refusing the folder \"" + partFolder + "\": it is not below " + devicePath);
        std::string rest = folder.size() > asked.size() ? folder.substr(asked.size()) : std::string();
        rest.erase(0, rest.find_first_not_of("/\\"));
        kept = rest.empty() ? partFileName : rest + sep + partFileName;
    } else {
        destinationLog()->info("inside file restore:{}", chosenFile);
        kept = element.restoreAllVersions ? partFileName : chosenFile;
        if (!fs::isPlainFileName(kept, windows) || fs::holdsRefusedNameControl(kept))
            throw PartFailure("Refusing the file name \"" + kept + "\"");
    }
    // Only a path backed up from Windows begins with a drive ("C:" lands in
    // "C_DRIVE"); a ":" anywhere else is part of a name and stays.
    if (windowsOrigin(partFolder)) {
        kept = RestoreTargets::driveSafeName(kept);
        if (!windows) std::replace(kept.begin(), kept.end(), '\\', '/');
    }
    if (kept.empty() || hasParentStep(kept)) throw PartFailure("Refusing the restore path \"" + kept + "\"");
    destinationLog()->info("init path validation");
    // The folders between the checked destination and the destination path
    // (the container's, the folder's) are walked like the stream's own.
    std::string anchor = *destinationPath;
    std::string between;
    if (const std::string checked = orEmpty(element.checkedDestination); !checked.empty()) {
        const fsys::path rel =
            fsys::path(withoutTrailingSeparators(*destinationPath))
                .lexically_normal()
                .lexically_relative(fsys::path(withoutTrailingSeparators(checked)).lexically_normal());
        if (rel.empty() || *rel.begin() == "..")
            throw PartFailure("Refusing the restore path " + *destinationPath + ": it is not below " + checked);
        anchor = checked;
        if (rel != ".") between = rel.string();
    }
    if (throughDriveCheck) anchor = helper.checkForDrive(anchor);
    const fsys::path result = below(between.empty() ? anchor : anchor + sep + between, sep, kept);
    destinationLog()->info("Restore File path:{}", result.string());
    return {fsys::path(withoutTrailingSeparators(anchor)).lexically_normal(), result};
}

// The folders the files of one stream are written into: each file's folder
// is opened through the restore tree of its anchor (kept for the next file
// of that anchor), and the leftovers of killed restores are swept once per
// folder. A folder the tree refuses counts the file as refused.
class RestoreFolders {
  public:
    std::unique_ptr<TemporaryFile> temporaryFor(const Destination& destination, RestoreElement& element) {
        try {
            if (!tree_ || tree_->anchor() != destination.anchor) {
                tree_.reset();
                tree_.emplace(destination.anchor);
            }
            const fsys::path folderPath = destination.file.parent_path();
            const platform::UniqueFd folder = tree_->folder(folderPath.lexically_relative(tree_->anchor()));
            if (swept_.insert(folderPath.string()).second) removeLeftoverTemporaries(folder);
            return std::make_unique<TemporaryFile>(folder, destination.file, tree_->fileMode());
        } catch (const fs::RestoreRefused&) {
            ++element.filesRefused;
            throw;
        }
    }

  private:
    std::optional<fs::RestoreTree> tree_;
    std::unordered_set<std::string> swept_;
};

Destination checkedDestinationOf(const std::string& partFolder, const std::string& partFileName,
                                 RestoreElement& element, const Text& destinationPath, bool throughDriveCheck) {
    try {
        return destinationOf(partFolder, partFileName, element, destinationPath, throughDriveCheck);
    } catch (const PartFailure&) {
        ++element.filesRefused;
        throw;
    } catch (const fs::RestoreRefused&) {
        ++element.filesRefused;
        throw;
    }
}

}  // namespace

fsys::path restoreDestination(const std::string& partFolder, const std::string& partFileName, RestoreElement& element,
                              const Text& destinationPath, bool throughDriveCheck) {
    return checkedDestinationOf(partFolder, partFileName, element, destinationPath, throughDriveCheck).file;
}

static_assert(MAX_CHUNK_BYTES == static_cast<std::size_t>(CorvanaFileSystemUtils::MAX_PART_SIZE_MB) << 20,
              "a chunk restores whatever part a backup writes");

// ---------------------------------------------------------------------------
// Chunk stream

struct ChunkStreamReader::Impl {
    enum class Part { None, Chunk, Skip };

    Text destination;
    RestoreElement& element;
    std::unique_ptr<TemporaryFile> file;
    bool fileFailed = false;
    // The folder and name of the file whose chunks are arriving (open or
    // failed); empty between an end part and the next file's first chunk.
    std::optional<std::pair<std::string, std::string>> current;
    bool firstPart = true;
    Part part = Part::None;
    Md5 md5;
    std::string expected;
    std::unique_ptr<Inflater> inflater;
    // Why the chunk cannot be taken (judged once its digest is known).
    std::string chunkError;
    std::size_t maxUnpacked;
    std::size_t plainBytes = 0;  // of a chunk that is not compressed
    RestoreFolders folders;
    int& result;

    Impl(Text dest, RestoreElement& e, std::size_t maxChunk, int& r)
        : destination(std::move(dest)), element(e), maxUnpacked(maxChunk), result(r) {
        if (!element.filesRestored) element.filesRestored = 0;
    }

    void partFailed(const std::exception& e, bool chunkPart) {
        chunkLog()->error(
            "Exception to Parse and Download in Temp Folder  I/O Exception happened so skipping the file {}", e.what());
        file.reset();
        fileFailed = chunkPart;
        part = Part::Skip;
        result = RESULT_FAILED;
    }

    void write(std::string_view bytes) {
        if (!chunkError.empty()) return;
        try {
            if (inflater) {
                inflater->feed(bytes, [this](std::string_view out) { file->write(out); });
                return;
            }
            plainBytes += bytes.size();
            if (plainBytes > maxUnpacked) throw chunkTooLarge(maxUnpacked);
            file->write(bytes);
        } catch (const PartFailure& e) {
            // Judged once the digest is known: a damaged chunk is a mismatch.
            chunkError = e.what();
        }
    }
};

ChunkStreamReader::ChunkStreamReader(Text destinationPath, RestoreElement& element, std::size_t maxChunk)
    : impl_(std::make_unique<Impl>(std::move(destinationPath), element, maxChunk, result_)) {}

ChunkStreamReader::~ChunkStreamReader() = default;

void ChunkStreamReader::partBegin(const PartHeaders& headers) {
    Impl& s = *impl_;
    if (!s.firstPart) chunkLog()->debug("NEXT PART true");
    s.firstPart = false;
    const bool chunk = isTrue(findHeader(headers, "isAChunkFile"));
    try {
        const std::string* name = findHeader(headers, "fileName");
        const std::string* folder = findHeader(headers, "filePath");
        const std::string* digest = findHeader(headers, "md5Checksum");
        if (name == nullptr || folder == nullptr || digest == nullptr)
            throw PartFailure("The part lacks its fileName, filePath or md5Checksum header");
        if (notAsked(s.element, *folder, *name)) {
            s.part = Impl::Part::Skip;
            return;
        }
        const std::int64_t modified = getModifiedTimeStamp(findHeader(headers, "clientModifiedTime"), 0);
        const std::string* count = findHeader(headers, "count");
        if (chunk) {
            if (s.current && (s.current->first != *folder || s.current->second != *name)) {
                // The open file's chunks ended without its end part: it cannot
                // be complete, and the new file must not be appended to it.
                chunkLog()->error("The chunks of {} ended without its end part", s.current->second);
                s.file.reset();
                s.fileFailed = false;
                s.result = RESULT_FAILED;
            }
            s.current.emplace(*folder, *name);
            if (s.fileFailed) {
                s.part = Impl::Part::Skip;
                return;
            }
            if (!s.file) {
                if (count != nullptr) setProgress(s.element, count, *name);
                const Destination target = checkedDestinationOf(*folder, *name, s.element, s.destination, true);
                s.file = s.folders.temporaryFor(target, s.element);
                chunkLog()->info("final restore path : {}", target.file.string());
            }
            s.part = Impl::Part::Chunk;
            s.md5 = Md5();
            s.expected = *digest;
            s.chunkError.clear();
            s.plainBytes = 0;
            s.inflater.reset();
            if (isTrue(findHeader(headers, "isCompressed"))) s.inflater = std::make_unique<Inflater>(s.maxUnpacked);
            return;
        }
        // The end part of a file: its body is not read.
        s.part = Impl::Part::Skip;
        if (s.current && (s.current->first != *folder || s.current->second != *name)) {
            // An end part for another file cannot close the open one: the
            // open file's own end part never came.
            chunkLog()->error("The end part of {} came while the chunks of {} were open", *name, s.current->second);
            s.current.reset();
            s.file.reset();
            s.fileFailed = false;
            s.result = RESULT_FAILED;
            return;
        }
        s.current.reset();
        const bool restored = s.file != nullptr;
        if (restored) {
            if (modified > 0) s.file->setLastModified(modified);
            s.file->commit();
            s.file.reset();
            ++*s.element.filesRestored;
            Checkpoints::pass("restore.fileRestored");
            if (modified > 0) {
                setProgress(s.element, count, *name);
            } else {
                chunkLog()->info("Restored {}{}{} count {}", *folder, platform::current().fileSeparator(), *name,
                                 count != nullptr ? *count : std::string("null"));
            }
        }
        s.fileFailed = false;
    } catch (const std::exception& e) {
        passFaults(e);
        s.partFailed(e, chunk);
    }
}

void ChunkStreamReader::partData(std::string_view bytes) {
    Impl& s = *impl_;
    if (s.part != Impl::Part::Chunk) return;
    try {
        s.md5.update(bytes);
        s.write(bytes);
    } catch (const std::exception& e) {
        passFaults(e);
        s.partFailed(e, true);
    }
}

void ChunkStreamReader::partEnd() {
    Impl& s = *impl_;
    if (s.part != Impl::Part::Chunk) {
        s.part = Impl::Part::None;
        return;
    }
    s.part = Impl::Part::None;
    const std::string computed = s.md5.hexDigest();
    if (computed != s.expected) {
        chunkLog()->error("MD5 MISMATCH {}", computed);
        s.file.reset();
        s.fileFailed = true;
        result_ = RESULT_FAILED;
        return;
    }
    if (!s.chunkError.empty() || (s.inflater && !s.inflater->complete())) {
        s.partFailed(PartFailure(s.chunkError.empty() ? "Unexpected end of ZLIB input stream" : s.chunkError), true);
        return;
    }
    s.inflater.reset();
    // The chunk is in the temporary file; the file is not complete yet.
    Checkpoints::pass("restore.chunkWritten");
}

void ChunkStreamReader::streamEnd() {
    chunkLog()->debug("NEXT PART false");
    if (impl_->file) {
        chunkLog()->error("The stream ended before the end part of {}", impl_->file->target().string());
        impl_->file.reset();
        result_ = RESULT_FAILED;
    }
}

void ChunkStreamReader::abandon() {
    result_ = RESULT_FAILED;
    impl_->file.reset();
    impl_->current.reset();
    impl_->part = Impl::Part::None;
}

// ---------------------------------------------------------------------------
// Whole-file stream

struct WholeFileStreamReader::Impl {
    Text destination;
    RestoreElement& element;
    std::unique_ptr<TemporaryFile> file;
    Md5 md5;
    std::string expected;
    std::int64_t modified = 0;
    bool firstPart = true;
    RestoreFolders folders;

    Impl(Text dest, RestoreElement& e) : destination(std::move(dest)), element(e) {
        if (!element.filesRestored) element.filesRestored = 0;
    }
};

WholeFileStreamReader::WholeFileStreamReader(Text destinationPath, RestoreElement& element)
    : impl_(std::make_unique<Impl>(std::move(destinationPath), element)) {}

WholeFileStreamReader::~WholeFileStreamReader() = default;

void WholeFileStreamReader::partBegin(const PartHeaders& headers) {
    Impl& s = *impl_;
    if (!s.firstPart) wholeLog()->debug("NEXT PART true");
    s.firstPart = false;
    try {
        const std::string* name = findHeader(headers, "fileName");
        const std::string* folder = findHeader(headers, "filePath");
        const std::string* digest = findHeader(headers, "md5Checksum");
        if (name == nullptr || folder == nullptr || digest == nullptr)
            throw PartFailure("The part lacks its fileName, filePath or md5Checksum header");
        if (notAsked(s.element, *folder, *name)) {
            s.file.reset();
            return;
        }
        s.modified = getModifiedTimeStamp(findHeader(headers, "clientModifiedTime"), 0);
        const std::string* count = findHeader(headers, "count");
        if (count != nullptr && !count->empty() && !name->empty()) setProgress(s.element, count, *name);
        if (!s.destination || s.destination->empty())
            wholeLog()->info("inside device level restore without destination path");
        const Destination target = checkedDestinationOf(*folder, *name, s.element, s.destination, false);
        s.file = s.folders.temporaryFor(target, s.element);
        wholeLog()->info("final restore path : {}", target.file.string());
        s.md5 = Md5();
        s.expected = *digest;
    } catch (const std::exception& e) {
        passFaults(e);
        wholeLog()->error("Exception : {}", e.what());
        s.file.reset();
        result_ = RESULT_FAILED;
    }
}

void WholeFileStreamReader::partData(std::string_view bytes) {
    Impl& s = *impl_;
    if (!s.file) return;
    try {
        s.md5.update(bytes);
        s.file->write(bytes);
    } catch (const std::exception& e) {
        passFaults(e);
        wholeLog()->error("Exception : {}", e.what());
        s.file.reset();
        result_ = RESULT_FAILED;
    }
}

void WholeFileStreamReader::partEnd() {
    Impl& s = *impl_;
    if (!s.file) return;
    std::unique_ptr<TemporaryFile> file = std::move(s.file);
    const std::string computed = s.md5.hexDigest();
    wholeLog()->info("Md5 from server : {}", s.expected);
    if (computed != s.expected) {
        wholeLog()->error("MD5 MISMATCH {}", computed);
        result_ = RESULT_FAILED;
        return;
    }
    try {
        if (s.modified != 0) {
            wholeLog()->info("LAST MODIFIED TIME : {}", s.modified);
            file->setLastModified(s.modified);
        }
        file->commit();
        ++*s.element.filesRestored;
        Checkpoints::pass("restore.fileRestored");
    } catch (const std::exception& e) {
        passFaults(e);
        wholeLog()->error("Exception : {}", e.what());
        result_ = RESULT_FAILED;
    }
}

void WholeFileStreamReader::abandon() {
    result_ = RESULT_FAILED;
    impl_->file.reset();
}

// ---------------------------------------------------------------------------
// Sync stream

// A received file on its way to its final name. Where the file system can,
// it has no name at all while it is written (O_TMPFILE): a crash leaves
// nothing, no crawler can see it, and placing it is one link. Otherwise it
// is a ".cvsdn.tmp" file in the final folder, registered as in flight while
// it exists, so a crawl leaves it alone and the next crawl after a crash
// removes it.
class SyncStreamReader::ReceivedFile {
  public:
    // Creates the file in the folder; `unnamed` tries the nameless form
    // first and is cleared when the file system does not offer it.
    ReceivedFile(std::shared_ptr<fs::SyncFolder> folder, std::atomic<bool>& unnamed)
        : folder_(std::move(folder)), unnamed_(unnamed) {
        if (unnamed_) {
            out_ = folder_->createUnnamed();
            if (out_) return;
            unnamed_ = false;
        }
        createNamed();
    }
    ~ReceivedFile() { discard(); }
    ReceivedFile(const ReceivedFile&) = delete;
    ReceivedFile& operator=(const ReceivedFile&) = delete;

    const fs::SyncFolder& folder() const { return *folder_; }
    // For logs.
    std::string where() const {
        return tempName_.empty() ? folder_->where().string() + " (no name yet)"
                                 : (folder_->where() / tempName_).string();
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(out_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "write " + where());
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // All bytes are in. A named file is closed now (a failing close fails
    // the file); a nameless one stays open until it is named.
    void finishWriting() {
        if (tempName_.empty()) return;
        if (::close(out_.release()) != 0) throw std::system_error(errno, std::generic_category(), "close " + where());
    }

    // Puts the file under `name`: without `replace` only when no entry has
    // that name (false otherwise, nothing changed); with `replace` over the
    // file there, its new content on disk first.
    bool placeAs(const std::string& name, bool replace) {
        if (placed_) throw std::logic_error("the received file was placed already");
        if (tempName_.empty() && !replace) {
            try {
                if (!folder_->linkUnnamed(out_, name)) return false;
                placed_ = true;
                out_.reset();
                return true;
            } catch (const std::system_error& e) {
                syncLog()->warn("The new file cannot be named directly ({}); it is copied", e.what());
                nameByCopy();
            }
        }
        if (tempName_.empty()) {
            try {
                nameThroughLink();
            } catch (const std::system_error& e) {
                syncLog()->warn("The new file cannot be named directly ({}); it is copied", e.what());
                nameByCopy();
            }
        }
        if (replace) {
            syncData();
            folder_->renameOver(tempName_, name);
        } else if (!folder_->renameNoReplace(tempName_, name)) {
            return false;
        }
        tempName_.clear();
        registration_.release();
        placed_ = true;
        out_.reset();
        return true;
    }

    // Removes what is left of the file (nothing once it was placed).
    void discard() noexcept {
        out_.reset();
        if (!tempName_.empty()) {
            try {
                folder_->removeFileIfPresent(tempName_);
            } catch (const std::exception& e) {
                syncLog()->error("IOException {}", e.what());
            }
            tempName_.clear();
        }
        registration_.release();
    }

  private:
    // A fresh ".cvsdn.tmp" name in the folder, registered; `make` creates
    // the entry and returns false when the name is taken.
    template <class Make>
    void takeTempName(Make&& make) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = std::string(SYNC_TEMP_PREFIX) + uniqueTemporarySuffix();
            registration_ = InFlightArtefacts::Registration((folder_->where() / candidate).string());
            try {
                if (make(candidate)) {
                    tempName_ = std::move(candidate);
                    return;
                }
            } catch (...) {
                registration_.release();
                throw;
            }
            registration_.release();
        }
        throw PartFailure("no free temporary name in " + folder_->where().string());
    }

    void createNamed() {
        takeTempName([this](const std::string& candidate) {
            try {
                out_ = folder_->createExclusive(candidate);
                return true;
            } catch (const std::system_error& e) {
                if (e.code() != std::errc::file_exists) throw;
                return false;
            }
        });
    }

    // The nameless file gets a temporary name (to be renamed over a file).
    void nameThroughLink() {
        takeTempName([this](const std::string& candidate) { return folder_->linkUnnamed(out_, candidate); });
    }

    // The nameless file cannot be linked (no /proc, no privilege for the
    // empty-path form): its bytes are copied into a named temporary file.
    void nameByCopy() {
        unnamed_ = false;
        fs::UniqueFd unnamed = std::move(out_);
        createNamed();
        std::vector<char> buffer(1 << 16);
        for (off_t at = 0;;) {
            ssize_t n = ::pread(unnamed.get(), buffer.data(), buffer.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read back " + where());
            if (n == 0) break;
            write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            at += n;
        }
    }

    void syncData() {
        if (!out_) out_ = folder_->openForReading(tempName_);
        if (::fdatasync(out_.get()) != 0) throw std::system_error(errno, std::generic_category(), "sync " + where());
    }

    std::shared_ptr<fs::SyncFolder> folder_;
    std::atomic<bool>& unnamed_;
    fs::UniqueFd out_;
    std::string tempName_;
    InFlightArtefacts::Registration registration_;
    bool placed_ = false;
};

bool SyncStreamReader::Received::placeNew() const {
    return file.placeAs(fileName, false);
}

void SyncStreamReader::Received::placeOver() const {
    file.placeAs(fileName, true);
}

// Memory for the bytes of large files on their way to their threads: at
// most COUNT blocks of SIZE bytes at a time, kept for reuse; the reading
// thread waits for a free one.
class SyncStreamReader::Blocks {
  public:
    static constexpr std::size_t SIZE = 1 << 20;
    static constexpr std::size_t COUNT = 16;

    std::unique_ptr<char[]> take() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return !free_.empty() || out_ < COUNT; });
        ++out_;
        if (free_.empty()) return std::make_unique_for_overwrite<char[]>(SIZE);
        std::unique_ptr<char[]> block = std::move(free_.back());
        free_.pop_back();
        return block;
    }
    void give(std::unique_ptr<char[]> block) {
        {
            std::lock_guard lock(mutex_);
            --out_;
            if (block) free_.push_back(std::move(block));
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<char[]>> free_;
    std::size_t out_ = 0;  // blocks taken and not given back
};

// A large file written and hashed on a thread of its own while the stream
// goes on. One MD5 runs on one core at a few hundred MB/s, slower than the
// network and the disk: with the digests of successive files computed on
// their own threads, the reading thread only parses and copies the bytes
// into blocks. The reading thread appends and closes; the digest and the
// written file are waited for (finish) by whoever checks them. Dropped
// before it finished, it stops after the block in hand and its file goes.
class SyncStreamReader::BackgroundFile {
  public:
    // `head`: the first bytes, hashed already into `md5`, written first.
    BackgroundFile(std::unique_ptr<ReceivedFile> file, Md5 md5, std::string head, std::shared_ptr<Blocks> blocks)
        : file_(std::move(file)), md5_(std::move(md5)), head_(std::move(head)), blocks_(std::move(blocks)) {
        thread_ = std::thread([this] { run(); });
    }
    ~BackgroundFile() {
        {
            std::lock_guard lock(mutex_);
            dropped_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        if (current_) blocks_->give(std::move(current_));
        for (Block& b : queue_) blocks_->give(std::move(b.data));
    }
    BackgroundFile(const BackgroundFile&) = delete;
    BackgroundFile& operator=(const BackgroundFile&) = delete;

    // More bytes of the file (the reading thread). Throws what writing
    // threw so far.
    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            if (!current_) {
                rethrowFailure();
                current_ = blocks_->take();
                filled_ = 0;
            }
            const std::size_t n = std::min(bytes.size(), Blocks::SIZE - filled_);
            std::memcpy(current_.get() + filled_, bytes.data(), n);
            filled_ += n;
            bytes.remove_prefix(n);
            if (filled_ == Blocks::SIZE) handOver();
        }
    }
    // Every byte is in (the reading thread).
    void close() {
        if (current_) handOver();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_one();
    }
    // Waits until the file is written whole; its digest goes into `md5`.
    // Throws what writing threw.
    std::unique_ptr<ReceivedFile> finish(std::string& md5) {
        {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return finished_; });
        }
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        file_->finishWriting();
        md5 = md5_.hexDigest();
        return std::move(file_);
    }

  private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    void rethrowFailure() {
        std::lock_guard lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
    }

    void handOver() {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(Block{std::move(current_), filled_});
        }
        filled_ = 0;
        wake_.notify_one();
    }

    void run() {
        std::exception_ptr failure;
        try {
            file_->write(head_);
        } catch (...) {
            failure = std::current_exception();
        }
        std::string().swap(head_);
        std::unique_lock lock(mutex_);
        failure_ = failure;
        while (true) {
            wake_.wait(lock, [&] { return dropped_ || closed_ || !queue_.empty(); });
            if (dropped_ || queue_.empty()) break;
            Block block = std::move(queue_.front());
            queue_.pop_front();
            const bool failed = failure_ != nullptr;
            lock.unlock();
            if (!failed) {
                try {
                    md5_.update(block.data.get(), block.size);
                    file_->write(std::string_view(block.data.get(), block.size));
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            blocks_->give(std::move(block.data));
            lock.lock();
            if (failure && !failure_) failure_ = failure;
        }
        finished_ = true;
        lock.unlock();
        done_.notify_all();
    }

    std::unique_ptr<ReceivedFile> file_;
    Md5 md5_;  // the file's thread's own once it runs
    std::string head_;
    std::shared_ptr<Blocks> blocks_;
    // The block being filled (the reading thread's own).
    std::unique_ptr<char[]> current_;
    std::size_t filled_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;  // a block, the close or the drop
    std::condition_variable done_;  // the thread finished
    std::deque<Block> queue_;
    bool closed_ = false;
    bool dropped_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

// One status part on its way to the placement: the entry's file when its
// data came right before (in memory or received already) and what the
// status part says.
struct SyncStreamReader::Task {
    std::string fileName, filePath, md5;
    bool mine = false;  // this entry's data, whole and matching, came right before
    int status = 0;
    std::shared_ptr<fs::SyncFolder> folder;
    std::unique_ptr<ReceivedFile> file;  // received already
    std::string bytes;                   // or still in memory
    // or still being written and hashed on a thread of its own, to be
    // checked against `expected`
    std::unique_ptr<BackgroundFile> pending;
    Text expected;
    std::string writeFailure;  // writing the file failed
    bool mismatch = false;     // its digest differs from the one the server sent

    bool toPlace() const { return mine && status == 0; }
};

// Status parts handled off the reading thread: `prepare` (writing a file
// kept in memory) runs on several threads in any order, `commit` (placement
// and status handler) on one thread in stream order. The reading thread
// gathers tasks and hands them over in groups (flush), so a small file does
// not cost a thread hand-over (a wake-up each) of its own; a writing thread
// prepares a whole group, the committing thread takes the groups in order.
// What `commit` throws stops the pipeline; the later tasks are dropped
// (their entries stay open) and the exception is thrown to the reading
// thread.
class SyncStreamReader::Pipeline {
  public:
    // A group is handed over at this many tasks, bytes kept in memory or
    // files received already (each an open descriptor).
    static constexpr std::size_t GROUP_TASKS = 64;
    static constexpr std::size_t GROUP_BYTES = 4 << 20;
    static constexpr std::size_t GROUP_FILES = 16;
    // Groups handed over and not committed yet: with the bounds above at
    // most 20 MiB in memory and 320 descriptors open.
    static constexpr std::size_t CAPACITY = 4;

    Pipeline(std::size_t writers, std::function<void(Task&)> prepare, std::function<void(Task&)> commit)
        : prepare_(std::move(prepare)), commit_(std::move(commit)) {
        for (std::size_t i = 0; i < writers; ++i) threads_.emplace_back([this] { writeLoop(); });
        threads_.emplace_back([this] { commitLoop(); });
    }
    ~Pipeline() {
        try {
            finish();
        } catch (const std::exception& e) {
            syncLog()->error("Exception: {}", e.what());
        }
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Adds a task to the group being gathered (the reading thread only);
    // hands the group over when it is full. Throws what `commit` threw.
    void push(std::unique_ptr<Task> task) {
        gatheredBytes_ += task->bytes.size();
        if (task->file || task->pending) ++gatheredFiles_;
        gathered_.push_back(std::move(task));
        if (gathered_.size() >= GROUP_TASKS || gatheredBytes_ >= GROUP_BYTES || gatheredFiles_ >= GROUP_FILES) flush();
    }
    // Hands the gathered tasks over; waits while the queue is full. Throws
    // what `commit` threw.
    void flush() {
        if (gathered_.empty()) return;
        auto group = std::make_unique<Group>();
        group->tasks = std::move(gathered_);
        gathered_.clear();
        gatheredBytes_ = 0;
        gatheredFiles_ = 0;
        group->ready = std::all_of(group->tasks.begin(), group->tasks.end(),
                                   [](const std::unique_ptr<Task>& t) { return !t->toPlace() || t->file; });
        const bool ready = group->ready;
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return failure_ || stopped_ || groups_.size() < CAPACITY; });
        rethrow();
        if (stopped_) return;
        groups_.push_back(std::move(group));
        const bool front = groups_.size() == 1;
        lock.unlock();
        if (!ready)
            work_.notify_one();
        else if (front)
            committable_.notify_one();
    }
    // Hands the gathered tasks over, waits until every task is handled and
    // ends the threads. Throws what `commit` threw.
    void finish() {
        flush();
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
        committable_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        std::lock_guard lock(mutex_);
        rethrow();
    }

  private:
    struct Group {
        std::vector<std::unique_ptr<Task>> tasks;
        bool ready = false;  // nothing to write, or written
        bool taken = false;  // a writer works on it
    };

    void rethrow() {
        if (failure_) std::rethrow_exception(failure_);
    }

    void writeLoop() {
        std::unique_lock lock(mutex_);
        while (true) {
            Group* next = nullptr;
            work_.wait(lock, [&] {
                if (!stopped_)
                    for (const auto& g : groups_)
                        if (!g->ready && !g->taken) {
                            next = g.get();
                            break;
                        }
                return next != nullptr || closing_ || stopped_;
            });
            if (next == nullptr) return;
            next->taken = true;
            lock.unlock();
            for (const auto& task : next->tasks) prepare_(*task);
            lock.lock();
            next->ready = true;
            if (groups_.front().get() == next || stopped_) committable_.notify_one();
        }
    }

    void commitLoop() {
        std::unique_lock lock(mutex_);
        while (true) {
            committable_.wait(
                lock, [&] { return (!groups_.empty() && groups_.front()->ready) || (closing_ && groups_.empty()); });
            if (groups_.empty()) break;
            std::unique_ptr<Group> group = std::move(groups_.front());
            groups_.pop_front();
            lock.unlock();
            room_.notify_one();
            std::exception_ptr failure;
            for (const auto& task : group->tasks) {
                try {
                    commit_(*task);
                } catch (...) {
                    failure = std::current_exception();
                    break;
                }
            }
            group.reset();
            lock.lock();
            if (failure) {
                failure_ = failure;
                break;
            }
        }
        // Nothing more is placed: what waits is dropped (after the writers
        // let go of it).
        stopped_ = true;
        work_.notify_all();
        room_.notify_all();
        committable_.wait(lock, [&] {
            return std::none_of(groups_.begin(), groups_.end(), [](const auto& g) { return g->taken && !g->ready; });
        });
        groups_.clear();
    }

    std::function<void(Task&)> prepare_;
    std::function<void(Task&)> commit_;
    // The group being gathered (the reading thread's own).
    std::vector<std::unique_ptr<Task>> gathered_;
    std::size_t gatheredBytes_ = 0;
    std::size_t gatheredFiles_ = 0;
    std::mutex mutex_;
    std::condition_variable work_;         // a group to write, or the end
    std::condition_variable committable_;  // the first group is ready, a writer let go, or the end
    std::condition_variable room_;         // the queue has room, or the pipeline stopped
    std::deque<std::unique_ptr<Group>> groups_;
    bool closing_ = false;
    bool stopped_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

struct SyncStreamReader::Impl {
    // Files larger than this are written while they arrive, also with
    // placement threads.
    static constexpr std::size_t IN_MEMORY_MAX = 1 << 20;

    fs::SyncRoot root;
    Hooks hooks;
    // The folder of the last data part, kept open for the next one there.
    std::string lastFolderWire;
    std::shared_ptr<fs::SyncFolder> lastFolder;
    // Whether files without a name can be made here (cleared on the first
    // refusal).
    std::atomic<bool> unnamed = true;

    // The data part being received: into a file, or into memory.
    std::string fileName, filePath;
    Text expected;
    bool receivingPart = false;
    std::unique_ptr<ReceivedFile> receiving;
    std::string inMemory;
    Md5 md5;
    // With placement threads, a file larger than what is kept in memory is
    // written and hashed on a thread of its own.
    std::unique_ptr<BackgroundFile> background;
    std::shared_ptr<Blocks> blocks = std::make_shared<Blocks>();

    // The last data part, whole and matching its digest, waiting for its
    // status part: it is placed only when that says success, so a stream
    // that ends (or is cancelled) between the two leaves nothing placed
    // for an entry that stays open.
    std::unique_ptr<Task> held;
    int& result;
    // A placement failed on a placement thread (folded into the result when
    // the pipeline is finished).
    std::atomic<bool> placementFailed = false;
    std::unique_ptr<Pipeline> pipeline;

    Impl(fs::SyncRoot r, Hooks h, int& res)
        : root(std::move(r)), hooks(std::move(h)), unnamed(hooks.nameless), result(res) {
        if (hooks.placementThreads > 0)
            pipeline = std::make_unique<Pipeline>(
                hooks.placementThreads, [this](Task& t) { prepare(t); }, [this](Task& t) { commit(t); });
    }

    // Whether two server folder texts name one folder below the sync folder.
    bool sameFolder(const std::string& a, const std::string& b) const {
        if (a == b) return true;
        const auto x = root.parse(a), y = root.parse(b);
        return x && y && x->below() == y->below();
    }

    // The part's folder, made where it is missing, except a folder of the
    // sync folder the hooks keep from being made.
    fs::SyncFolder openToWrite(const fs::SyncPath& path) const {
        const auto& below = path.below();
        if (hooks.notToMake && !below.empty() && hooks.notToMake(below.front())) {
            const fs::SyncFolder top = root.open(*root.parse(root.syncFolderName()), false);
            const auto st = top.stat(below.front());
            if (!st || !S_ISDIR(st->st_mode))
                throw PartFailure("the folder " + (top.where() / below.front()).string() +
                                  " is not there and is not made by a download");
        }
        return root.open(path, true);
    }

    void dropHeld(const char* why) {
        if (!held) return;
        syncLog()->error("{} {} in {}: not placed", why, held->fileName, held->filePath);
        held.reset();
        result = RESULT_FAILED;
    }

    void dropReceiving() {
        receivingPart = false;
        background.reset();
        receiving.reset();
        inMemory.clear();
    }

    void failed(const std::exception& e) {
        syncLog()->error("Error in parsing the file so skipping the file and movingon {}", e.what());
        dropReceiving();
        result = RESULT_FAILED;
    }

    void refused(const std::string& why) {
        syncLog()->error("Refusing the part {} in {}: {}", fileName, filePath, why);
        result = RESULT_FAILED;
        if (hooks.onRefused) hooks.onRefused(fileName, filePath, why);
    }

    // Writes a file kept in memory, or waits for the thread of one written
    // beside the stream and checks its digest (any thread).
    void prepare(Task& t) {
        if (!t.toPlace() || t.file) return;
        if (t.pending) return check(t);
        try {
            auto file = std::make_unique<ReceivedFile>(t.folder, unnamed);
            file->write(t.bytes);
            file->finishWriting();
            t.file = std::move(file);
        } catch (const std::exception& e) {
            passFaults(e);
            t.writeFailure = e.what();
        }
        std::string().swap(t.bytes);
    }

    void check(Task& t) {
        try {
            std::string computed;
            std::unique_ptr<ReceivedFile> file = t.pending->finish(computed);
            if (!t.expected || t.expected->empty() || computed != *t.expected) {
                syncLog()->error("Md5 mis match {}", computed);
                t.mismatch = true;
            } else {
                t.md5 = std::move(computed);
                t.file = std::move(file);
            }
        } catch (const std::exception& e) {
            passFaults(e);
            t.writeFailure = e.what();
        }
        t.pending.reset();
    }

    // Places the task's file and reports its status part (in stream order).
    void commit(Task& t) {
        bool success = false;
        if (t.mine && t.status != 0) {
            syncLog()->error("The server failed {} in {} with status {}", t.fileName, t.filePath, t.status);
        } else if (t.mine && !t.file) {
            if (!t.mismatch)
                syncLog()->error("Error in parsing the file so skipping the file and movingon {}", t.writeFailure);
            placementFailed = true;
        } else if (t.mine) {
            success = place(t);
        }
        t.file.reset();
        if (hooks.onStatus) hooks.onStatus(success, t.fileName, t.filePath, t.status);
    }

    // Puts the file in place; false when it could not be placed.
    bool place(Task& t) {
        try {
            const Received received{t.file->folder(), t.fileName, t.filePath, t.md5, *t.file};
            if (hooks.place) {
                hooks.place(received);
            } else if (!received.placeNew()) {
                received.placeOver();
            }
            return true;
        } catch (const std::exception& e) {
            passFaults(e);
            syncLog()->error("Error in parsing the file so skipping the file and movingon {}", e.what());
            placementFailed = true;
            return false;
        }
    }

    void handle(std::unique_ptr<Task> task) {
        if (pipeline) return pipeline->push(std::move(task));
        commit(*task);
    }

    // Waits for the placement threads; their failures join the result.
    void finishPipeline() {
        std::unique_ptr<Pipeline> p = std::move(pipeline);
        if (p) p->finish();
        if (placementFailed) result = RESULT_FAILED;
    }

    // Hashes and writes bytes of the part being received.
    void receive(std::string_view bytes) {
        if (background) return background->append(bytes);
        if (receiving) {
            // Without placement threads: on the reading thread as it arrives.
            md5.update(bytes);
            return receiving->write(bytes);
        }
        if (inMemory.size() + bytes.size() <= IN_MEMORY_MAX) {
            md5.update(bytes);
            inMemory.append(bytes);
            return;
        }
        // Larger than what is kept in memory: the rest goes to a thread of
        // its own, the bytes so far (hashed already) written first.
        auto file = std::make_unique<ReceivedFile>(lastFolder, unnamed);
        syncLog()->info("Restore File path:{}", file->where());
        std::string head = std::move(inMemory);
        inMemory.clear();
        background = std::make_unique<BackgroundFile>(std::move(file), std::move(md5), std::move(head), blocks);
        background->append(bytes);
    }
};

SyncStreamReader::SyncStreamReader(fs::SyncRoot root, Hooks hooks)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(hooks), result_)) {}

SyncStreamReader::~SyncStreamReader() {
    try {
        impl_->finishPipeline();
    } catch (const std::exception& e) {
        syncLog()->error("Exception: {}", e.what());
    }
}

void SyncStreamReader::partBegin(const PartHeaders& headers) {
    Impl& s = *impl_;
    s.dropReceiving();
    const std::string* name = findHeader(headers, "fileName");
    const std::string* folder = findHeader(headers, "filePath");
    const std::string* kind = findHeader(headers, "isAChunkFile");
    s.fileName = name ? *name : std::string();
    s.filePath = folder ? *folder : std::string();
    const bool dataPart = kind == nullptr || kind->empty() || isTrue(kind);
    if (!dataPart) {
        int status = 0;
        if (const std::string* text = findHeader(headers, "downloadStatus"); text != nullptr && !text->empty()) {
            auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), status);
            if (ec != std::errc() || ptr != text->data() + text->size()) status = 0;
        }
        // A success needs this very entry's data, whole, right before it:
        // the same name and the same folder, compared by components ("\\"
        // and "/" both separate; case counts).
        const bool mine = s.held && s.held->fileName == s.fileName && s.sameFolder(s.held->filePath, s.filePath);
        if (!mine) s.dropHeld("No status part came for");
        std::unique_ptr<Task> task = mine ? std::move(s.held) : std::make_unique<Task>();
        task->fileName = s.fileName;
        task->filePath = s.filePath;
        task->mine = mine;
        task->status = status;
        if (!task->toPlace()) {
            task->pending.reset();
            task->file.reset();
            std::string().swap(task->bytes);
        }
        syncLog()->debug("next part insidde chunk false>>>>>>>>> true");
        s.handle(std::move(task));
        return;
    }
    s.dropHeld("No status part came for");
    if (name == nullptr || folder == nullptr) return s.refused("the part lacks its fileName or filePath header");
    std::string why;
    std::optional<fs::SyncPath> path = s.root.parse(*folder, &why);
    if (!path) return s.refused(why);
    if (!fs::SyncPath::isValidComponent(*name)) return s.refused("the file name is not a name inside a folder");
    if (s.hooks.admit && !s.hooks.admit(*name, *folder)) return s.refused("the entry was not requested");
    try {
        const std::string* digest = findHeader(headers, "md5Checksum");
        s.expected = digest ? Text(*digest) : Text();
        const std::string wire = path->wire();
        if (!s.lastFolder || s.lastFolderWire != wire) {
            s.lastFolder.reset();
            s.lastFolder = std::make_shared<fs::SyncFolder>(s.openToWrite(*path));
            s.lastFolderWire = wire;
        }
        syncLog()->debug("path >>>>>>>>>>>>>>>> {}", path->under(s.root.devPath()).string());
        // Without placement threads the file is written as it arrives.
        if (!s.pipeline) {
            s.receiving = std::make_unique<ReceivedFile>(s.lastFolder, s.unnamed);
            syncLog()->info("Restore File path:{}", s.receiving->where());
        }
        s.receivingPart = true;
        syncLog()->debug("before read data >>>>");
        s.md5 = Md5();
    } catch (const std::exception& e) {
        passFaults(e);
        s.failed(e);
    }
}

void SyncStreamReader::partData(std::string_view bytes) {
    Impl& s = *impl_;
    if (!s.receivingPart) return;  // a refused or failed part: drained and dropped
    try {
        s.receive(bytes);
    } catch (const std::exception& e) {
        passFaults(e);
        s.failed(e);
    }
}

void SyncStreamReader::partEnd() {
    Impl& s = *impl_;
    if (!s.receivingPart) return;
    syncLog()->debug("after read data >>>>");
    try {
        if (s.background) {
            // Checked once its thread is done (before it is placed).
            syncLog()->info("Md5 from server>>>>{}", orNull(s.expected));
            s.background->close();
            auto task = std::make_unique<Task>();
            task->fileName = s.fileName;
            task->filePath = s.filePath;
            task->folder = s.lastFolder;
            task->pending = std::move(s.background);
            task->expected = s.expected;
            s.held = std::move(task);
            s.receivingPart = false;
            syncLog()->debug("next part>>>>>>>>> true");
            return;
        }
        if (s.receiving) s.receiving->finishWriting();
        std::string computed = s.md5.hexDigest();
        syncLog()->info("Md5 from server>>>>{}", orNull(s.expected));
        if (!s.expected || s.expected->empty() || computed != *s.expected) {
            syncLog()->error("Md5 mis match {}", computed);
            s.dropReceiving();
            result_ = RESULT_FAILED;
            syncLog()->debug("next part>>>>>>>>> true");
            return;
        }
        auto task = std::make_unique<Task>();
        task->fileName = s.fileName;
        task->filePath = s.filePath;
        task->md5 = std::move(computed);
        task->folder = s.lastFolder;
        task->file = std::move(s.receiving);
        task->bytes = std::move(s.inMemory);
        s.inMemory.clear();
        s.held = std::move(task);
        s.receivingPart = false;
    } catch (const std::exception& e) {
        passFaults(e);
        s.failed(e);
    }
    syncLog()->debug("next part>>>>>>>>> true");
}

void SyncStreamReader::consumed() {
    if (impl_->pipeline) impl_->pipeline->flush();
}

void SyncStreamReader::streamEnd() {
    impl_->dropHeld("The stream ended before the status part of");
    impl_->finishPipeline();
}

void SyncStreamReader::abandon() {
    result_ = RESULT_FAILED;
    impl_->dropReceiving();
    impl_->held.reset();
    impl_->finishPipeline();
}

}  // namespace quillon::stream
