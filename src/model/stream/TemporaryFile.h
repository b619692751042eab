#pragma once
// A download's temporary file beside its target. The bytes go to the
// temporary file; commit() renames it over the target, so the target holds
// either its old content or the complete new one, never a part. A temporary
// file that is not committed is removed (also when the owner fails). The
// target's folder is held open: the file is created, renamed and removed
// relative to it, never through its path again.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace quillon::stream {

class TemporaryFile {
  public:
    // Creates the temporary file in the target's folder, which must exist.
    // Throws std::system_error.
    explicit TemporaryFile(std::filesystem::path target);
    // Creates it in the open folder `folder`, the target's folder (the
    // target's path names it in messages), with `mode` (the umask applies
    // too).
    TemporaryFile(const platform::UniqueFd& folder, std::filesystem::path target, mode_t mode);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& path() const { return temp_; }
    std::uint64_t size() const { return size_; }

    // Appends the bytes. Throws std::system_error.
    void write(std::string_view bytes);
    // Gives the file its last-modified time (milliseconds since 1970), after
    // its last bytes. False when it cannot be set.
    bool setLastModified(std::int64_t millis);
    // Replaces the target with the temporary file. When a file is there
    // already the new content is flushed to disk first, so that a crash
    // cannot leave an empty file in place of the old one. Throws
    // std::system_error.
    void commit();
    // Removes the temporary file.
    void discard();

  private:
    void create(mode_t mode);

    std::filesystem::path target_;
    std::filesystem::path temp_;
    platform::UniqueFd folder_;
    platform::UniqueFd fd_;
    std::uint64_t size_ = 0;
};

// A suffix no other temporary file of this process (or another) uses:
// ".<pid>.<time>.<counter>.qntmp".
std::string uniqueTemporarySuffix();

// Removes the temporary files of dead processes from the folder (not below
// it): what a download killed while a file arrived left behind. A temporary
// file of this process or of a process still running stays.
void removeLeftoverTemporaries(const std::filesystem::path& folder);
void removeLeftoverTemporaries(const platform::UniqueFd& folder);

// Sets a file's last-modified time (milliseconds since 1970). False when it
// cannot be set.
bool setLastModified(const std::filesystem::path& file, std::int64_t millis);

}  // namespace quillon::stream
