/*
 * Builds multipart form bodies for uploads, interprets upload and delta replies, writes downloads
 * to disk and hands received bytes to a worker thread. FormData only collects text and file
 * references; attachTo() turns them into a FormReader, which the transport pulls from while
 * sending, so file contents are read at that point. Lengths are fixed when a file is added, since
 * the announced body size depends on them. BackgroundConsumer works the other way round: push()
 * fills a bounded queue, one worker empties it, and a single mutex and condition variable guard
 * what both sides share. Its failures surface in a later push() or drain().
 */
#include "api/DataTransfer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "model/HttpStatusCodes.h"
#include "platform/Faults.h"

namespace quillon {

namespace {

// A name inside a quoted Content-Disposition parameter.
std::string dispositionValue(std::string_view text) {
    // Only the characters that could end the quoted value or the header line are replaced, so a"b
    // becomes a%22b; other bytes, UTF-8 included, pass unchanged.
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// Reads the pieces of a form one after the other.
struct FormReader {
    // Either text or a file: when `file` is set, `text` is ignored and `fileSize` says how many
    // bytes to send.
    struct Piece {
        std::string text;
        std::optional<std::filesystem::path> file;
        std::uint64_t fileSize = 0;
    };
    std::vector<Piece> pieces;
    std::size_t index = 0;
    // Position within the current text piece; a file's progress is kept in `fileLeft` instead.
    std::size_t offset = 0;
    std::ifstream in;
    bool opened = false;
    std::uint64_t fileLeft = 0;

    // Each call returns bytes of one piece at most, so a result shorter than `room` is not the
    // end. With room for 100 bytes and a text of 130, the calls give 100, then 30, and the next
    // one starts on the following piece. Zero comes once all pieces are used up.
    std::size_t read(char* buffer, std::size_t room) {
        while (index < pieces.size()) {
            Piece& piece = pieces[index];
            if (!piece.file) {
                if (offset < piece.text.size()) {
                    std::size_t n = std::min(room, piece.text.size() - offset);
                    std::copy_n(piece.text.data() + offset, n, buffer);
                    offset += n;
                    return n;
                }
            } else {
                if (!opened) {
                    // Opened only when its turn comes, so a form with many files holds one open at
                    // a time. An empty file is opened too, and so must still exist.
                    in.open(*piece.file, std::ios::binary);
                    if (!in)
                        throw HttpFailure(HttpFailure::Kind::Io, piece.file->string() + " (No such file or directory)");
                    opened = true;
                    fileLeft = piece.fileSize;
                }
                if (fileLeft > 0) {
                    // Never reads past the size recorded by addFile(): bytes appended to the file
                    // since then are left out, which keeps the body at its announced length.
                    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, fileLeft));
                    in.read(buffer, static_cast<std::streamsize>(want));
                    std::size_t n = static_cast<std::size_t>(in.gcount());
                    // The file ended before its recorded size. Returning 0 here would look like
                    // the end of the whole body.
                    if (n == 0)
                        throw HttpFailure(HttpFailure::Kind::Io, piece.file->string() + " became shorter while sent");
                    fileLeft -= n;
                    return n;
                }
                // The same stream object serves the next file piece, so it has to be closed first.
                in.close();
                opened = false;
            }
            ++index;
            offset = 0;
        }
        return 0;
    }
};

}  // namespace

// The boundary is chosen once per form, because each added part already embeds it. It has 23 fixed
// and 24 random characters, 47 in all; the contents are not searched for it, so uniqueness rests
// on the random part.
FormData::FormData() {
    static const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    // Both ends are inclusive: 0 to 61 covers the 62 characters of the alphabet.
    std::uniform_int_distribution<int> pick(0, 61);
    boundary_ = "----QuillonFormBoundary";
    for (int i = 0; i < 24; ++i) boundary_ += alphabet[pick(device)];
}

void FormData::addText(const std::string& name, const Text& value) {
    Piece piece;
    piece.text = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + dispositionValue(name) +
                 "\"\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + orEmpty(value) + "\r\n";
    pieces_.push_back(std::move(piece));
}

void FormData::addFile(const std::string& name, const std::filesystem::path& file) {
    // Measured before any piece is added, so a file that cannot be read leaves the form as it was.
    const std::uint64_t size = fileLengthToSend(file);
    Piece head;
    head.text = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + dispositionValue(name) +
                "\"; filename=\"" + dispositionValue(file.filename().string()) +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    pieces_.push_back(std::move(head));
    Piece content;
    content.file = file;
    content.fileSize = size;
    pieces_.push_back(std::move(content));
    // The line break that ends the part cannot be in the head, as the file's bytes come between
    // them.
    Piece end;
    end.text = "\r\n";
    pieces_.push_back(std::move(end));
}

