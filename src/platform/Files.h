#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillon::platform {

// Replaces the file's content as one step: the bytes go to a temporary file in
// the same folder, are flushed to disk, get the mode, and the temporary file is
// renamed over the target. Readers see the old or the new content, never a
// mix; a failure leaves the old file as it was. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600);

// Removes the temporary files that writeFileAtomically leaves in the folder
// when the process is killed mid-write (".<name>.tmp-XXXXXX", regular files
// last changed more than `minimumAge` ago, so a write running in another
// process keeps its file). Returns how many were removed; never throws.
std::size_t removeStaleTemporaries(const std::filesystem::path& folder,
                                   std::chrono::seconds minimumAge = std::chrono::seconds(60));

// Reads a whole file. Throws std::system_error when it cannot be opened or read.
std::string readWholeFile(const std::filesystem::path& file);

}  // namespace quillon::platform
