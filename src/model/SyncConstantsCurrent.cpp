// The forms of SyncConstants for the running agent. The separator is asked of
// the platform on each call rather than kept: it never changes while the
// agent runs, and a test that replaces the platform (playing Windows) sees
// its own separator.
#include "model/SyncConstants.h"
#include "platform/Platform.h"

namespace quillon {

std::string SyncConstants::FILE_SEPARATOR() {
    return platform::current().fileSeparator();
}

std::string SyncConstants::ABOUT_CORVANA_FILE() {
    return ABOUT_CORVANA_FILE(FILE_SEPARATOR());
}

std::string SyncConstants::VALIDATE_IMAGE() {
    return VALIDATE_IMAGE(FILE_SEPARATOR());
}

std::string SyncConstants::CONSTANTS_TICK_IMAGE_URL() {
    return CONSTANTS_TICK_IMAGE_URL(FILE_SEPARATOR());
}

std::string SyncConstants::CONSTANTS_KEYSTORE() {
    return CONSTANTS_KEYSTORE(FILE_SEPARATOR());
}

std::string SyncConstants::CORVANA_FOLDER_ICON() {
    return CORVANA_FOLDER_ICON(FILE_SEPARATOR());
}

std::string SyncConstants::SYNCING_IMAGE() {
    return SYNCING_IMAGE(FILE_SEPARATOR(), PropertyHelper::values());
}

std::string SyncConstants::CORVANA_IMAGE() {
    return CORVANA_IMAGE(FILE_SEPARATOR(), PropertyHelper::values());
}

std::string SyncConstants::CURRENTLY_SYNCING_IMAGE() {
    return CURRENTLY_SYNCING_IMAGE(FILE_SEPARATOR(), PropertyHelper::values());
}

std::string SyncConstants::CORVANA_NAMED_IMAGE() {
    return CORVANA_NAMED_IMAGE(FILE_SEPARATOR(), PropertyHelper::values());
}

std::string SyncConstants::CORVANA_NOINTERNET_ICON() {
    return CORVANA_NOINTERNET_ICON(FILE_SEPARATOR(), PropertyHelper::values());
}

const std::string& SyncConstants::FOLDER_ICON_NAME() {
    return FOLDER_ICON_NAME(PropertyHelper::values());
}

}  // namespace quillon
