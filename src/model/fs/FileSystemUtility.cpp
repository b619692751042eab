#include "model/fs/FileSystemUtility.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

#include "model/Ascii.h"
#include "model/GeneralHelperConstant.h"
#include "model/OrderedWorkPool.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/fs/FileDigest.h"
#include "model/fs/FileNameRules.h"
#include "model/fs/SyncPath.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

constinit const logging::FileLogger fileSystemUtilityLog{"FileSystemUtility"};

constexpr std::string_view kOldChunkFolder = GeneralHelperConstant::CORVANA_OLD_CHUNK_FOLDERNAME;
constexpr std::string_view kSyncFolder = GeneralHelperConstant::FOLDER_CORVANA;
constexpr std::int32_t kNoLimit = -1;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Running out of handles or memory is a failure of the whole crawl: skipping
// the folder instead would make its files look deleted.
bool isResourceError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

using fs::printable;

// "extensionName" and "filterType", read once per crawl.
struct ParsedFilter {
    bool active = false;
    bool inclusion = true;
    std::vector<std::string> items;

    explicit ParsedFilter(const CrawlFilter& filter) {
        auto names = filter.find("extensionName");
        // A policy whose filter has no list is stored without one and read
        // back as the text "null": it filters nothing. Taken as a list, it
        // would keep every file of the folder from ever being sent.
        if (names == filter.end()) return;
        auto type = filter.find("filterType");
        inclusion = type == filter.end() || type->second.empty() || type->second == "inclusion";
        std::string_view list = names->second;
        while (true) {
            std::size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            // Blanks and control characters around an item do not count.
            while (!item.empty() && static_cast<unsigned char>(item.front()) <= ' ') item.remove_prefix(1);
            while (!item.empty() && static_cast<unsigned char>(item.back()) <= ' ') item.remove_suffix(1);
            // An empty item ("txt,,pdf") names no extension: it would otherwise
            // match every name without one, folders included, and an
            // exclusion filter would silently drop whole sub-trees.
            if (!item.empty()) items.emplace_back(item);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        // A list that names no extension (empty, blanks and commas only, or
        // the stored "null") filters nothing.
        if (items.size() == 1 && items.front() == "null") items.clear();
        active = !items.empty();
    }

    bool accepts(std::string_view file) const {
        if (!active) return true;
        std::string_view ext = fs::extensionOf(file);
        if (inclusion) {
            for (const auto& item : items)
                if (item == "ALL" || item == ext) return true;
            return false;
        }
        for (const auto& item : items)
            if (item == ext) return false;
        return true;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// ExtIOFilter

ExtIOFilter::ExtIOFilter(std::span<const std::string_view> extensions_) {
    for (auto e : extensions_) extensions.emplace(e);
}

bool ExtIOFilter::accept(std::string_view file) const {
    return extensions.contains(ascii::lower(fs::extensionOf(file)));
}

bool ExtIOFilter::accept(std::string_view, std::string_view) const {
    return true;
}

// ---------------------------------------------------------------------------
// The walk. One stat (fstatat without following links) per listed entry; each
// folder is opened relative to its parent without following links, so a link
// swapped in after the listing is refused rather than followed. Names of one
// folder live in one buffer per depth, reused from folder to folder.

class FileSystemUtility::Walk {
  public:
    enum class Mode { Crawl, Media };

    Walk(FileSystemUtility& owner, Mode mode) : owner_(owner), mode_(mode) {}

    // Crawl settings.
    std::size_t cut = 0;  // characters of an absolute path that precede the relative folder
    std::string separator = "/";
    const PreviousLookup* previous = nullptr;  // empty function: nothing is unchanged
    const Text* miniCloudId = nullptr;
    const ParsedFilter* filter = nullptr;
    std::int32_t maxSizeMB = kNoLimit;
    // Names left out at the top level of the excluding crawl; one holding a
    // "/" is a folder further down (its path below the crawled folder).
    const std::vector<std::string>* excluded = nullptr;
    // Media settings.
    const PreviousMediaCrawl* previousMedia = nullptr;
    const ExtIOFilter* mediaFilter = nullptr;
    const Text* mediaType = nullptr;

    std::vector<FileTO> files;
    std::vector<MediaTO> media;
    // With a sink, `files` holds at most one batch and is handed over full.
    const CrawlSink* sink = nullptr;
    std::size_t batchSize = 0;

    // Hands what is left to the sink.
    void flushFiles() {
        if (sink != nullptr && !files.empty()) {
            (*sink)(files);
            files.clear();
        }
    }

    // Opens the top folder; false when it cannot be listed.
    bool start(const std::filesystem::path& folder) {
        path_ = absoluteText(folder);
        rootLength_ = path_.size();
        excludedBelow_ = excluded != nullptr && std::any_of(excluded->begin(), excluded->end(), [](const auto& name) {
                             return name.find('/') != std::string::npos;
                         });
        int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (isResourceError(error)) fail(error, "cannot open " + path_);
            fileSystemUtilityLog()->warn("Cannot list the folder {}: {}", printable(path_), std::strerror(error));
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int error = errno;
            ::close(fd);
            fail(error, "cannot stat " + path_);
        }
        ancestors_.emplace_back(st.st_dev, st.st_ino);
        return walkFolder(fd, 0);
    }

  private:
    struct Entry {
        std::uint32_t nameOffset;
        std::uint32_t nameLength;
        std::int64_t mtimeMs;
        std::int64_t size;
        dev_t dev;
        ino_t ino;
        bool isFolder;
    };
    struct Level {
        std::string names;  // every name followed by a NUL
        std::vector<Entry> entries;
    };

    static std::string absoluteText(const std::filesystem::path& folder) {
        std::string text = folder.is_absolute() ? folder.string() : std::filesystem::absolute(folder).string();
        std::string out;
        out.reserve(text.size());
        for (char c : text)
            if (c != '/' || out.empty() || out.back() != '/') out += c;
        while (out.size() > 1 && out.back() == '/') out.pop_back();
        return out;
    }

    // Lists one folder into the level: artefacts removed and skipped names
    // left out (crawl), then one stat per remaining entry; links and special
    // files are left out. Sorted oldest first, equal times by name (crawl), or
    // by name (media). False when its entries may not be looked at (a folder
    // readable but not searchable).
    bool list(DIR* dir, int dirFd, Level& level) {
        level.names.clear();
        level.entries.clear();
        for (;;) {
            errno = 0;
            dirent* d = ::readdir(dir);
            if (!d) {
                if (errno != 0) fail(errno, "cannot read the folder " + path_);
                break;
            }
            std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            if (mode_ == Mode::Crawl) {
                if (fs::removeIfArtefact(dirFd, path_, name)) continue;
                if (name == kOldChunkFolder) continue;
                if (name[0] == '.') continue;  // hidden
            }
            if (fs::leftOutForItsName(path_, name)) continue;
            if (mode_ == Mode::Crawl && !fs::SyncPath::isValidComponent(name)) {
                // Every device reads a backslash in a sync path as a separator,
                // and the upload and download refuse such a name: it is never
                // announced, so no other device is handed it.
                fileSystemUtilityLog()->warn("Skipping {}/{}: a synced name cannot hold \"\\\"", printable(path_),
                                             printable(name));
                continue;
            }
            struct stat st {};
            if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int error = errno;
                if (error == ENOENT) continue;  // gone since the listing
                if (error == EACCES) {
                    level.names.clear();
                    level.entries.clear();
                    return false;
                }
                fail(error, "cannot stat " + path_ + "/" + std::string(name));
            }
            if (S_ISLNK(st.st_mode)) {
                fileSystemUtilityLog()->info("Skipping the symbolic link {}/{}", printable(path_), printable(name));
                continue;
            }
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
                fileSystemUtilityLog()->info("Skipping the special file {}/{}", printable(path_), printable(name));
                continue;
            }
            Entry e{};
            e.nameOffset = static_cast<std::uint32_t>(level.names.size());
            e.nameLength = static_cast<std::uint32_t>(name.size());
            e.mtimeMs = fs::toMillis(st.st_mtim);
            e.size = static_cast<std::int64_t>(st.st_size);
            e.dev = st.st_dev;
            e.ino = st.st_ino;
            e.isFolder = S_ISDIR(st.st_mode);
            level.names.append(name);
            level.names.push_back('\0');
            level.entries.push_back(e);
        }
        const char* base = level.names.data();
        auto nameOf = [base](const Entry& e) { return std::string_view(base + e.nameOffset, e.nameLength); };
        if (mode_ == Mode::Crawl) {
            std::sort(level.entries.begin(), level.entries.end(), [&](const Entry& a, const Entry& b) {
                if (a.mtimeMs != b.mtimeMs) return a.mtimeMs < b.mtimeMs;
                return nameOf(a) < nameOf(b);
            });
        } else {
            std::sort(level.entries.begin(), level.entries.end(),
                      [&](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });
        }
        return true;
    }

