/*
 * Turns a picture's name, or a path naming one, into a path on disk. A given path that is empty,
 * absolute or present comes back as it is, while a bare name or one in an "img" folder is rebuilt
 * under the resource root. That root is worked out anew on each call, and the rebuilt path is not
 * checked for existence.
 */
#include "model/PictureFiles.h"

#include <cstdlib>

#include "model/PropertyHelper.h"
#include "model/SyncConstants.h"

namespace quillon {

std::filesystem::path PictureFiles::path(const std::string& name) {
    std::filesystem::path root;
    if (const char* env = std::getenv(RESOURCE_DIR_ENV); env && *env) {
        root = env;
    } else {
        // The resources are installed beside the program, as the white-label file is.
        root = PropertyHelper::packagedWhiteLabelPath().parent_path() / SyncConstants::RESOURCE;
    }
    return root / SyncConstants::IMG / name;
}

std::filesystem::path PictureFiles::locate(const std::string& given) {
    const std::filesystem::path asGiven(given);
    std::error_code ec;
    if (given.empty() || asGiven.is_absolute() || std::filesystem::exists(asGiven, ec)) return asGiven;
    // Either separator: the tray's paths are joined with the platform's.
    const auto cut = given.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? given : given.substr(cut + 1);
    const std::string folder = cut == std::string::npos ? std::string() : given.substr(0, cut);
    // The separator is part of the comparison, so "resource/img" matches but "resource/myimg" does
    // not.
    const bool inImg = folder == SyncConstants::IMG || folder.ends_with(std::string("/") + SyncConstants::IMG) ||
                       folder.ends_with(std::string("\\") + SyncConstants::IMG);
    return inImg || cut == std::string::npos ? path(name) : asGiven;
}

}  // namespace quillon
