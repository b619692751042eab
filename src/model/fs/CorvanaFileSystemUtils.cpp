#include "model/fs/CorvanaFileSystemUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "model/Ascii.h"
#include "model/Base64.h"
#include "model/Checkpoints.h"
#include "model/MD5Generator.h"
#include "model/fs/FileDigest.h"
#include "model/fs/FileNameRules.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace quillon {

namespace {

constinit const logging::FileLogger corvanaFileSystemUtilsLog{"CorvanaFileSystemUtils"};

constexpr std::int64_t kMiB = 1048576;
constexpr std::size_t kBlockSize = 524288;  // source bytes per read
constexpr std::size_t kRingSlots = 4;       // blocks in flight to disk

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes blocks to disk on a thread of its own while the caller reads and
// digests the next ones (the digest costs as much as the copy, so the two
// overlap). The caller fills a slot, submits it, and gets a slot back only
// once its earlier write is done.
class WriteRing {
  public:
    WriteRing(std::size_t slotSize, std::size_t slots)
        : buffers_(slots, std::vector<unsigned char>(slotSize)), tickets_(slots, 0), thread_([this] { run(); }) {}
    ~WriteRing() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    WriteRing(const WriteRing&) = delete;
    WriteRing& operator=(const WriteRing&) = delete;

    std::size_t slotSize() const { return buffers_[0].size(); }

    // The next slot to fill, once its previous content is on its way to disk.
    unsigned char* acquire() {
        const std::size_t slot = next_ % buffers_.size();
        waitFor(tickets_[slot], true);
        return buffers_[slot].data();
    }
    // Queues the first `size` bytes of the slot last acquired for writing to fd.
    void submit(int fd, std::size_t size) {
        const std::size_t slot = next_ % buffers_.size();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(Job{fd, buffers_[slot].data(), size});
            tickets_[slot] = ++submitted_;
        }
        ++next_;
        changed_.notify_all();
    }
    // Waits until every queued write is done; throws the first write error.
    void flush() { waitFor(submitted_, true); }
    // Waits until nothing is being written any more (before a file is closed
    // on a failure), whatever the outcome.
    void drain() noexcept {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ >= submitted_; });
    }

  private:
    struct Job {
        int fd;
        const unsigned char* data;
        std::size_t size;
    };

    void waitFor(std::uint64_t ticket, bool rethrow) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ >= ticket; });
        if (rethrow && error_ != 0) throw std::system_error(error_, std::generic_category(), "cannot write a part");
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job job = jobs_.front();
            jobs_.pop_front();
            const bool skip = error_ != 0;
            lock.unlock();
            int error = 0;
            if (!skip) error = writeAll(job.fd, job.data, job.size);
            lock.lock();
            if (error != 0 && error_ == 0) error_ = error;
            ++done_;
            changed_.notify_all();
        }
    }

    static int writeAll(int fd, const unsigned char* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return 0;
    }

    std::vector<std::vector<unsigned char>> buffers_;
    std::vector<std::uint64_t> tickets_;  // per slot: the write that last used it
    std::size_t next_ = 0;                // slots handed out so far (caller's thread only)
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::uint64_t submitted_ = 0;
    std::uint64_t done_ = 0;
    int error_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// Turns source bytes into the bytes of one part on disk (gzip stream or
