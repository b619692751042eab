/*
 * Supplies the loaded white-label values to the overloads that take a WhiteLabel.
 */
#include "model/SyncLiterals.h"

namespace quillon {

const std::string& SyncLiterals::INSYNC_LABEL() {
    return INSYNC_LABEL(PropertyHelper::values());
}

const std::string& SyncLiterals::SYNC_COMPLETE_MESSAGE_TOOLTIP() {
    return SYNC_COMPLETE_MESSAGE_TOOLTIP(PropertyHelper::values());
}

}  // namespace quillon