    // A folder below the top whose entries cannot be read: nothing of it is
    // recorded, and the caller learns that this says nothing of its content.
    void unlisted(int error) {
        fileSystemUtilityLog()->warn("Cannot list the folder {}: {}", printable(path_), std::strerror(error));
        owner_.unlistedFolders.push_back(path_);
    }

    // The relative folder of the entries of the folder at `path_`: "Corvana"
    // and what follows the sync folder, in the platform's separators.
    std::string relativeFolder() const {
        std::string out(kSyncFolder);
        if (cut >= path_.size()) return out;
        std::string_view tail = std::string_view(path_).substr(cut);
        if (separator == "/") {
            out.append(tail);
        } else {
            for (char c : tail) {
                if (c == '/')
                    out += separator;
                else
                    out += c;
            }
        }
        return out;
    }

    bool isAncestor(const Entry& e) const {
        return std::find(ancestors_.begin(), ancestors_.end(), std::make_pair(e.dev, e.ino)) != ancestors_.end();
    }

    // Opens the sub-folder `name` of the folder and walks it.
    void descend(int dirFd, const char* name, const Entry& e, std::size_t depth) {
        if (isAncestor(e)) {
            fileSystemUtilityLog()->warn("Skipping {}: it leads back to a folder above it", printable(path_));
            return;
        }
        int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (isResourceError(error)) fail(error, "cannot open " + path_);
            unlisted(error);
            return;
        }
        ancestors_.emplace_back(e.dev, e.ino);
        walkFolder(fd, depth + 1);
        ancestors_.pop_back();
    }

    // Hashes the file `name`; false when it is to be left out (gone or no
    // longer a regular file). `md5` stays absent when it cannot be read.
    bool hash(int dirFd, const char* name, Text& md5, std::int64_t& mtimeMs) {
        if (owner_.beforeHash) owner_.beforeHash(path_);
        return settleDigest(fs::digestFileAt(dirFd, name, buffer_), path_, md5, mtimeMs);
    }

    // What a digest means for the record of the file at `path`: false when
    // it is to be left out; a lack of handles or memory fails the crawl.
    static bool settleDigest(fs::FileDigest digest, const std::string& path, Text& md5, std::int64_t& mtimeMs) {
        switch (digest.outcome) {
            case fs::FileDigest::Outcome::Hashed:
                md5 = std::move(digest.md5);
                mtimeMs = digest.mtimeMs;
                return true;
            case fs::FileDigest::Outcome::Gone:
                fileSystemUtilityLog()->info("Skipping {}: it disappeared during the crawl", printable(path));
                return false;
            case fs::FileDigest::Outcome::NotRegular:
                fileSystemUtilityLog()->info("Skipping {}: it is no longer a regular file", printable(path));
                return false;
            case fs::FileDigest::Outcome::Unreadable:
                break;
        }
        if (isResourceError(digest.error)) fail(digest.error, "cannot open " + path);
        fileSystemUtilityLog()->warn("Cannot read {}: {}", printable(path), std::strerror(digest.error));
        md5.reset();
        return true;
    }

    // Hashing on the pool. Records leave in the walk's order: a record waits
    // in `waiting_` until every record before it has left and, for a file,
    // its digest is back. Files go to the pool in groups (up to kGroupFiles
    // files, or until the group weighs kGroupBytes): one job, one wake-up of a
    // pool thread and one hand-over per group instead of per file, which for
    // files of a few KiB cost more than reading and hashing them. The open
    // group is sent when it is full, or when the oldest waiting record needs
    // a digest of it.
    struct Waiting {
        FileTO record;
        std::string path;     // for the log
        bool digest = false;  // its digest is the next one of the groups sent
    };
    static constexpr std::size_t kMaxWaiting = 4096;
    static constexpr std::size_t kGroupFiles = 16;
    static constexpr std::uint64_t kGroupBytes = 1 << 20;
    using Digests = std::vector<fs::FileDigest>;
    struct GroupFile {
        std::shared_ptr<const int> folder;
        std::string name;
    };

    bool pooled() const { return owner_.hashThreads != 1; }

    // Hands the record on, behind those still waiting.
    void emit(FileTO&& record) {
        if (!waiting_.empty()) {
            waiting_.push_back(Waiting{std::move(record), {}, false});
            if (waiting_.size() >= kMaxWaiting) settleOne();
            return;
        }
        files.push_back(std::move(record));
        if (sink != nullptr && files.size() >= batchSize) flushFiles();
    }

    // Queues the file `name` of the open folder for its digest; its record
    // follows when the digest is back.
    void submitDigest(int dirFd, std::shared_ptr<const int>& folder, const char* name, std::uint64_t size,
                      FileTO&& record) {
        if (owner_.beforeHash) owner_.beforeHash(path_);
        if (!pool_) pool_ = std::make_unique<OrderedWorkPool<Digests>>(WorkPoolLimits{owner_.hashThreads, 0, 0});
        while (waiting_.size() >= kMaxWaiting) settleOne();
        if (!folder) {
            // The folder stays open for the jobs after the walk moved on.
            int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) fail(errno, "cannot open " + path_);
            folder = std::shared_ptr<const int>(new int(copy), [](const int* fd) {
                ::close(*fd);
                delete fd;
            });
        }
        open_.push_back(GroupFile{folder, std::string(name)});
        openBytes_ += size;
        waiting_.push_back(Waiting{std::move(record), path_, true});
        if (open_.size() >= kGroupFiles || openBytes_ >= kGroupBytes) sendGroup();
    }

    // Sends the open group to the pool, once there is room for it.
    void sendGroup() {
        if (open_.empty()) return;
        while (!pool_->hasRoom()) takeGroup();
        std::vector<GroupFile> group = std::move(open_);
        open_ = {};
        pool_->submit([group = std::move(group)](std::stop_token stop) {
            thread_local std::vector<unsigned char> buffer;
            Digests out;
            out.reserve(group.size());
            for (const GroupFile& f : group) out.push_back(fs::digestFileAt(*f.folder, f.name.c_str(), buffer, stop));
            return out;
        });
        openBytes_ = 0;
        ++sentGroups_;
    }

    // Takes the oldest group's digests from the pool (after those taken
    // before are used up).
    void takeGroup() {
        Digests next = pool_->takeNext();
        --sentGroups_;
        for (auto& d : next) taken_.push_back(std::move(d));
    }

    // The digest of the oldest waiting record that needs one.
    fs::FileDigest nextDigest() {
        if (taken_.empty()) {
            if (sentGroups_ == 0) sendGroup();
            takeGroup();
        }
        fs::FileDigest d = std::move(taken_.front());
        taken_.pop_front();
        return d;
    }

    // The oldest waiting record leaves (waiting for its digest).
    void settleOne() {
        Waiting w = std::move(waiting_.front());
        waiting_.pop_front();
        if (w.digest) {
            fs::FileDigest digest = nextDigest();
            if (!settleDigest(std::move(digest), w.path, w.record.md5checksum, w.record.lastModifiedTimestamp)) return;
        }
        files.push_back(std::move(w.record));
        if (sink != nullptr && files.size() >= batchSize) flushFiles();
    }

  public:
    // Every waiting record leaves.
    void settleAll() {
        while (!waiting_.empty()) settleOne();
    }

  private:
    // Walks the open folder `fd` (taken over) whose path is `path_`.
    bool walkFolder(int fd, std::size_t depth) {
        DirPtr dir(::fdopendir(fd));
        if (!dir) {
            int error = errno;
            ::close(fd);
            fail(error, "cannot read the folder " + path_);
        }
        int dirFd = ::dirfd(dir.get());
        if (levels_.size() <= depth) levels_.emplace_back();
        Level& level = levels_[depth];
        if (!list(dir.get(), dirFd, level)) {
            if (depth == 0) {
                fileSystemUtilityLog()->warn("Cannot list the folder {}: {}", printable(path_), std::strerror(EACCES));
                return false;
            }
            unlisted(EACCES);
            return true;
        }
        fileSystemUtilityLog()->debug("{} entries in {}", level.entries.size(), printable(path_));
        if (mode_ == Mode::Crawl)
            crawlEntries(dirFd, level, depth);
        else
            mediaEntries(dirFd, level, depth);
        return true;
    }

    void crawlEntries(int dirFd, const Level& level, std::size_t depth) {
        const bool topExcluding = excluded != nullptr && depth == 0;
        const bool unchangedRule = previous != nullptr && static_cast<bool>(*previous);
        const std::string relative = relativeFolder();
        const std::size_t folderLength = path_.size();
        std::shared_ptr<const int> folder;  // a copy of dirFd for the pool's jobs, made on first use
        for (const Entry& e : level.entries) {
            const char* cname = level.names.data() + e.nameOffset;
            std::string_view name(cname, e.nameLength);
            if (topExcluding) {
                if (!e.isFolder && !filter->accepts(name)) {
                    fileSystemUtilityLog()->info("skiping as ext not included >>>>>>>>> {}", printable(name));
                    continue;
                }
                if (std::find(excluded->begin(), excluded->end(), name) != excluded->end()) {
                    fileSystemUtilityLog()->info(">>>>> File skiped as in prev list {}", printable(name));
                    continue;
                }
            } else if (!filter->accepts(name)) {
                continue;
            }
            // A folder's own size says nothing about its content.
            if (exceedsMaxSize(e.isFolder ? 0 : e.size, maxSizeMB)) {
                fileSystemUtilityLog()->info(">>>>> File skiped as Max size exceeded {}", printable(name));
                continue;
            }
            path_.push_back('/');
            path_.append(name);
            if (excludedBelow_ && e.isFolder && depth > 0 &&
                std::find(excluded->begin(), excluded->end(), std::string_view(path_).substr(rootLength_ + 1)) !=
                    excluded->end()) {
                fileSystemUtilityLog()->info(">>>>> Folder skiped as in prev list {}", printable(path_));
                path_.resize(folderLength);
                continue;
            }
            bool keep = true;
            if (!e.isFolder && unchangedRule) {
                auto before = (*previous)(path_);
                if (before && before->lastModifiedTimestamp == e.mtimeMs && before->isExists) keep = false;
            }
            if (keep) {
                FileTO record;
                record.fileName = std::string(name);
                record.isFolder = e.isFolder;
                record.lastModifiedTimestamp = e.mtimeMs;
                record.metaData = "null";
                record.isExists = true;
                record.miniCloudId = *miniCloudId;
                record.abstractFilePath = relative;
                if (e.isFolder) {
                    record.md5checksum = "null";
                    emit(std::move(record));
                    if (topExcluding) fileSystemUtilityLog()->info(">>>>>>>> recursive crawl : {}", printable(path_));
                    descend(dirFd, cname, e, depth);
                } else if (pooled()) {
                    submitDigest(dirFd, folder, cname, static_cast<std::uint64_t>(e.size), std::move(record));
                } else if (hash(dirFd, cname, record.md5checksum, record.lastModifiedTimestamp)) {
                    emit(std::move(record));
                }
            }
            path_.resize(folderLength);
        }
    }

    void mediaEntries(int dirFd, const Level& level, std::size_t depth) {
        const std::size_t folderLength = path_.size();
        for (const Entry& e : level.entries) {
            const char* cname = level.names.data() + e.nameOffset;
            std::string_view name(cname, e.nameLength);
            if (!e.isFolder && !mediaFilter->accept(name)) continue;
            path_.push_back('/');
            path_.append(name);
            if (e.isFolder) {
                descend(dirFd, cname, e, depth);
            } else {
                mediaFile(dirFd, cname, name, e, folderLength);
            }
            path_.resize(folderLength);
        }
    }

    void mediaFile(int dirFd, const char* cname, std::string_view name, const Entry& e, std::size_t folderLength) {
        fileSystemUtilityLog()->debug("Current processing file for media: {}", printable(path_));
        if (fs::artefactKind(name) == fs::ArtefactKind::TemporaryFile) {
            fs::removeIfArtefact(dirFd, path_.substr(0, folderLength), name);
            return;
        }
        if (name == kOldChunkFolder || name[0] == '.') return;
        if (previousMedia != nullptr && !previousMedia->empty()) {
            auto it = previousMedia->find(path_);
            if (it != previousMedia->end() && it->second == e.mtimeMs) {
                fileSystemUtilityLog()->debug("Skipping file {}", printable(path_));
                return;
            }
        }
        MediaTO record;
        record.fileName = std::string(name);
        record.isFolder = false;
        record.lastModifiedTimestamp = e.mtimeMs;
        if (!hash(dirFd, cname, record.md5checksum, record.lastModifiedTimestamp)) return;
        record.metaData = "null";
        record.isExists = true;
        record.abstractFilePath = path_.substr(0, folderLength);
        record.clientData = path_;
        record.baseFolder = false;
        record.extension = std::string(fs::extensionOf(name));
        record.mediaType = *mediaType;
        media.push_back(std::move(record));
    }

    FileSystemUtility& owner_;
    Mode mode_;
    std::string path_;                                // absolute path of the entry at hand
    std::size_t rootLength_ = 0;                      // of the crawled folder's path in path_
    bool excludedBelow_ = false;                      // `excluded` names a folder below the top level
    std::deque<Level> levels_;                        // one per depth, reused
    std::vector<std::pair<dev_t, ino_t>> ancestors_;  // folders being walked
    std::vector<unsigned char> buffer_;               // read buffer of the digests
    std::deque<Waiting> waiting_;                     // records behind a digest not yet back
    std::vector<GroupFile> open_;                     // the group not sent yet
    std::uint64_t openBytes_ = 0;                     // its files' sizes at the listing
    std::size_t sentGroups_ = 0;                      // groups sent and not taken
    std::deque<fs::FileDigest> taken_;                // digests taken and not used yet, in order
    // Declared last: destroyed (its threads stopped and joined) first.
    std::unique_ptr<OrderedWorkPool<Digests>> pool_;
};

