/*
 * Loads pictures by the name PictureFiles resolves, scaled on request, and serves the configured
 * window picture.
 */
#include "windows/WindowPictures.h"

#include <QString>

#include "model/PictureFiles.h"
#include "model/PropertyHelper.h"

namespace quillon {

QPixmap WindowPictures::picture(const std::string& name, int size) {
    if (name.empty()) return {};
    QPixmap pixmap;
    if (!pixmap.load(QString::fromStdString(PictureFiles::path(name).string()))) return {};
    // The proportions are kept: a 144 × 72 picture at size 72 becomes 72 × 36.
    if (size > 0) return pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return pixmap;
}

QPixmap WindowPictures::windowPicture() {
    return picture(PropertyHelper::values().TASK_BAR_ICON, 72);
}

}  // namespace quillon
