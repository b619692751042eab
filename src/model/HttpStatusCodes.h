#pragma once
// Status numbers the server answers with: the plain HTTP ones and the
// server's own. These are plain constants and not an enumeration because the
// server reuses numbers: 425, 507 and 204 each carry two meanings, and a
// caller that tests them one after the other takes the first test it makes.

namespace quillon {

struct HttpStatusCodes {
    HttpStatusCodes() = delete;

    static constexpr int HTTP_OK = 200;
    static constexpr int HTTP_CREATED = 201;
    static constexpr int HTTP_ACCEPTED = 202;
    static constexpr int HTTP_NO_RESPONSE = 204;
    static constexpr int HTTP_PARTIAL_CONTENT = 206;
    static constexpr int HTTP_REDIRECTION_MOVED = 301;
    static constexpr int HTTP_BAD_REQUEST = 400;
    static constexpr int HTTP_UNAUTHORIZED = 401;
    static constexpr int HTTP_FORBIDDEN = 403;
    static constexpr int HTTP_NOT_FOUND = 404;
    static constexpr int HTTP_REQUEST_TIMEOUT = 408;
    static constexpr int HTTP_CONFLICT = 409;
    static constexpr int HTTP_PRECONDITION_FAILED = 412;
    static constexpr int HTTP_UNSUPPORTED_MEDIA_TYPE = 415;
    static constexpr int HTTP_USERDEVICE_BLOCKED = 420;
    static constexpr int HTTP_DEVICE_SESSION_EXPIRED = 421;
    static constexpr int HTTP_USER_NOCLOUDS_ATTACHED = 422;
    static constexpr int HTTP_MULTIPLE_USER_LOGIN = 424;
    static constexpr int HTTP_IN_PROGRESS = 425;
    static constexpr int HTTP_CONFLICTING_DEVICE = 426;
    static constexpr int HTTP_ATTACHED_STORAGE_NOTFOUND = 427;
    // Same number as HTTP_IN_PROGRESS: sync and backup are both switched off
    // for the user (answered to a registration).
    static constexpr int HTTP_AUTO_SYNC_BACKUP_DISABLED = 425;
    static constexpr int HTTP_INTERNAL_ERROR = 500;
    static constexpr int HTTP_NOT_IMPLEMENTED = 501;
    static constexpr int HTTP_SERVER_OVERLOAD = 502;
    static constexpr int HTTP_FILE_NOT_FOUND = 507;
    // Same number as HTTP_FILE_NOT_FOUND.
    static constexpr int HTTP_SERVER_DISKFULL = 507;
    static constexpr int HTTP_FILE_FOUND = 302;
    // Same number as HTTP_NO_RESPONSE.
    static constexpr int HTTP_ODB_TOKEN_EXPIRED = 204;
    static constexpr int HTTP_SERVER_DOWN = 503;
    static constexpr int HTTP_BACKUP_RUNNING = 600;
    static constexpr int HTTP_RESTORE_RUNNNG = 601;
    static constexpr int HTTP_INVALID_PATH = 602;
    static constexpr int HTTP_STORAGE_EXCEED_FOR_USER = 449;
};

}  // namespace quillon
