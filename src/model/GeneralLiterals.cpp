/*
 * Supplies the argument-free forms of the two white-label texts by passing the loaded property
 * values to the one-argument overloads.
 */
#include "model/GeneralLiterals.h"

namespace quillon {

const std::string& GeneralLiterals::DEVICE_BLOCKED_MESSAGE_TOOLTIP() {
    return DEVICE_BLOCKED_MESSAGE_TOOLTIP(PropertyHelper::values());
}

const std::string& GeneralLiterals::LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP() {
    return LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP(PropertyHelper::values());
}

}  // namespace quillon
