#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace quillon::testing {

// A fresh folder below the system temporary folder, removed with its content
// when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Writes the bytes to the file (creating parent folders) and returns its path.
std::filesystem::path writeFile(const std::filesystem::path& file, std::string_view bytes);
// Reads a whole file as bytes.
std::string readFile(const std::filesystem::path& file);

}  // namespace quillon::testing
