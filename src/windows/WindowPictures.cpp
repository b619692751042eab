#include "windows/WindowPictures.h"

#include <QString>
#include <cstdlib>

#include "model/PropertyHelper.h"
#include "model/SyncConstants.h"

namespace quillon {

std::filesystem::path WindowPictures::path(const std::string& name) {
    std::filesystem::path root;
    if (const char* env = std::getenv(RESOURCE_DIR_ENV); env && *env) {
        root = env;
    } else {
        // The resources are installed beside the program, as the white-label file is.
        root = PropertyHelper::packagedWhiteLabelPath().parent_path() / SyncConstants::RESOURCE;
    }
    return root / SyncConstants::IMG / name;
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
