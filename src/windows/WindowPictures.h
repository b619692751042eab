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
    // The picture, scaled to size × size when size > 0.
    static QPixmap picture(const std::string& name, int size = 0);
    // The window picture (white-label "Task-Bar-Icon"), 72 × 72.
    static QPixmap windowPicture();
};

}  // namespace quillon