// Copies the pieces into a new reader, so the form may be changed or destroyed afterwards. The
// reader moves forward only, and copies of the callable share its position: a further send needs
// another attachTo().
void FormData::attachTo(HttpRequest& request) const {
    auto reader = std::make_shared<FormReader>();
    std::uint64_t total = 0;
    for (const auto& p : pieces_) {
        reader->pieces.push_back({p.text, p.file, p.fileSize});
        total += p.file ? p.fileSize : p.text.size();
    }
    std::string closing = "--" + boundary_ + "--\r\n";
    // `total` must match what the reader yields byte for byte. The closing line adds 2 + 47 + 4 =
    // 53 bytes.
    total += closing.size();
    reader->pieces.push_back({closing, std::nullopt, 0});
    request.body = StreamBody{[reader](char* buffer, std::size_t room) { return reader->read(buffer, room); }, total};
    request.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary_);
}

std::uint64_t fileLengthToSend(const std::filesystem::path& file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    // The size alone is not enough: a directory may report one on some platforms.
    if (ec || !std::filesystem::is_regular_file(file, ec))
        throw HttpFailure(HttpFailure::Kind::Io, file.string() + " (No such file or directory)");
    return size;
}

int mapStatus(int status, std::initializer_list<StatusResult> table, int otherwise) {
    // Rows are tried in order, so with a status listed twice the earlier row wins.
    for (const auto& row : table)
        if (row.status == status) return row.result;
    return otherwise;
}

GzipTO readDeltaReply(const HttpReply& reply, const logging::Logger& log) {
    GzipTO result;
    result.responseCode = reply.status;
    // Any status outside these branches returns just its code, with no bytes and nothing logged.
    if (reply.status == HttpStatusCodes::HTTP_OK) {
        result.response.assign(reply.body.begin(), reply.body.end());
        log->info("copying done");
    } else if (reply.status == HttpStatusCodes::HTTP_INTERNAL_ERROR ||
               reply.status == HttpStatusCodes::HTTP_BAD_REQUEST) {
        log->error("{}", reply.statusLine);
        if (Text message = reply.firstHeader("errorMessage")) log->error("{}", *message);
    }
    return result;
}

std::optional<HttpReply> receiveInto(HttpTransport& client, const HttpRequest& request, DownloadedFile& file,
                                     const logging::Logger& log) {
    // Separates an exchange that failed early, which is rethrown, from a broken download, which
    // gives an absent result.
    bool writing = false;
    try {
        return client.execute(request, [&](const HttpReply& head, std::string_view bytes) {
            // The body of a refusal is dropped here, so the target's temporary file never receives
            // an error page.
            if (head.status != HttpStatusCodes::HTTP_OK) return;
            // Set before the write, so that a failure of the first write also counts as a broken
            // download.
            writing = true;
            file.write(bytes);
        });
    } catch (const HttpFailure& e) {
        if (!writing) throw;
        log->error("Exception while reading inputstream while download {}", e.what());
    } catch (const std::exception& e) {
        passFaults(e);
        log->error("Exception while reading inputstream while download {}", e.what());
    }
    return std::nullopt;
}

}  // namespace quillon

#include "model/Exceptions.h"

namespace quillon {

std::string nextChunkFrom(const HttpReply& reply, bool refuse502, const logging::Logger& log) {
    // Always throws, so the checks below need no return after it.
    auto refuse = [](const char* message, int status) {
        UploadChunkFileException e(message);
        e.setErrorStatus(status);
        throw e;
    };
    if (reply.status == HttpStatusCodes::HTTP_SERVER_DISKFULL) refuse(CHUNK_DISK_FULL_MESSAGE, 507);
    if (reply.status == HttpStatusCodes::HTTP_STORAGE_EXCEED_FOR_USER) refuse(CHUNK_USER_LIMIT_MESSAGE, 1011);
    if (refuse502 && reply.status == HttpStatusCodes::HTTP_SERVER_OVERLOAD) refuse(CHUNK_USER_LIMIT_MESSAGE, 502);
    // Reached by every status not refused above, successful or not; an empty result therefore says
    // only that the header was absent.
    if (Text next = reply.firstHeaderExact("nextChunk")) return *next;
    log->info("Response is empty:Response code:{}", reply.status);
    return "";
}

void addChunkParts(FormData& form, const ChunkFileElement& chunk, const Text& completePath, const Text& token,
                   const Text& osType, const Text& userName, const std::string& cloud, const Text& backupId,
                   int maxVersions) {
    // Added first, so a missing chunk file throws before any other part is built. The file is read
    // from the element's own path, while `completePath` is merely sent as text below.
    form.addFile("file", orEmpty(chunk.fileCompletePath));
    form.addText("fileChunkNames", joinChunkNames(chunk.fileChunks));
    form.addText("token", token);
    form.addText("checkSum", chunk.checksum);
    form.addText("fileName", chunk.fileName);
    form.addText("fileCompletePath", completePath);
    form.addText("deviceUUID", chunk.deviceUUID);
    form.addText("osType", osType);
    form.addText("userName", userName);
    form.addText("cloudName", cloud);
    form.addText("backupId", backupId);
    form.addText("maxVersions", std::to_string(maxVersions));
}

// {"a", "b"} gives "a,b"; an empty list gives the empty text.
std::string joinChunkNames(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ",";
        out += names[i];
    }
    return out;
}

}  // namespace quillon

