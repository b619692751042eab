#pragma once
// Result codes that the server-request families return to their callers.
// Codes are compared only within their own family, so the same number may
// mean different things in two families (an upload result of 3 is success, a
// download result of 3 an internal error).

namespace quillon {

struct AdapterResponseCodes {
    AdapterResponseCodes() = delete;

    // Device registration.
    static constexpr int DEVICE_ERROR = 0;
    static constexpr int DEVICE_CONFLICT = 1;
    static constexpr int DEVICE_UNIQUE = 2;
    static constexpr int DEVICE_UNAUTHORIZED_CONNECTION = 3;

    // File upload.
    static constexpr int FILE_UPLOAD_RESPONSE_NULL = 1;
    static constexpr int FILE_UPLOAD_RESPONSE_FAILED = 2;
    static constexpr int FILE_UPLOAD_SUCCESS = 3;
    static constexpr int FILE_UPLOAD_CONFLICT = 4;

    // File download.
    static constexpr int FILE_DOWNLOAD_RESPONSE_NULL = 1;
    static constexpr int FILE_DOWNLOAD_RESPONSE_FAILED = 2;
    static constexpr int FILE_DOWNLOAD_INTERNAL_ERROR = 3;
    static constexpr int FILE_DOWNLOAD_SUCESS = 4;
    static constexpr int FILE_DOWNLOAD_FILE_NOT_FOUND = 5;

    // Any request.
    static constexpr int NULL_RESPONSE = 1002;
    static constexpr int FILE_TOO_LARGE_FOR_CLOUD_DISK_FULL = 1007;
    static constexpr int AUTH_TOKEN_ERROR = 1008;
    static constexpr int DEVICE_BLOCKED = 1009;
    static constexpr int OPERATION_UNAUTHORIZED_FOR_FILE = 1010;
    static constexpr int USER_STORAGE_EXCEEDED = 1011;
    static constexpr int SERVER_DOWN = 1012;
};

}  // namespace quillon