// ---------------------------------------------------------------------------
// FileSystemUtility

FileSystemUtility::FileSystemUtility() : lengthOfCorvana(static_cast<std::int32_t>(kSyncFolder.size())) {}

std::optional<std::vector<FileTO>> FileSystemUtility::crawlFolderEfficient(
    const std::filesystem::path& folder, const std::string& basePath, const PreviousCrawl& previous,
    const Text& miniCloudId, const CrawlFilter& filter, std::int32_t maxSizeMB) {
    return crawl(folder, basePath, previous, miniCloudId, nullptr, filter, maxSizeMB);
}

std::optional<std::vector<FileTO>> FileSystemUtility::crawlFolderEfficientExcludingMiniClouds(
    const std::filesystem::path& folder, const std::string& basePath, const PreviousCrawl& previous,
    const Text& miniCloudId, const std::vector<std::string>& excluded, const CrawlFilter& filter,
    std::int32_t maxSizeMB) {
    fileSystemUtilityLog()->info("filePath :::::::: {}", printable(folder.string()));
    return crawl(folder, basePath, previous, miniCloudId, &excluded, filter, maxSizeMB);
}

std::optional<std::vector<FileTO>> FileSystemUtility::crawl(const std::filesystem::path& folder,
                                                            const std::string& basePath, const PreviousCrawl& previous,
                                                            const Text& miniCloudId,
                                                            const std::vector<std::string>* excluded,
                                                            const CrawlFilter& filter, std::int32_t maxSizeMB) {
    PreviousLookup lookup;
    if (!previous.empty()) {
        lookup = [&previous](std::string_view path) -> std::optional<PreviousEntry> {
            auto it = previous.find(std::string(path));
            if (it == previous.end()) return std::nullopt;
            return PreviousEntry{it->second.lastModifiedTimestamp, it->second.isExists};
        };
    }
    std::vector<FileTO> files;
    if (!walkInto(folder, basePath, lookup, miniCloudId, excluded, filter, maxSizeMB, nullptr, 0, files))
        return std::nullopt;
    return files;
}