namespace quillon {

namespace {
constexpr std::size_t kPiece = 256 * 1024;  // queued bytes are gathered into pieces of this size
// How long the consumer waits for a piece to fill before it takes what is
// there: the network hands over a TLS record (16 KiB) at a time, and a
// consumer faster than the network would otherwise wake up for each.
constexpr std::chrono::milliseconds kGather{2};
}  // namespace

struct BackgroundConsumer::State {
    Consumer consumer;
    std::size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    // Emptied pieces that keep their allocation, for push() to fill again.
    std::vector<std::string> spare;
    // Bytes waiting plus those the consumer is handling now.
    std::size_t queued = 0;
    bool busy = false;
    bool idle = false;  // the consumer waits for any bytes
    bool draining = false;
    bool closing = false;
    // The first exception of the consumer. It is never cleared, so every later push() and drain()
    // throws it.
    std::exception_ptr failure;
    std::thread worker;

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            idle = true;
            changed.wait(lock, [&] { return closing || !queue.empty(); });
            idle = false;
            if (queue.empty()) return;
            if (queued < kPiece)
                changed.wait_for(lock, kGather, [&] { return closing || draining || queued >= kPiece; });
            // The destructor may have cleared the queue during the gathering wait.
            if (queue.empty()) return;
            std::string piece = std::move(queue.front());
            queue.pop_front();
            busy = true;
            // The consumer runs unlocked, so push() can go on queueing meanwhile.
            lock.unlock();
            std::exception_ptr error;
            // Readable without the lock because this thread alone writes it. After a failure,
            // pieces are still taken off but no longer consumed.
            if (!failure) {
                try {
                    consumer(piece);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            lock.lock();
            busy = false;
            // Subtracted only after consumption, so the capacity also bounds the piece in hand.
            queued -= piece.size();
            if (error && !failure) failure = error;
            piece.clear();
            // Kept for reuse up to the queue's bound: a fresh piece is
            // mapped and faulted in page by page.
            if (spare.size() * kPiece < capacity) spare.push_back(std::move(piece));
            changed.notify_all();
        }
    }
};

BackgroundConsumer::BackgroundConsumer(Consumer consumer, std::size_t capacity) : state_(std::make_unique<State>()) {
    state_->consumer = std::move(consumer);
    state_->capacity = capacity;
    // Started last, as the worker uses the consumer and capacity at once. The raw pointer stays
    // valid because the destructor joins before the state is freed.
    state_->worker = std::thread([s = state_.get()] { s->run(); });
}

BackgroundConsumer::~BackgroundConsumer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        // Bytes still queued are discarded; a caller that needs them consumed calls drain() first.
        // A consumer call under way is waited for by the join.
        state_->queue.clear();
        state_->changed.notify_all();
    }
    state_->worker.join();
}

void BackgroundConsumer::push(std::string_view bytes) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Checked before the bytes are added, so one push may overshoot the capacity by up to its own
    // size, and an oversized push cannot block forever.
    s.changed.wait(lock, [&] { return s.failure || s.queued < s.capacity; });
    if (s.failure) std::rethrow_exception(s.failure);
    // Gathered into the last waiting piece while it has room.
    if (s.queue.empty() || s.queue.back().size() + bytes.size() > kPiece) {
        // With 16 KiB pushes, sixteen fill a piece and the seventeenth starts another. A push
        // above 256 KiB gets a piece to itself.
        std::string piece;
        if (!s.spare.empty()) {
            piece = std::move(s.spare.back());
            s.spare.pop_back();
        }
        piece.reserve(kPiece);
        s.queue.push_back(std::move(piece));
    }
    s.queue.back().append(bytes);
    s.queued += bytes.size();
    // Otherwise the worker is gathering or consuming, and finds these bytes by itself.
    if (s.idle || s.queued >= kPiece) s.changed.notify_all();
}

void BackgroundConsumer::drain() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Cuts the gathering wait short, since no more bytes are coming to fill the piece.
    s.draining = true;
    s.changed.notify_all();
    // An empty queue is not enough: the last piece leaves it before the consumer has handled it,
    // which `busy` shows.
    s.changed.wait(lock, [&] { return s.failure || (s.queue.empty() && !s.busy); });
    s.draining = false;
    if (s.failure) std::rethrow_exception(s.failure);
}

}  // namespace quillon
