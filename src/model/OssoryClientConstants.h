#pragma once
// Result codes of the registration and account requests.

namespace quillon {

struct OssoryClientConstants {
    OssoryClientConstants() = delete;

    static constexpr int USERNAME_PASSWORD_AUTHENTHICATION_FAILED = 8;
    static constexpr int CONFLICT_RESPONSE = 10;
    static constexpr int INTERNAL_ERROR = 20;
    static constexpr int CREATED_RESPONSE = 30;
    static constexpr int NULL_RESPONSE = 80;
    static constexpr int USER_NO_CLOUDS_ATTACHED = 120;
    static constexpr int USER_DEVICE_ALREADY_REGISTERED = 409;
};

}  // namespace quillon
