/*
 * Builds the relative paths of the agent's resources from a separator supplied by the caller. Each
 * function passes its parts to joinPath, and pictures go through imagePath, which puts the two
 * folder names in front. No path starts with a separator, so each one is resolved against the
 * working directory.
 */
#include "model/SyncConstants.h"

#include <initializer_list>

#include "model/PictureNames.h"

namespace quillon {

namespace {

// Joins the parts with the separator between them.
std::string joinPath(std::string_view sep, std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (std::string_view part : parts) {
        // The separator goes before each part but the first: "/" with "resource" and "About.txt"
        // gives "resource/About.txt". An empty part still gets its separator, so an empty picture
        // name gives "resource/img/".
        if (!first) {
            out += sep;
        }
        out += part;
        first = false;
    }
    return out;
}

// A picture under "resource" sep "img".
std::string imagePath(std::string_view sep, std::string_view picture) {
    return joinPath(sep, {SyncConstants::RESOURCE, SyncConstants::IMG, picture});
}

}  // namespace

std::string SyncConstants::ABOUT_CORVANA_FILE(std::string_view sep) {
    return joinPath(sep, {RESOURCE, "About.txt"});
}

std::string SyncConstants::VALIDATE_IMAGE(std::string_view sep) {
    return imagePath(sep, PictureNames::LOGIN_VALIDATE);
}

std::string SyncConstants::CONSTANTS_TICK_IMAGE_URL(std::string_view sep) {
    return imagePath(sep, PictureNames::LOGIN_TICK);
}

std::string SyncConstants::CONSTANTS_KEYSTORE(std::string_view sep) {
    return joinPath(sep, {RESOURCE, "keystore.jks"});
}

std::string SyncConstants::CORVANA_FOLDER_ICON(std::string_view sep) {
    return imagePath(sep, PictureNames::FOLDER);
}

std::string SyncConstants::SYNCING_IMAGE(std::string_view sep, const WhiteLabel& wl) {
    return imagePath(sep, wl.SYS_TRAY_ICON);
}

// Delegates rather than naming the picture again, so the two cannot drift apart.
std::string SyncConstants::CORVANA_IMAGE(std::string_view sep, const WhiteLabel& wl) {
    return SYNCING_IMAGE(sep, wl);
}

std::string SyncConstants::CURRENTLY_SYNCING_IMAGE(std::string_view sep, const WhiteLabel& wl) {
    return imagePath(sep, wl.SYS_TRAY_CURRENT_SYNCING_ICON);
}

std::string SyncConstants::CORVANA_NAMED_IMAGE(std::string_view sep, const WhiteLabel& wl) {
    return imagePath(sep, wl.TASK_BAR_ICON);
}

std::string SyncConstants::CORVANA_NOINTERNET_ICON(std::string_view sep, const WhiteLabel& wl) {
    return imagePath(sep, wl.NO_INTERNET_ICON);
}

}  // namespace quillon
