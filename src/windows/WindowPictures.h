#pragma once
// The windows' pictures, found as PictureFiles finds them. A missing or
// unreadable picture gives a null pixmap: the item shows none.

#include <QPixmap>
#include <filesystem>
#include <string>

#include "model/PictureFiles.h"

namespace quillon {

class WindowPictures {
  public:
    static constexpr const char* RESOURCE_DIR_ENV = PictureFiles::RESOURCE_DIR_ENV;

    // PictureFiles::path and PictureFiles::locate.
    static std::filesystem::path path(const std::string& name);
    static std::filesystem::path locate(const std::string& given);
    // The picture, scaled to size × size when size > 0.
    static QPixmap picture(const std::string& name, int size = 0);
    // The window picture (white-label "Task-Bar-Icon"), 72 × 72.
    static QPixmap windowPicture();
};

}  // namespace quillon
