#include "backup/WholeFileHashAhead.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "model/Exceptions.h"
#include "model/MD5Generator.h"

namespace quillon {

WholeFileHashAhead::WholeFileHashAhead(unsigned threads, std::stop_token stop, Reader reader)
    : reader_(reader ? std::move(reader) : Reader(&WholeFileHashAhead::digestOf)),
      pool_(WorkPoolLimits{threads == 0 ? hardwareThreads() : threads,
                           2 * static_cast<std::size_t>(threads == 0 ? hardwareThreads() : threads), 0},
            std::move(stop)) {}

AheadDigest WholeFileHashAhead::digestOf(const std::string& source, std::stop_token stop) {
    AheadDigest d;
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        d.statError = errno;
        return d;
    }
    d.size = static_cast<std::int64_t>(st.st_size);
    d.mtimeMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    d.md5 = MD5Generator::generateMD5OfFile(source, std::move(stop));
    return d;
}

void WholeFileHashAhead::offer(std::int64_t id, std::string source, std::uint64_t size) {
    pool_.submit([this, file = std::move(source)](std::stop_token stop) { return reader_(file, std::move(stop)); },
                 size);
    ids_.push_back(id);
    lastOffered_ = id;
}

std::optional<AheadDigest> WholeFileHashAhead::takeNextQuietly() {
    try {
        return pool_.takeNext();
    } catch (const InterruptedException&) {
        throw;
    } catch (const std::exception&) {
        // A reading that failed (out of memory, no digest) only costs the
        // producer a reading of its own.
        return std::nullopt;
    }
}

std::optional<AheadDigest> WholeFileHashAhead::take(std::int64_t id) {
    while (!ids_.empty() && ids_.front() < id) {
        ids_.pop_front();
        takeNextQuietly();
    }
    if (ids_.empty() || ids_.front() != id) return std::nullopt;
    ids_.pop_front();
    return takeNextQuietly();
}

}  // namespace quillon
