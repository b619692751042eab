#include "api/MultiPartBackupAdapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "model/Exceptions.h"
#include "model/fs/FileDigest.h"
#include "platform/Ascii.h"
#include "platform/Faults.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger multiPartBackupAdapterLog{"MultiPartBackupAdapter"};

constexpr std::string_view CRLF = "\r\n";
constexpr std::size_t LINE_BYTES = 57;  // bytes per 76-character Base64 line
constexpr std::size_t LINE_CHARS = 76;
constexpr std::size_t PIPE_CAPACITY = 1024 * 1024;
// How long the reader waits for a full piece once some bytes are buffered.
constexpr std::chrono::milliseconds FILL_WAIT{10};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two Base64 characters for every 12-bit value.
const std::array<char, 8192>& pairTable() {
    static const std::array<char, 8192> table = [] {
        std::array<char, 8192> t{};
        for (unsigned v = 0; v < 4096; ++v) {
            t[2 * v] = kAlphabet[v >> 6];
            t[2 * v + 1] = kAlphabet[v & 63];
        }
        return t;
    }();
    return table;
}

// Appends the Base64 of the bytes (padded) to the text.
void encodeInto(const unsigned char* in, std::size_t size, char* out) {
    const auto& pairs = pairTable();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (static_cast<unsigned>(in[i]) << 16) | (static_cast<unsigned>(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, &pairs[2 * (v >> 12)], 2);
        std::memcpy(out + 2, &pairs[2 * (v & 0xFFF)], 2);
        out += 4;
    }
    const std::size_t rest = size - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned>(in[i + 1]) << 8;
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

class IoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// The bounded buffer between the writer (the upload thread) and libcurl's
// read callback (the transfer thread).
class MultiPartBackupAdapter::Pipe {
  public:
    // Blocks while the buffer is full. Throws IoError once the upload was
    // abandoned or the transfer failed; bytes written after the server has
    // answered are dropped.
    void write(std::string_view bytes) {
        std::unique_lock lock(mutex_);
        while (!bytes.empty()) {
            if (failed_) throw IoError(failure_);
            if (readerDone_) return;
            if (size_ == buffer_.size()) {
                writerWaiting_ = true;
                canWrite_.wait(lock, [&] { return failed_ || readerDone_ || size_ < buffer_.size(); });
                writerWaiting_ = false;
                continue;
            }
            std::size_t tail = (head_ + size_) % buffer_.size();
            std::size_t n = std::min({bytes.size(), buffer_.size() - size_, buffer_.size() - tail});
            std::memcpy(buffer_.data() + tail, bytes.data(), n);
            size_ += n;
            bytes.remove_prefix(n);
            if (readerWaiting_ && size_ >= readerWants_) canRead_.notify_one();
        }
    }

    // Up to `room` bytes; blocks until there are some; 0 at the end of the
    // body. Throws IoError when the upload was abandoned.
    //
    // A section's header lines arrive as many small writes. Each read becomes
    // one chunk on the wire (its own TLS record, parsed on its own by the
    // gateway), so the reader waits until a full piece is there, the body is
    // complete, or FILL_WAIT passed with some bytes buffered (a throttled or
    // slow writer still sends what it wrote).
    std::size_t read(char* out, std::size_t room) {
        std::unique_lock lock(mutex_);
        const std::size_t wants = std::min({room, buffer_.size() / 2, SEND_PIECE});
        while (size_ < wants) {
            if (failed_) throw IoError(failure_);
            if (writerDone_) {
                if (size_ == 0) return 0;
                break;
            }
            readerWaiting_ = true;
            readerWants_ = size_ == 0 ? 1 : wants;
            auto ready = [&] { return failed_ || writerDone_ || size_ >= wants; };
            if (size_ == 0) {
                canRead_.wait(lock, [&] { return failed_ || writerDone_ || size_ > 0; });
                readerWants_ = wants;
                if (!ready()) canRead_.wait_for(lock, FILL_WAIT, ready);
            } else {
                canRead_.wait_for(lock, FILL_WAIT, ready);
            }
            readerWaiting_ = false;
            if (size_ > 0) break;
        }
        if (failed_) throw IoError(failure_);
        std::size_t n = std::min({room, size_, buffer_.size() - head_});
        std::memcpy(out, buffer_.data() + head_, n);
        head_ = (head_ + n) % buffer_.size();
        size_ -= n;
        if (size_ == 0) head_ = 0;
        if (writerWaiting_ && size_ <= buffer_.size() / 2) canWrite_.notify_one();
        return n;
    }

    // Throws IoError once the upload was abandoned or the transfer failed.
    void check() {
        if (!failedFlag_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(mutex_);
        throw IoError(failure_);
    }

    // The writer has written everything.
    void closeWriting() {
        std::lock_guard lock(mutex_);
        writerDone_ = true;
        canRead_.notify_all();
    }
    // The transfer has ended (with a reply, or failed).
    void closeReading(bool failedTransfer, const std::string& why) {
        std::lock_guard lock(mutex_);
        readerDone_ = true;
        if (failedTransfer && !failed_) {
            failed_ = true;
            failedFlag_.store(true, std::memory_order_release);
            failure_ = why;
        }
        canWrite_.notify_all();
    }
    void fail(const std::string& why) {
        std::lock_guard lock(mutex_);
        if (!failed_) {
            failed_ = true;
            failedFlag_.store(true, std::memory_order_release);
            failure_ = why;
        }
        canRead_.notify_all();
        canWrite_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable canRead_, canWrite_;
    // Not cleared on allocation; an empty buffer starts over at its front,
    // so a batch touches only the pages it needs.
    std::unique_ptr<char[]> storage_ = std::make_unique_for_overwrite<char[]>(PIPE_CAPACITY);
    std::span<char> buffer_{storage_.get(), PIPE_CAPACITY};
    std::size_t head_ = 0, size_ = 0;
    bool writerDone_ = false, readerDone_ = false, failed_ = false;
    bool readerWaiting_ = false, writerWaiting_ = false;
    std::size_t readerWants_ = 1;          // buffered bytes that wake a waiting reader
    std::atomic<bool> failedFlag_{false};  // failed_, read without the lock
    std::string failure_;
};

std::atomic<int> MultiPartBackupAdapter::count{0};

MultiPartBackupAdapter::MultiPartBackupAdapter(const std::string& ip, std::optional<int> port, const std::string& path,
                                               const std::string& cloud, const std::string& keystorePath)
    : MultiPartBackupAdapter(ip, port, path, cloud, keystorePath, nullptr) {}

MultiPartBackupAdapter::MultiPartBackupAdapter(const std::string& ip, std::optional<int> port, const std::string& path,
                                               const std::string& cloud, const std::string& keystorePath,
                                               std::shared_ptr<HttpTransport> transport)
    : BaseAdapter(cloud, keystorePath, std::move(transport)) {
    Text uri = httpsUri(ip, port, std::string(PRIVACY_GATEWAY_URL) + path);
    multiPartBackupAdapterLog()->info("URL: {}", orNull(uri));
    multiPartBackupAdapterLog()->info("HTTP connection is null : {}", count.fetch_add(1));
    try {
        // The reply body is read to its end and not used.
        pushed_ = client().beginUpload(request("POST", uri), [](const HttpReply&, std::string_view) {});
    } catch (const std::exception& e) {
        passFaults(e);
        pushFailure_ = e.what();
    }
    open_ = true;
    if (!pushed_ && pushFailure_.empty()) {
        pipe_ = std::make_unique<Pipe>();
        startTransfer(uri);
    }
    try {
        write(std::string("Content-Type: multipart/form-data;boundary=") + boundary + std::string(CRLF));
    } catch (const IoError& e) {
        // Reported by the first operation that writes.
        multiPartBackupAdapterLog()->error("Exception while opening the upload : {}", e.what());
    }
}

MultiPartBackupAdapter::~MultiPartBackupAdapter() {
    if (pushed_ && !finished_) abortRequest();
    pushed_.reset();  // an unfinished exchange is abandoned
    if (transfer_.joinable()) {
        if (!finished_) {
            pipe_->fail("The upload was abandoned");
            abortRequest();
        }
        transfer_.join();
    }
}

void MultiPartBackupAdapter::startTransfer(Text uri) {
    open_ = true;
    transfer_ = std::thread([this, uri = std::move(uri)] {
        try {
            HttpRequest r = request("POST", uri);
            r.body = StreamBody{
                [this](char* buffer, std::size_t room) { return pipe_->read(buffer, std::min(room, SEND_PIECE)); },
                std::nullopt};
            // The reply body is read to its end and not used.
            HttpReply reply = httpclient.execute(r, [](const HttpReply&, std::string_view) {});
            status_ = reply.status;
            pipe_->closeReading(false, "");
        } catch (const std::exception& e) {
            failure_ = std::current_exception();
            pipe_->closeReading(true, e.what());
        }
    });
}

void MultiPartBackupAdapter::write(std::string_view bytes) {
    write({bytes});
}

void MultiPartBackupAdapter::write(std::initializer_list<std::string_view> pieces) {
    if (!open_) throw IoError("The upload was cancelled");
    if (!pushFailure_.empty()) throw IoError(pushFailure_);
    if (pipe_) pipe_->check();
    // A section's many small lines go out together.
    if (pending_.empty()) pendingSince_ = std::chrono::steady_clock::now();
    for (std::string_view bytes : pieces) pending_.append(bytes);
    if (pending_.size() >= SEND_PIECE) flush();
}

void MultiPartBackupAdapter::flush() {
    if (pending_.empty()) return;
    if (pushed_) {
        if (!pushFailure_.empty()) throw IoError(pushFailure_);
        try {
            pushed_->write(pending_);
        } catch (const std::exception& e) {
            passFaults(e);
            pushFailure_ = e.what();
            throw IoError(pushFailure_);
        }
    } else {
        pipe_->write(pending_);
    }
    pending_.clear();
}

void MultiPartBackupAdapter::flushBeforeWaiting() {
    // The transfer thread waits a moment for a full piece itself.
    if (!pushed_ || std::chrono::steady_clock::now() - pendingSince_ >= FILL_WAIT) flush();
}

void MultiPartBackupAdapter::addFormField() {
    try {
        write(std::string(CRLF) + "--" + boundary + std::string(CRLF) + "Content-Disposition: form-data;" +
              std::string(CRLF));
    } catch (const IoError& e) {
        multiPartBackupAdapterLog()->error("Exception while adding form field : {}", e.what());
        throw CrawlAdapterException("IO Exception");
    }
}

void MultiPartBackupAdapter::addFormField(const std::string& value) {
    try {
        write(std::string(CRLF) + "--" + boundary + std::string(CRLF) + "Content-Disposition: form-data;" +
              std::string(CRLF));
    } catch (const IoError& e) {
        multiPartBackupAdapterLog()->error("Exception while adding form field(String) : {} value {}", e.what(), value);
        throw CrawlAdapterException("IO Exception");
    }
}

void MultiPartBackupAdapter::addHeaderField(const std::string& name, const std::string& value) {
    try {
        if (ascii::hasLineBreakOrNul(name) || ascii::hasLineBreakOrNul(value))
            throw IoError("the header " + name + " holds a line break or NUL; not written");
        write({name, ": ", value, CRLF});
    } catch (const IoError& e) {
        multiPartBackupAdapterLog()->error("Exception while adding header field : {}", e.what());
        throw CrawlAdapterException("IO Exception");
    }
}

SteadyFile::SteadyFile(platform::UniqueFd fd, std::string path, const struct stat& opened)
    : fd_(std::move(fd)), path_(std::move(path)), size_(static_cast<std::int64_t>(opened.st_size)), opened_(opened) {}

SteadyFile::~SteadyFile() = default;

bool SteadyFile::stillAsOpened() {
    checked_ = true;
    struct stat now {};
    if (::fstat(fd_.get(), &now) == 0 && fs::sameContentStamp(opened_, now)) return true;
    changed_ = true;
    multiPartBackupAdapterLog()->warn("{} changed while it was being sent: its section is abandoned", path_);
    return false;
}

long SteadyFile::read(unsigned char* out, std::size_t room) {
    if (changed_) {
        errno = EIO;
        return -1;
    }
    if (offset_ >= size_) {
        if (!checked_ && !stillAsOpened()) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    room = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(room), size_ - offset_));
    long n = ::read(fd_.get(), out, room);
    if (n < 0 && errno == EAGAIN) {
        // A file system that honours O_NONBLOCK for files: read blocking.
        ::fcntl(fd_.get(), F_SETFL, 0);
        n = ::read(fd_.get(), out, room);
    }
    if (n < 0) return n;
    if (n == 0) {
        // The end came before the size the headers give: the file shrank.
        changed_ = true;
        multiPartBackupAdapterLog()->warn("{} shrank while it was being sent: its section is abandoned", path_);
        errno = EIO;
        return -1;
    }
    offset_ += n;
    // The last bytes go out only when the file is still what it was.
    if (offset_ == size_ && !stillAsOpened()) {
        errno = EIO;
        return -1;
    }
    return n;
}

namespace {

class DescriptorFile final : public OpenedFile {
  public:
    DescriptorFile(platform::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    long read(unsigned char* out, std::size_t room) override { return ::read(fd_.get(), out, room); }
    std::string name() const override { return path_; }

  private:
    platform::UniqueFd fd_;
    std::string path_;
};

}  // namespace

void MultiPartBackupAdapter::addFilePart(const std::filesystem::path& file, RateLimiter& limiter) {
    // Never through a link put in the file's place, never waiting on a FIFO,
    // only a regular file.
    fs::OpenedSource source = fs::openSource(file.string());
    if (!source.opened()) {
        multiPartBackupAdapterLog()->error("Exception while adding file part : {} ({})", file.string(),
                                           source.error != 0 ? std::strerror(source.error) : "not a regular file");
        throw CrawlAdapterException("IO EXCeption");
    }
    DescriptorFile opened(std::move(source.fd), file.string());
    addFilePart(opened, limiter);
}

void MultiPartBackupAdapter::addFilePart(OpenedFile& file, RateLimiter& limiter) {
    try {
        write(CRLF);
        // Whole lines are encoded from each read; a short line waits for the
        // next read (or the end of the file). The buffers serve every file
        // of the batch.
        constexpr std::size_t INPUT_SIZE = LINE_BYTES * 1024;
        if (!input_) input_ = std::make_unique_for_overwrite<unsigned char[]>(INPUT_SIZE);
        const std::span<unsigned char> input(input_.get(), INPUT_SIZE);
        std::string& text = text_;
        text.clear();
        text.reserve(input.size() / LINE_BYTES * (LINE_CHARS + 2) + CHUNK_SIZE);
        std::size_t carried = 0;
        bool firstLine = true;
        bool atEnd = false;
        while (!atEnd) {
            long n = file.read(input.data() + carried, input.size() - carried);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw IoError(file.name() + " (" + std::strerror(errno) + ")");
            atEnd = n == 0;
            const std::size_t available = carried + static_cast<std::size_t>(n);
            // The lines of this read, made room for at once.
            const std::size_t fullLines = available / LINE_BYTES;
            const std::size_t tailBytes = atEnd ? available % LINE_BYTES : 0;
            const std::size_t lineCount = fullLines + (tailBytes > 0 ? 1 : 0);
            std::size_t used = 0;
            if (lineCount > 0) {
                const std::size_t breaks = lineCount - (firstLine ? 1 : 0);
                const std::size_t at = text.size();
                text.resize(at + breaks * CRLF.size() + fullLines * LINE_CHARS + (tailBytes + 2) / 3 * 4);
                char* out = text.data() + at;
                for (std::size_t line = 0; line < lineCount; ++line) {
                    const std::size_t lineBytes = std::min(LINE_BYTES, available - used);
                    if (!firstLine) out = std::copy(CRLF.begin(), CRLF.end(), out);
                    firstLine = false;
                    encodeInto(input.data() + used, lineBytes, out);
                    out += (lineBytes + 2) / 3 * 4;
                    used += lineBytes;
                }
            }
            carried = available - used;
            if (carried > 0) std::memmove(input.data(), input.data() + used, carried);
            // Blocks of 4096 characters, the last one shorter; one permit each.
            std::size_t offset = 0;
            while (text.size() - offset >= CHUNK_SIZE || (atEnd && offset < text.size())) {
                const std::size_t block = std::min(CHUNK_SIZE, text.size() - offset);
                flushBeforeWaiting();  // nothing waits long behind the limiter
                limiter.acquire();
                write(std::string_view(text).substr(offset, block));
                offset += block;
            }
            text.erase(0, offset);
        }
    } catch (const IoError& e) {
        multiPartBackupAdapterLog()->error("Exception while adding file part : {}", e.what());
        throw CrawlAdapterException("IO EXCeption");
    }
}

std::size_t MultiPartBackupAdapter::encodedSize(std::size_t size) {
    if (size == 0) return 0;
    const std::size_t lines = (size + LINE_BYTES - 1) / LINE_BYTES;
    return (size + 2) / 3 * 4 + (lines - 1) * CRLF.size();
}

void MultiPartBackupAdapter::encodeBody(const unsigned char* bytes, std::size_t size, char* out) {
    for (std::size_t used = 0; used < size; used += LINE_BYTES) {
        const std::size_t lineBytes = std::min(LINE_BYTES, size - used);
        if (used > 0) out = std::copy(CRLF.begin(), CRLF.end(), out);
        encodeInto(bytes + used, lineBytes, out);
        out += (lineBytes + 2) / 3 * 4;
    }
}

void MultiPartBackupAdapter::addEncodedPart(std::string_view text, RateLimiter& limiter) {
    try {
        write(CRLF);
        // The blocks addFilePart makes of the same text, one permit each.
        for (std::size_t offset = 0; offset < text.size(); offset += CHUNK_SIZE) {
            flushBeforeWaiting();
            limiter.acquire();
            write(text.substr(offset, CHUNK_SIZE));
        }
    } catch (const IoError& e) {
        multiPartBackupAdapterLog()->error("Exception while adding file part : {}", e.what());
        throw CrawlAdapterException("IO EXCeption");
    }
}

int MultiPartBackupAdapter::finish() {
    try {
        write(std::string(CRLF) + "--" + boundary + "--" + std::string(CRLF) + std::string(4096, ' '));
        flush();
    } catch (const IoError& e) {
        multiPartBackupAdapterLog()->error("Exception while finish : {}", e.what());
        open_ = false;
        if (pipe_) pipe_->fail(e.what());
        abortRequest();
        if (transfer_.joinable()) transfer_.join();
        pushed_.reset();
        finished_ = true;
        throw CrawlAdapterException("IO Exception");
    }
    if (pushed_) {
        try {
            const HttpReply reply = pushed_->finish();
            status_ = reply.status;
        } catch (const std::exception&) {
            failure_ = std::current_exception();
        }
        pushed_.reset();
    }
    if (pipe_) pipe_->closeWriting();
    if (transfer_.joinable()) transfer_.join();
    finished_ = true;
    open_ = false;
    if (failure_) {
        try {
            std::rethrow_exception(failure_);
        } catch (const std::exception& e) {
            passFaults(e);
            multiPartBackupAdapterLog()->error("Exception while finish : {}", e.what());
        }
        throw CrawlAdapterException("IO Exception");
    }
    return status_;
}

void MultiPartBackupAdapter::cancelUpload() {
    multiPartBackupAdapterLog()->info("Canceling upload in adapter>>>>");
    try {
        if (open_.exchange(false)) {
            multiPartBackupAdapterLog()->info("cancellingggg");
            if (pipe_) pipe_->fail("The upload was cancelled");
            abortRequest();
        }
    } catch (const std::exception& e) {
        passFaults(e);
        multiPartBackupAdapterLog()->error("Exception in Cancelling Upload :{}", e.what());
    }
}

void MultiPartBackupAdapter::resumeConnection(const std::string&, std::optional<int>, const std::string&) {}

std::string MultiPartBackupAdapter::padRight(const std::string& text, int width) {
    std::string out = text;
    if (width > 0 && out.size() < static_cast<std::size_t>(width))
        out.append(static_cast<std::size_t>(width) - out.size(), ' ');
    return out;
}

}  // namespace quillon