// plain), counting and digesting them on their way to the write ring.
class PartWriter {
  public:
    PartWriter(WriteRing& ring, int fd, bool compress) : ring_(ring), fd_(fd), compress_(compress) {
        if (compress_ && deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("cannot start gzip compression");
    }
    ~PartWriter() {
        if (compress_) deflateEnd(&zs_);
    }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    // Plain parts: the source is read straight into a slot of the ring.
    unsigned char* plainSlot() { return ring_.acquire(); }
    void plainFilled(const unsigned char* slot, std::size_t size) {
        md5_.update(slot, size);
        written_ += static_cast<std::int64_t>(size);
        ring_.submit(fd_, size);
    }

    // Compressed parts: the source is deflated into slots of the ring.
    void compress(const unsigned char* data, std::size_t size) {
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = static_cast<uInt>(size);
        deflateTo(Z_NO_FLUSH);
    }
    // Ends the gzip stream and waits until the part is on disk.
    void finish() {
        if (compress_) {
            zs_.next_in = nullptr;
            zs_.avail_in = 0;
            deflateTo(Z_FINISH);
            if (slot_) submitSlot();
        }
        ring_.flush();
    }
    std::int64_t written() const { return written_; }
    std::string digest() { return md5_.hexDigest(); }

  private:
    void deflateTo(int flush) {
        for (;;) {
            if (!slot_) {
                slot_ = ring_.acquire();
                zs_.next_out = slot_;
                zs_.avail_out = static_cast<uInt>(ring_.slotSize());
            }
            int rc = deflate(&zs_, flush);
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip compression failed");
            if (zs_.avail_out == 0) {
                submitSlot();
                continue;  // more output may be pending
            }
            if (flush != Z_FINISH || rc == Z_STREAM_END) break;
        }
    }
    void submitSlot() {
        const std::size_t size = ring_.slotSize() - zs_.avail_out;
        md5_.update(slot_, size);
        written_ += static_cast<std::int64_t>(size);
        ring_.submit(fd_, size);
        slot_ = nullptr;
    }

    WriteRing& ring_;
    int fd_;
    bool compress_;
    z_stream zs_{};
    unsigned char* slot_ = nullptr;  // slot being filled by deflate
    Md5 md5_;
    std::int64_t written_ = 0;
};

// Reads exactly `size` bytes; false when the file ends first.
bool readFully(int fd, unsigned char* data, std::size_t size, const std::string& name) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read " + name);
        if (n == 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::int64_t CorvanaFileSystemUtils::splitAndWrite(const std::filesystem::path& sourcePath,
                                                   const std::filesystem::path& partFolder, std::int32_t partSizeMB,
                                                   bool compress, struct stat* cut) const {
    const auto folder = fs::PartFolder::open(partFolder.string());
    if (!folder) fail("cannot open the part folder " + partFolder.string());
    return splitAndWrite(sourcePath, *folder, partSizeMB, compress, cut);
}

std::int64_t CorvanaFileSystemUtils::splitAndWrite(const std::filesystem::path& sourcePath,
                                                   const fs::PartFolder& partFolder, std::int32_t partSizeMB,
                                                   bool compress, struct stat* cut) const {
    corvanaFileSystemUtilsLog()->debug("Inside chunk file split and write");
    // In 64 bits: the product overflowed 32 bits for 2048 MiB and more, and a
    // part size of 0 would write empty parts until the disk is full.
    const std::int64_t partSize = static_cast<std::int64_t>(partSizeMB) * kMiB;
    corvanaFileSystemUtilsLog()->debug("CHUNK_SIZE ={} orig={}", partSize, sourcePath.string());
    if (partSizeMB <= 0 || partSizeMB > MAX_PART_SIZE_MB) {
        corvanaFileSystemUtilsLog()->error("Part size of {} MB is out of range 1..{}", partSizeMB, MAX_PART_SIZE_MB);
        throw std::invalid_argument("part size of " + std::to_string(partSizeMB) + " MB is out of range");
    }

    const std::string source = sourcePath.string();
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (in.get() < 0) {
        if (errno == ENOENT) {
            corvanaFileSystemUtilsLog()->info("Source file does not exist: {}", source);
            return 0;
        }
        fail("cannot open " + source);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("cannot stat " + source);
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + source);
    const std::int64_t length = static_cast<std::int64_t>(st.st_size);
    corvanaFileSystemUtilsLog()->debug("Inside split and write function");
    if (length == 0) {
        corvanaFileSystemUtilsLog()->debug("End of split and write function");
        return 0;
    }
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Checkpoints::pass("partFolder.beforeSplit");
    const std::string& folder = partFolder.path();
    const int dir = partFolder.fd();

    WriteRing ring(kBlockSize, kRingSlots);
    std::vector<unsigned char> input(compress ? kBlockSize : 0);
    std::int64_t index = 0;
    std::int64_t totalRead = 0;
    struct stat now {};
    while (totalRead < length) {
        const std::string tempName = std::to_string(index);
        platform::UniqueFd out = partFolder.create(tempName);
        if (out.get() < 0) fail("cannot create the part " + folder + "/" + tempName);
        try {
            PartWriter writer(ring, out.get(), compress);
            std::int64_t inPart = 0;
            while (inPart < partSize && totalRead < length) {
                const auto block = static_cast<std::size_t>(std::min<std::int64_t>(
                    {static_cast<std::int64_t>(kBlockSize), length - totalRead, partSize - inPart}));
                corvanaFileSystemUtilsLog()->debug("BUFFER SIZE: {}", block);
                unsigned char* target = compress ? input.data() : writer.plainSlot();
                if (!readFully(in.get(), target, block, source))
                    throw SourceChangedWhileSplit("the file " + source + " became shorter while it was being split");
                if (compress)
                    writer.compress(target, block);
                else
                    writer.plainFilled(target, block);
                inPart += static_cast<std::int64_t>(block);
                totalRead += static_cast<std::int64_t>(block);
            }
            writer.finish();
            corvanaFileSystemUtilsLog()->debug("compressed ={} uncompressed ={}", writer.written(), inPart);
            corvanaFileSystemUtilsLog()->debug("bytesWritten: {} bytesRemaining: {}", totalRead, length - totalRead);
            if (out.close() != 0) fail("cannot write " + folder + "/" + tempName);
            corvanaFileSystemUtilsLog()->debug("finished writing file");
            ++index;
            char name[64];
            std::snprintf(name, sizeof name, "part%09lld.%s", static_cast<long long>(index), writer.digest().c_str());
            if (::renameat(dir, tempName.c_str(), dir, name) != 0)
                fail("cannot rename the part " + folder + "/" + tempName);
        } catch (...) {
            ring.drain();  // nothing may still be writing to the part's handle
            ::unlinkat(dir, tempName.c_str(), 0);
            throw;
        }
        corvanaFileSystemUtilsLog()->debug("Total Bytes Read: {}", totalRead);
        if (afterPart) afterPart(index);
        // Looked at after every part, the last one included: a file written
        // meanwhile stops the split at once, and one that grew after its
        // first length was taken is not sent cut short.
        if (::fstat(in.get(), &now) != 0) fail("cannot stat " + source);
        if (!fs::sameContentStamp(st, now))
            throw SourceChangedWhileSplit("the file " + source + " changed while it was being split");
    }
    corvanaFileSystemUtilsLog()->debug("End of split and write function");
    if (cut != nullptr && now.st_nlink != 0) *cut = st;
    return length;
}

std::string CorvanaFileSystemUtils::convertStringTOBase64(const Text& text) const {
    if (!text || text->empty()) return "";
    const std::string hex = MD5Generator::generateMD5OfString(*text);
    std::string raw(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    std::string code = base64Encode(raw);
    code.resize(code.size() - 2);  // the "==" of 16 bytes
    std::replace(code.begin(), code.end(), '/', '_');
    corvanaFileSystemUtilsLog()->debug("encoded value for given file is {}", code);
    return code;
}

std::string CorvanaFileSystemUtils::getSystemSpace() const {
    platform::Platform& p = platform::current();
    const bool windows = p.isWindows();
    std::string out;
    for (const auto& root : p.fileSystemRoots()) {
        if (isDriveNotValid(root) || isDriveSkip(root)) continue;
        const std::uint64_t used = root.totalBytes > root.usableBytes ? root.totalBytes - root.usableBytes : 0;
        out += windows ? ascii::lower(root.path) : root.path;
        out += ';';
        out += std::to_string(root.totalBytes);
        out += ';';
        out += std::to_string(used);
        out += '|';
    }
    return out;
}

bool CorvanaFileSystemUtils::isDriveNotValid(const platform::FileSystemRoot& drive) {
    return drive.kind == platform::RootKind::Removable || drive.kind == platform::RootKind::Network ||
           drive.kind == platform::RootKind::Optical;
}

bool CorvanaFileSystemUtils::isDriveSkip(const platform::FileSystemRoot& drive) {
    return drive.kind == platform::RootKind::Pseudo || drive.totalBytes == 0;
}

std::int64_t CorvanaFileSystemUtils::sleepForGivenTime(std::int64_t milliseconds, std::stop_token stop) const {
    corvanaFileSystemUtilsLog()->debug("SleepTime is{}", milliseconds);
    const std::chrono::milliseconds duration(std::max<std::int64_t>(milliseconds, 0));
    if (!platform::current().sleeper().sleepFor(duration, stop))
        corvanaFileSystemUtilsLog()->error("Thread interupted error");
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    if (milliseconds > max / 2) return max;
    if (milliseconds < min / 2) return min;
    return milliseconds * 2;
}

void CorvanaFileSystemUtils::write(std::string_view data, const std::filesystem::path& path) const {
    struct stat st {};
    mode_t mode = 0600;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    platform::writeFileAtomically(path, data, mode);
    corvanaFileSystemUtilsLog()->debug("Writing Process Was Performed");
}

}  // namespace quillon
