#include "backup/WholeFileHashAhead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "platform/UniqueFd.h"

namespace quillon {

WholeFileHashAhead::WholeFileHashAhead(unsigned threads, std::stop_token stop, Reader reader)
    : reader_(reader ? std::move(reader) : Reader(&WholeFileHashAhead::digestOf)),
      pool_(WorkPoolLimits{threads == 0 ? hardwareThreads() : threads,
                           2 * static_cast<std::size_t>(threads == 0 ? hardwareThreads() : threads), 0},
            std::move(stop)) {}

AheadDigest WholeFileHashAhead::digestOf(const std::string& source, std::stop_token stop) {
    AheadDigest d;
    const platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd) {
        // A file that cannot be opened but is there (no permission) is no
        // stat failure: it has no digest.
        if (::stat(source.c_str(), &st) != 0) d.statError = errno;
        return d;
    }
    if (::fstat(fd.get(), &st) != 0) {
        d.statError = errno;
        return d;
    }
    d.size = static_cast<std::int64_t>(st.st_size);
    d.mtimeMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (!S_ISREG(st.st_mode)) return d;
    // Reads of a regular file ignore the flag the open needed; a large one
    // is read ahead further.
    if (st.st_size > static_cast<off_t>(GROUP_BYTES)) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    d.md5 = MD5Generator::generateMD5OfOpenFile(fd.get(), source, std::move(stop));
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
            for (const auto& source : sources) {
                if (stop.stop_requested()) throw InterruptedException();
                try {
                    out.emplace_back(reader_(source, stop));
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
