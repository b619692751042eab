#pragma once
// The windows' pictures, found as PictureFiles finds them. A missing or
// unreadable picture gives a null pixmap: the item shows none.

#include <QPixmap>
#include <string>

namespace quillon {

class WindowPictures {
  public:
    // The picture, scaled to size × size when size > 0.
    static QPixmap picture(const std::string& name, int size = 0);
    // The window picture (white-label "Task-Bar-Icon"), 72 × 72.
    static QPixmap windowPicture();
};

}  // namespace quillon
