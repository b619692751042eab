#pragma once
// Helpers of the upload workers and status reports: splitting a large file
// into numbered parts named after their own MD5, a short file-name-safe code
// of a text, the list of usable drives with their size and use, a sleep with
// doubling back-off, and writing a file whole.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "model/Text.h"
#include "model/fs/PartFolder.h"
#include "platform/Platform.h"

namespace quillon {

// The source of a split changed while it was being split (see splitAndWrite).
class SourceChangedWhileSplit : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CorvanaFileSystemUtils {
  public:
    // Largest part size: a part must fit a 32-bit signed byte count.
    static constexpr std::int32_t MAX_PART_SIZE_MB = 2047;

    // Splits the file into parts "part%09d.<md5>" (from 1) inside the open
    // part folder (through its descriptor only), each holding partSizeMB MiB of the source (the last one the
    // rest), gzip-compressed when `compress`; each name carries the MD5 of the
    // part's bytes as written. The digest is taken while the part is written
    // (one pass over the source; a second thread writes while the next block
    // is digested). Returns the source bytes the parts hold (0 for a missing
    // or empty source, which writes nothing); a source that is not a regular
    // file (a link, a FIFO) is refused. The source's size, modification time
    // and change time are looked at again after every part: when any of them
    // moved (the file was written, truncated or grown, even with its old time
    // put back) SourceChangedWhileSplit is thrown, since the parts would join
    // into content that never existed. Throws std::invalid_argument for a part
    // size outside 1..MAX_PART_SIZE_MB (nothing is written), std::system_error
    // for read and write errors; on any error the part being written is
    // removed, parts already finished stay. `cut`, when given, takes the
    // source's status the parts were cut from, once the split is over and the
    // file still has that status under its name (left untouched otherwise:
    // a file renamed over while it was split, or a source with nothing to
    // split).
    std::int64_t splitAndWrite(const std::filesystem::path& sourcePath, const fs::PartFolder& partFolder,
                               std::int32_t partSizeMB, bool compress, struct stat* cut = nullptr) const;
    // The same into the existing folder at that path (opened first, never
    // through a link).
    std::int64_t splitAndWrite(const std::filesystem::path& sourcePath, const std::filesystem::path& partFolder,
                               std::int32_t partSizeMB, bool compress, struct stat* cut = nullptr) const;

    // The 22-character code of a text: Base64 of the MD5 of its UTF-8 bytes
    // without the "==" padding, "/" turned into "_". Empty for an absent or
    // empty text.
    std::string convertStringTOBase64(const Text& text) const;

    // "root;total;used|" for every usable local drive, in the platform's
    // order (used = total minus usable). Drive letters are written in lower
    // case; mount points on Linux keep their case.
    std::string getSystemSpace() const;

    // True for a removable disk, a network drive or an optical drive.
    static bool isDriveNotValid(const platform::FileSystemRoot& drive);
    // True for a root that is not a drive for user files (a pseudo file
    // system) or that cannot be used (no size known).
    static bool isDriveSkip(const platform::FileSystemRoot& drive);

    // Sleeps the given time (cut short by the stop token) and returns twice
    // the time, the caller's next waiting time; the doubling saturates.
    std::int64_t sleepForGivenTime(std::int64_t milliseconds, std::stop_token stop = {}) const;

    // Replaces the file with the data as one step (temporary file and rename):
    // a failure leaves the old content. An existing file keeps its mode; a
    // new one is private to the user.
    void write(std::string_view data, const std::filesystem::path& path) const;

    // Called with the number of parts finished after each part of a split
    // (tests use it to change the source in the middle of a split).
    std::function<void(std::int64_t partsWritten)> afterPart;
};

}  // namespace quillon
