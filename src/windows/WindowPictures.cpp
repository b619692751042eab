#include "windows/WindowPictures.h"

#include <QString>

#include "model/PropertyHelper.h"

namespace quillon {

std::filesystem::path WindowPictures::path(const std::string& name) {
    return PictureFiles::path(name);
}

std::filesystem::path WindowPictures::locate(const std::string& given) {
    return PictureFiles::locate(given);
}

QPixmap WindowPictures::picture(const std::string& name, int size) {
    if (name.empty()) return {};
    QPixmap pixmap;
    if (!pixmap.load(QString::fromStdString(path(name).string()))) return {};
    if (size > 0) return pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return pixmap;
}

QPixmap WindowPictures::windowPicture() {
    return picture(PropertyHelper::values().TASK_BAR_ICON, 72);
}

}  // namespace quillon
