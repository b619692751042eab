/*
 * Turns the outcome of a device registration into the texts to show and to log. One function picks
 * them by the status of the answer; the other two take no status and serve failures that are
 * decided before such an answer counts. Nothing is kept between calls: fixed texts come from the
 * literals, branded ones from the WhiteLabel passed in.
 */
#include "agent/RegistrationFailures.h"

#include "model/HttpStatusCodes.h"
#include "model/OssoryClientConstants.h"
#include "model/RegistrationLiterals.h"

namespace quillon {

std::optional<RegistrationFailure> registrationFailureFor(std::int32_t status, const WhiteLabel& wl) {
    using L = RegistrationLiterals;
    // The labels come from two constant classes and from this module's own header, yet share one
    // switch, so a new label must differ in value from all the others or the switch does not
    // compile.
    switch (status) {
        // An empty result means there is no box to show, so callers test the optional before
        // reading it: 30 gives none, while 3 gives the blocked-device texts.
        case OssoryClientConstants::CREATED_RESPONSE:
        case OssoryClientConstants::USER_DEVICE_ALREADY_REGISTERED:
            return std::nullopt;
        case OssoryClientConstants::USERNAME_PASSWORD_AUTHENTHICATION_FAILED:
            return RegistrationFailure{L::USER_VERIFICATION_TITLE, L::USER_VERIFICATION_MESSAGE,
                                       "registering device failed due to USERNAME_PASSWORD_AUTHENTHICATION_FAILED"};
        case HttpStatusCodes::HTTP_CONFLICTING_DEVICE:
            return RegistrationFailure{L::CONFLICTING_DEVICE_ERROR_TITLE, L::CONFLICTING_DEVICE_ERROR_MESSAGE,
                                       "Registering device failed due to HTTP_CONFLICTING_DEVICE"};
        case HttpStatusCodes::HTTP_AUTO_SYNC_BACKUP_DISABLED:
            return RegistrationFailure{L::USER_SYNC_BACK_DISABLED_ERROR_TITLE, wl.USER_SYNC_BACK_DISABLED_ERROR_MESSAGE,
                                       "registering device failed due to HTTP_AUTO_SYNC_BACKUP_DISABLED"};
        case REGISTRATION_DEVICE_BLOCKED:
            return RegistrationFailure{L::DEVICE_BLOCKED_ERROR_TITLE, L::DEVICE_BLOCKED_ERROR_MESSAGE(wl),
                                       "registering device failed due to DEVICE_UNAUTHORIZED_CONNECTION"};
        case OssoryClientConstants::USER_NO_CLOUDS_ATTACHED:
            return RegistrationFailure{L::NO_CLOUDS_ATTACHED_TITLE, L::NO_CLOUDS_ATTACHED_ERROR_MESSAGE(wl),
                                       "Registering device failed due to USER_NO_CLOUDS_ATTACHED"};
        case HttpStatusCodes::HTTP_FORBIDDEN:
            return RegistrationFailure{L::USER_ACCOUNT_NOT_ACTIVE_TITLE, L::USER_ACCOUNT_NOT_ACTIVE,
                                       "Registering device failed due to USER_ACCOUNT_NOT_ACTIVE"};
        case REGISTRATION_SERVICE_UNAVAILABLE:
            return RegistrationFailure{L::SERVICE_UNAVAILABLE_TITLE, L::SERVICE_UNAVAILABLE,
                                       "Registering device failed due to SERVICE_UNAVAILABLE"};
        // Keeps an unlisted status from passing as a success; a further status that is no failure
        // needs its own label beside the two at the top.
        default:
            return RegistrationFailure{L::DEVICE_REGISTRATION_ERROR_TITLE(wl), L::DEVICE_REGISTRATION_ERROR_MESSAGE(wl),
                                       "Registering device failed due to undefined exception "};
    }
}

RegistrationFailure cloudNotReachableFailure(const WhiteLabel& wl) {
    return RegistrationFailure{wl.STATUS_CLOUD_UNREACHABLE, RegistrationLiterals::DEVICE_CONNECTION_ERROR_MESSAGE,
                               "Registering device failed: the cloud is not reachable"};
}

RegistrationFailure unknownCloudFailure(const WhiteLabel& wl) {
    // The title equals the one of the default case above, so only the message and the log line
    // tell the two failures apart.
    return RegistrationFailure{RegistrationLiterals::DEVICE_REGISTRATION_ERROR_TITLE(wl),
                               RegistrationLiterals::DEVICE_REGISTRATION_FILE_SYSTEM_ERROR,
                               "Registering device failed: the cloud name is not known"};
}

}  // namespace quillon
