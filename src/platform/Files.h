#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillon::platform {

// How far writeFileAtomically goes before it returns. Durable: the bytes and
// the rename are flushed to disk, so a power cut keeps the new content.
// Rebuilt: nothing is flushed (no waits on the disk), readers still see the
// old or the new content; only for files that are written again at every
// start (markers that other programs read), which a power cut may leave
// empty or missing until then.
enum class Durability { Durable, Rebuilt };

// Replaces the file's content as one step: the bytes go to a temporary file in
// the same folder, are flushed to disk (see Durability), get the mode, and the
// temporary file is renamed over the target. Readers see the old or the new
// content, never a mix; a failure leaves the old file as it was. Throws
// std::system_error.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600,
                         Durability durability = Durability::Durable);

// Removes the temporary files that writeFileAtomically leaves in the folder
// when the process is killed mid-write (".<name>.tmp-XXXXXX", regular files
// last changed more than `minimumAge` ago, so a write running in another
// process keeps its file). Returns how many were removed; never throws.
std::size_t removeStaleTemporaries(const std::filesystem::path& folder,
                                   std::chrono::seconds minimumAge = std::chrono::seconds(60));

// Reads a whole file. Throws std::system_error when it cannot be opened or read.
std::string readWholeFile(const std::filesystem::path& file);

// `text` with every byte but ASCII letters, digits and `keptPunctuation`
// percent-encoded (upper-case hex).
std::string percentEncoded(std::string_view text, std::string_view keptPunctuation);

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string fileUrlOf(std::string_view absolutePath);

}  // namespace quillon::platform