bool FileSystemUtility::crawlFolderInto(const std::filesystem::path& folder, const std::string& basePath,
                                        const PreviousLookup& previous, const Text& miniCloudId,
                                        const std::vector<std::string>* excluded, const CrawlFilter& filter,
                                        std::int32_t maxSizeMB, const CrawlSink& sink, std::size_t batchSize) {
    if (excluded != nullptr) fileSystemUtilityLog()->info("filePath :::::::: {}", printable(folder.string()));
    std::vector<FileTO> unused;
    return walkInto(folder, basePath, previous, miniCloudId, excluded, filter, maxSizeMB, &sink,
                    std::max<std::size_t>(batchSize, 1), unused);
}

bool FileSystemUtility::walkInto(const std::filesystem::path& folder, const std::string& basePath,
                                 const PreviousLookup& previous, const Text& miniCloudId,
                                 const std::vector<std::string>* excluded, const CrawlFilter& filter,
                                 std::int32_t maxSizeMB, const CrawlSink* sink, std::size_t batchSize,
                                 std::vector<FileTO>& collected) {
    // A trailing separator on the base path ("/home/u/") would shift the cut
    // into the first folder name.
    std::size_t baseLength = basePath.size();
    while (baseLength > 0 && (basePath[baseLength - 1] == '/' || basePath[baseLength - 1] == '\\')) --baseLength;
    ParsedFilter parsed(filter);
    unlistedFolders.clear();
    Walk walk(*this, Walk::Mode::Crawl);
    walk.cut = baseLength + static_cast<std::size_t>(lengthOfCorvana) + 1;
    walk.separator = platform::current().fileSeparator();
    walk.previous = &previous;
    walk.miniCloudId = &miniCloudId;
    walk.filter = &parsed;
    walk.maxSizeMB = maxSizeMB;
    walk.excluded = excluded;
    walk.sink = sink;
    walk.batchSize = batchSize;
    if (sink != nullptr) walk.files.reserve(batchSize);
    if (!walk.start(folder)) return false;
    walk.settleAll();
    walk.flushFiles();
    if (sink == nullptr) collected = std::move(walk.files);
    return true;
}

