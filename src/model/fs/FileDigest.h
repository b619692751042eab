#pragma once
// The MD5 of one file of a folder being walked, opened relative to the folder
// without following a link and without blocking on a FIFO; and the one way
// the backup opens a file of the user's to read it.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace quillon::fs {

struct FileDigest {
    enum class Outcome {
        Hashed,      // md5 and mtimeMs hold the file's digest and time
        Gone,        // the file no longer exists
        NotRegular,  // the name now stands for a link, folder or special file
        Unreadable   // it exists but cannot be opened or read; error holds errno
                     // (ECANCELED: the stop was requested while it was read)
    };
    Outcome outcome = Outcome::Unreadable;
    std::string md5;  // lower-case hexadecimal
    std::int64_t mtimeMs = 0;
    int error = 0;
};

// A file opened to be read for a backup: never through a link put in its
// place, never waiting on a FIFO (O_NOFOLLOW | O_NONBLOCK), and only a
// regular file (fstat after the open). Reads of a regular file ignore the
// non-blocking flag.
struct OpenedSource {
    // Hashed: opened (fd and st hold the file); otherwise why not, with
    // errno in error.
    FileDigest::Outcome outcome = FileDigest::Outcome::Unreadable;
    platform::UniqueFd fd;
    struct stat st {};
    int error = 0;

    bool opened() const { return outcome == FileDigest::Outcome::Hashed; }
};

// Opens `name` relative to the folder `dirFd` (AT_FDCWD: an absolute or
// working-folder path) as above.
OpenedSource openSourceAt(int dirFd, const char* name);
inline OpenedSource openSource(const std::string& path) {
    return openSourceAt(AT_FDCWD, path.c_str());
}

// Hashes the file `name` of the open folder `dirFd`, reading through `buffer`
// (sized on first use and kept for the next file). Reading ends early when
// `stop` is requested.
FileDigest digestFileAt(int dirFd, const char* name, std::vector<unsigned char>& buffer, std::stop_token stop = {});

// Milliseconds since 1970 of a stat time.
std::int64_t toMillis(const struct timespec& time);
// Nanoseconds since 1970 of a stat time.
std::int64_t toNanos(const struct timespec& time);

// True while size, modification time and change time are those of
// `before`: a write, a truncation or an extension moves the change time even
// when the writer puts the old modification time back (`cp -p`, `tar x`,
// `rsync -t --inplace`). A moved change time is forgiven only once no name
// leads to the file (renamed over or removed); a link made or removed
// meanwhile counts as a change.
bool sameContentStamp(const struct stat& before, const struct stat& now);

}  // namespace quillon::fs
