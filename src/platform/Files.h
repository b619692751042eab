#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillon::platform {

// Replaces the file's content as one step: the bytes go to a temporary file in
// the same folder, are flushed to disk, get the mode, and the temporary file is
// renamed over the target. Readers see the old or the new content, never a
// mix; a failure leaves the old file as it was. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600);

// Reads a whole file. Throws std::system_error when it cannot be opened or read.
std::string readWholeFile(const std::filesystem::path& file);

}  // namespace quillon::platform
