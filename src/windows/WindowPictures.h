#pragma once
// The windows' pictures, under "resource" / "img" beside the program (or in
// the folder QUILLON_RESOURCE_DIR names, which holds "img"). A missing or
// unreadable picture gives a null pixmap: the item shows none.

#include <QPixmap>
#include <filesystem>
#include <string>

namespace quillon {

class WindowPictures {
  public:
    static constexpr const char* RESOURCE_DIR_ENV = "QUILLON_RESOURCE_DIR";

    static std::filesystem::path path(const std::string& name);
    // A picture named by a path: as it stands when that file exists (a
    // relative path is taken from the working folder), else a relative path
    // that ends in "img" / <name> is looked up with path(<name>), so that
    // "resource/img/Tray.png" is found from any working folder.
    static std::filesystem::path locate(const std::string& given);
    // The picture, scaled to size × size when size > 0.
    static QPixmap picture(const std::string& name, int size = 0);
    // The window picture (white-label "Task-Bar-Icon"), 72 × 72.
    static QPixmap windowPicture();
};

}  // namespace quillon
