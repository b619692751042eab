/*
 * Gives the branded registration texts to callers that have no WhiteLabel at hand: each function
 * passes the process-wide PropertyHelper::values() to the header's overload of the same name,
 * which picks the field. The first call may load the properties file; later calls reuse the loaded
 * values.
 */
#include "model/RegistrationLiterals.h"

namespace quillon {

// The argument selects the header's overload that takes a WhiteLabel, so this is a forward and not
// a recursion.
const std::string& RegistrationLiterals::CORVANA_QUILLON() {
    return CORVANA_QUILLON(PropertyHelper::values());
}

const std::string& RegistrationLiterals::DEVICE_BLOCKED_ERROR_MESSAGE() {
    return DEVICE_BLOCKED_ERROR_MESSAGE(PropertyHelper::values());
}

const std::string& RegistrationLiterals::DEVICE_REGISTRATION_ERROR_TITLE() {
    return DEVICE_REGISTRATION_ERROR_TITLE(PropertyHelper::values());
}

const std::string& RegistrationLiterals::DEVICE_REGISTRATION_ERROR_MESSAGE() {
    return DEVICE_REGISTRATION_ERROR_MESSAGE(PropertyHelper::values());
}

const std::string& RegistrationLiterals::NO_CLOUDS_ATTACHED_ERROR_MESSAGE() {
    return NO_CLOUDS_ATTACHED_ERROR_MESSAGE(PropertyHelper::values());
}

const std::string& RegistrationLiterals::CLOUD_NAME_UI_LABEL() {
    return CLOUD_NAME_UI_LABEL(PropertyHelper::values());
}

const std::string& RegistrationLiterals::CLOUD_NAME_TOOL_TIP() {
    return CLOUD_NAME_TOOL_TIP(PropertyHelper::values());
}

const std::string& RegistrationLiterals::USERNAME_TOOLTIP_LABEL() {
    return USERNAME_TOOLTIP_LABEL(PropertyHelper::values());
}

const std::string& RegistrationLiterals::SUCCESSFULLY_REGISTERED() {
    return SUCCESSFULLY_REGISTERED(PropertyHelper::values());
}

}  // namespace quillon
