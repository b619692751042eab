#pragma once
// Whole files hashed ahead of the backup producer on a pool of threads: the
// producer offers the rows it will reach next that it sends whole, the pool
// reads them side by side, and the producer takes each digest when it reaches
// the row, in row order, so the engine's queue gets the same records in the
// same order as when the producer reads file after file.
//
// Small files go to the pool in groups (up to GROUP_FILES files or until the
// group weighs GROUP_BYTES): one job, one wake-up of a pool thread and one
// hand-over per group instead of per file, which for files of a few KiB cost
// more than reading and hashing them. A group still open when the producer
// reaches one of its rows is sent to the pool then.
//
// Each digest carries the size and times the file had when it was read (the
// open descriptor's, taken before reading, as the producer's own digest
// does), so the upload's check that the file is unchanged since its digest
// holds either way. A file whose size or times moved while it was read (a
// writer that put the old modification time back still moves the change
// time) gets no digest: the bytes read may be a mix that never existed.
//
// Given a HeldContentBudget, the pool keeps the bytes it read of small files
// (up to GROUP_BYTES a group, and while the budget has room) with their
// digests, encoded as their section body: the upload sends that text instead
// of reading and encoding the file again.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backup/HeldContent.h"
#include "model/OrderedWorkPool.h"
#include "model/Text.h"
#include "model/fs/FileDigest.h"

namespace quillon {

struct AheadDigest {
    int statError = 0;         // errno of an open that found no file; 0 otherwise
    std::int64_t size = 0;     // bytes, at that stat
    std::int64_t mtimeMs = 0;  // modification time, at that stat
    std::int64_t ctimeNs = 0;  // change time (ns since 1970), at that stat
    Text md5;                  // as MD5Generator::generateMD5OfFile gives it; none for anything but a regular file
    // The `size` bytes md5 was computed from, when they were kept: the text
    // of their section body (MultiPartBackupAdapter::encodeBody).
    std::shared_ptr<const std::string> body;
    // Without a digest: why the file could not be read (gone, no longer a
    // regular file, unreadable) and the errno of the open or read (0: none).
    fs::FileDigest::Outcome failure = fs::FileDigest::Outcome::Unreadable;
    int error = 0;
    // Without a digest: the file changed while it was read.
    bool changed = false;

    // A digest the producer can use as its own (anything else it reads again).
    bool usable() const { return statError == 0 && md5 && *md5 != "null"; }
};

class WholeFileHashAhead {
  public:
    using Reader = std::function<AheadDigest(const std::string& source, std::stop_token stop)>;
    // Called while a file is read for its digest, after each read, with the
    // bytes read so far (tests: a file written in the middle of its digest).
    using ReadHook = std::function<void(const std::string& source, std::uint64_t read)>;

    static constexpr std::size_t GROUP_FILES = 16;
    static constexpr std::uint64_t GROUP_BYTES = 1 << 20;

    // What one group may still keep of the files it reads.
    struct Keeping {
        HeldContentBudget& budget;
        std::uint64_t room = GROUP_BYTES;
    };

    // `threads` 0: one per hardware thread. At most two groups per thread are
    // read or waiting to be taken. `reader` reads one file (digestOf unless a
    // test sets another). `held`: where the content of small files is kept
    // (none: only digests are taken). `duringRead`: given to digestOf.
    WholeFileHashAhead(unsigned threads, std::stop_token stop, Reader reader = {},
                       std::shared_ptr<HeldContentBudget> held = {}, ReadHook duringRead = {});

    // True when another file can be offered now.
    bool hasRoom() const { return pool_.hasRoom(); }
    // Reads the file at `source` for row `id` (ids offered in increasing order).
    void offer(std::int64_t id, std::string source, std::uint64_t size);
    // Sends the open group to the pool now (the producer offered what it
    // could see).
    void flush();
    // The highest id offered so far (0 before the first).
    std::int64_t lastOffered() const { return lastOffered_; }
    // The digest of row `id` when it was offered; the digests of rows before
    // it that were never taken are dropped, whatever their reading gave. None
    // when `id` was not offered or its reading failed with an error (the
    // producer then reads the file itself). Throws InterruptedException when
    // stopped.
    std::optional<AheadDigest> take(std::int64_t id);

    // Reads one file as the pool does: opens it without following a link and
    // without waiting (a link or FIFO put in a file's place is neither
    // followed nor waited on, fs::openSource), takes its size and time from
    // the descriptor, then the digest of a regular file. With `keeping`, a file
    // that fits its room and the budget's is read whole into the thread's
    // buffer and its digest taken from those bytes, whose body text the
    // result keeps (the room taken leaves `keeping`); a file whose size moved
    // while it was read keeps nothing. The open file is looked at again once
    // it was read: when its size or times moved, no digest (`changed`).
    static AheadDigest digestOf(const std::string& source, std::stop_token stop = {}, Keeping* keeping = nullptr,
                                const ReadHook& duringRead = {});

  private:
    using Digests = std::vector<std::optional<AheadDigest>>;
    struct Group {
        std::vector<std::int64_t> ids;
        std::vector<std::string> sources;
        std::uint64_t bytes = 0;
    };

    // Moves on to the next group's digests; false when nothing more was offered.
    bool nextGroup();

    Reader reader_;
    std::shared_ptr<HeldContentBudget> held_;
    ReadHook duringRead_;
    OrderedWorkPool<Digests> pool_;
    Group open_;                                    // offered, not yet sent to the pool
    std::deque<std::vector<std::int64_t>> queued_;  // the ids of the groups sent, in order
    std::vector<std::int64_t> currentIds_;          // the group being taken
    Digests current_;
    std::size_t next_ = 0;  // its first row not taken
    std::int64_t lastOffered_ = 0;
};

}  // namespace quillon
