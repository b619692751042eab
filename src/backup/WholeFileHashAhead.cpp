#include "backup/WholeFileHashAhead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/MultiPartBackupAdapter.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "platform/UniqueFd.h"

namespace quillon {

namespace {

// Reads the rest of a regular file of `size` bytes into the thread's buffer
// (kept for the thread's next files): its bytes, or none when it turned out
// longer or shorter, or a read failed (the descriptor is back at its start
// then).
std::optional<std::span<const unsigned char>> readWhole(int fd, std::uint64_t size) {
    thread_local std::vector<unsigned char> buffer;
    // One byte more than the size: a file that grew is seen at once.
    if (buffer.size() < size + 1) buffer.resize(size + 1);
    std::size_t got = 0;
    while (got < size + 1) {
        const ssize_t n = ::read(fd, buffer.data() + got, size + 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != size) {
        ::lseek(fd, 0, SEEK_SET);
        return std::nullopt;
    }
    return std::span<const unsigned char>(buffer.data(), size);
}

}  // namespace

WholeFileHashAhead::WholeFileHashAhead(unsigned threads, std::stop_token stop, Reader reader,
                                       std::shared_ptr<HeldContentBudget> held, ReadHook duringRead)
    : reader_(reader ? std::move(reader) : Reader()),
      held_(std::move(held)),
      duringRead_(std::move(duringRead)),
      pool_(WorkPoolLimits{threads == 0 ? hardwareThreads() : threads,
                           2 * static_cast<std::size_t>(threads == 0 ? hardwareThreads() : threads), 0},
            std::move(stop)) {}

AheadDigest WholeFileHashAhead::digestOf(const std::string& path, std::stop_token stop, Keeping* keeping,
                                         const ReadHook& duringRead) {
    AheadDigest d;
    const fs::OpenedSource source = fs::openSource(path);
    if (!source.opened()) {
        d.failure = source.outcome;
        d.error = source.error;
        if (source.outcome == fs::FileDigest::Outcome::Gone) d.statError = source.error;
        return d;
    }
    const platform::UniqueFd& fd = source.fd;
    const struct stat& st = source.st;
    d.size = static_cast<std::int64_t>(st.st_size);
    d.mtimeMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    d.ctimeNs = fs::toNanos(st.st_ctim);
    // The bytes read are one version of the file only when nothing moved
    // while they were read.
    const auto movedWhileRead = [&] {
        struct stat now {};
        if (::fstat(fd.get(), &now) == 0 && fs::sameContentStamp(st, now)) return false;
        d.changed = true;
        return true;
    };
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (keeping != nullptr && size <= keeping->room && keeping->budget.reserve(size)) {
        if (const auto bytes = readWhole(fd.get(), size)) {
            if (movedWhileRead()) {
                keeping->budget.release(size);
                return d;
            }
            Md5 md5;
            md5.update(bytes->data(), bytes->size());
            d.md5 = md5.hexDigest();
            std::string body(MultiPartBackupAdapter::encodedSize(bytes->size()), '\0');
            MultiPartBackupAdapter::encodeBody(bytes->data(), bytes->size(), body.data());
            d.body = keeping->budget.keep(std::move(body), size);
            keeping->room -= size;
            return d;
        }
        // Its size moved while it was read: only its digest is taken, from
        // the start again.
        keeping->budget.release(size);
    }
    // Reads of a regular file ignore the flag the open needed; a large one
    // is read ahead further.
    if (st.st_size > static_cast<off_t>(GROUP_BYTES)) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::function<void(std::uint64_t)> afterRead;
    if (duringRead) afterRead = [&](std::uint64_t read) { duringRead(path, read); };
    d.md5 = MD5Generator::generateMD5OfOpenFile(fd.get(), path, std::move(stop), afterRead);
    if (!d.md5) {
        d.error = EIO;
        return d;
    }
    if (movedWhileRead()) d.md5.reset();
    return d;
}

void WholeFileHashAhead::offer(std::int64_t id, std::string source, std::uint64_t size) {
    open_.ids.push_back(id);
    open_.sources.push_back(std::move(source));
    open_.bytes += size;
    lastOffered_ = id;
    if (open_.ids.size() >= GROUP_FILES || open_.bytes >= GROUP_BYTES) flush();
}

void WholeFileHashAhead::flush() {
    if (open_.ids.empty()) return;
    Group group = std::move(open_);
    open_ = Group{};
    pool_.submit(
        [this, sources = std::move(group.sources)](std::stop_token stop) {
            Digests out;
            out.reserve(sources.size());
            std::optional<Keeping> keeping;
            if (held_) keeping.emplace(Keeping{*held_});
            for (const auto& source : sources) {
                if (stop.stop_requested()) throw InterruptedException();
                try {
                    out.emplace_back(reader_ ? reader_(source, stop)
                                             : digestOf(source, stop, keeping ? &*keeping : nullptr, duringRead_));
                } catch (const InterruptedException&) {
                    throw;
                } catch (const std::exception&) {
                    // A reading that failed (out of memory, no digest) only
                    // costs the producer a reading of its own.
                    out.emplace_back(std::nullopt);
                }
            }
            return out;
        },
        group.bytes);
    queued_.push_back(std::move(group.ids));
}

bool WholeFileHashAhead::nextGroup() {
    if (queued_.empty()) flush();
    if (queued_.empty()) return false;
    currentIds_ = std::move(queued_.front());
    queued_.pop_front();
    next_ = 0;
    try {
        current_ = pool_.takeNext();
    } catch (const InterruptedException&) {
        throw;
    } catch (const std::exception&) {
        current_.clear();
    }
    current_.resize(currentIds_.size());
    return true;
}

std::optional<AheadDigest> WholeFileHashAhead::take(std::int64_t id) {
    for (;;) {
        if (next_ == currentIds_.size()) {
            // The open group is only sent when one of its rows is wanted.
            if (queued_.empty() && (open_.ids.empty() || open_.ids.front() > id)) return std::nullopt;
            if (!nextGroup()) return std::nullopt;
            continue;
        }
        const std::int64_t at = currentIds_[next_];
        if (at > id) return std::nullopt;
        std::optional<AheadDigest> digest = std::move(current_[next_]);
        ++next_;
        if (at == id) return digest;
    }
}

}  // namespace quillon
