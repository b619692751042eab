#pragma once
// Whole files hashed ahead of the backup producer on a pool of threads: the
// producer offers the rows it will reach next that it sends whole, the pool
// reads them side by side, and the producer takes each digest when it reaches
// the row, in row order, so the engine's queue gets the same records in the
// same order as when the producer reads file after file.
//
// Each digest carries the size and time the file had when it was read (taken
// before reading, as the producer's own digest does), so the upload's check
// that the file is unchanged since its digest holds either way.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "model/OrderedWorkPool.h"
#include "model/Text.h"

namespace quillon {

struct AheadDigest {
    int statError = 0;         // errno of the stat before reading; 0: it succeeded
    std::int64_t size = 0;     // bytes, at that stat
    std::int64_t mtimeMs = 0;  // modification time, at that stat
    Text md5;                  // as MD5Generator::generateMD5OfFile gives it

    // A digest the producer can use as its own (anything else it reads again).
    bool usable() const { return statError == 0 && md5 && *md5 != "null"; }
};

class WholeFileHashAhead {
  public:
    using Reader = std::function<AheadDigest(const std::string& source, std::stop_token stop)>;

    // `threads` 0: one per hardware thread. At most two files per thread are
    // read or waiting to be taken. `reader` reads one file (digestOf unless a
    // test sets another).
    WholeFileHashAhead(unsigned threads, std::stop_token stop, Reader reader = {});

    // True when another file can be offered now.
    bool hasRoom() const { return pool_.hasRoom(); }
    // Reads the file at `source` for row `id` (ids offered in increasing order).
    void offer(std::int64_t id, std::string source, std::uint64_t size);
    // The highest id offered so far (0 before the first).
    std::int64_t lastOffered() const { return lastOffered_; }
    // The digest of row `id` when it was offered; the digests of rows before
    // it that were never taken are dropped, whatever their reading gave. None
    // when `id` was not offered or its reading failed with an error (the
    // producer then reads the file itself). Throws InterruptedException when
    // stopped.
    std::optional<AheadDigest> take(std::int64_t id);

    // Reads one file as the pool does (stat, then the digest).
    static AheadDigest digestOf(const std::string& source, std::stop_token stop = {});

  private:
    // The next result, or none when its job failed (a stop still throws).
    std::optional<AheadDigest> takeNextQuietly();

    Reader reader_;
    OrderedWorkPool<AheadDigest> pool_;
    std::deque<std::int64_t> ids_;  // offered, not taken, in order
    std::int64_t lastOffered_ = 0;
};

}  // namespace quillon
