#pragma once
// What a refused device registration tells the user: the box title, its
// message and the log line, by the status of the registration answer.

#include <cstdint>
#include <optional>
#include <string>

#include "model/PropertyHelper.h"

namespace quillon {

struct RegistrationFailure {
    std::string title;
    std::string message;
    std::string logLine;
    bool operator==(const RegistrationFailure&) const = default;
};

// Statuses of the registration answer that the shared constants do not name.
inline constexpr std::int32_t REGISTRATION_DEVICE_BLOCKED = 3;
inline constexpr std::int32_t REGISTRATION_SERVICE_UNAVAILABLE = 1012;

// The failure for `status`; none for the two statuses that are not failures
// (registered, 30; another device registered, 409). Every status the table
// does not know (a server error, no or an unreadable answer, ...) gets the
// generic unknown-cloud box.
std::optional<RegistrationFailure> registrationFailureFor(std::int32_t status, const WhiteLabel& wl);

// The failure when the cloud could not be reached at all: its lookup did not
// answer, or no address of it accepted a connection or answered in time. A
// server that answers is never this.
RegistrationFailure cloudNotReachableFailure(const WhiteLabel& wl);

// The failure when the cloud-address lookup answered that it does not know
// the installation name and no vault server stands in: the unknown-cloud
// title with the "not mapped" text.
RegistrationFailure unknownCloudFailure(const WhiteLabel& wl);

}  // namespace quillon
