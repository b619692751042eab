#pragma once
// Frame count and per-frame delays of an animated GIF (the tray's busy
// animation). Only the file's structure is read; no picture is decoded here
// (the tray view draws the frames).

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

class FrameSourceError : public std::runtime_error {
  public:
    FrameSourceError(bool missing, const std::string& what) : std::runtime_error(what), missing_(missing) {}
    // True when the file does not exist (or is not a regular file).
    bool missing() const { return missing_; }

  private:
    bool missing_;
};

class FrameSource {
  public:
    // Files larger than this are refused as corrupt.
    static constexpr std::size_t MAX_FILE_BYTES = 16u << 20;
    static constexpr std::size_t MAX_FRAMES = 10000;

    // Throws FrameSourceError when the file is missing, cannot be read, is
    // not a GIF or holds no frame.
    static FrameSource fromFile(const std::string& path);
    static FrameSource fromBytes(std::string_view bytes);

    std::size_t frameCount() const { return delays_.size(); }
    // The delay of frame `index` in hundredths of a second, as the file gives it.
    int delay(std::size_t index) const { return delays_.at(index); }
    const std::vector<int>& delays() const { return delays_; }

  private:
    std::vector<int> delays_;
};

}  // namespace quillon