std::vector<MediaTO> FileSystemUtility::crawlFolderEfficientStoringFullPathsForMedia(
    const std::filesystem::path& folder, const PreviousMediaCrawl& previous,
    std::span<const std::string_view> extensions, const Text& mediaType) {
    std::string list;
    for (auto e : extensions) {
        if (!list.empty()) list += ",";
        list += e;
    }
    fileSystemUtilityLog()->info("Extensions: {}", list);
    fileSystemUtilityLog()->info("Complete Parent Path: {}", printable(folder.string()));
    ExtIOFilter mediaFilter(extensions);
    Walk walk(*this, Walk::Mode::Media);
    walk.previousMedia = &previous;
    walk.mediaFilter = &mediaFilter;
    walk.mediaType = &mediaType;
    walk.start(folder);
    return std::move(walk.media);
}

bool FileSystemUtility::checkExtensions(const CrawlFilter& filter, std::string_view file) {
    return ParsedFilter(filter).accepts(file);
}

bool FileSystemUtility::checkFileSize(const std::filesystem::path& file, std::int32_t maxSizeMB) {
    struct stat st {};
    std::int64_t length = 0;
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) length = static_cast<std::int64_t>(st.st_size);
    return exceedsMaxSize(length, maxSizeMB);
}

bool FileSystemUtility::exceedsMaxSize(std::int64_t length, std::int32_t maxSizeMB) {
    if (maxSizeMB == 0) return true;
    if (maxSizeMB == kNoLimit) return false;
    return static_cast<float>(maxSizeMB) < static_cast<float>(length) / 1048576.0F;
}

}  // namespace quillon
