#pragma once
// The MD5 of one file of a folder being walked, opened relative to the folder
// without following a link and without blocking on a FIFO.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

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

// Hashes the file `name` of the open folder `dirFd`, reading through `buffer`
// (sized on first use and kept for the next file). Reading ends early when
// `stop` is requested.
FileDigest digestFileAt(int dirFd, const char* name, std::vector<unsigned char>& buffer, std::stop_token stop = {});

// Milliseconds since 1970 of a stat time.
std::int64_t toMillis(const struct timespec& time);

}  // namespace quillon::fs
