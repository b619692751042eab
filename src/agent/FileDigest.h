#pragma once
// The SHA-256 of a file's content, as 64 lower-case hexadecimal digits
// (update files the starter refused are remembered by it).

#include <filesystem>
#include <string>

namespace quillon {

// Empty when the file cannot be read (a link is not followed).
std::string sha256OfFile(const std::filesystem::path& file);

}  // namespace quillon
