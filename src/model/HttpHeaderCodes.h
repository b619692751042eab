/*
 * Keeps the header spellings shared by the server requests in one place, as compile-time C
 * strings. They are part of the protocol with the server, so changing a text changes what is sent
 * or looked up, whereas renaming a constant affects only this program. Several constant names
 * differ from the text they hold; the text is what counts.
 */
#pragma once
// Names of the request and response headers the server requests use (and one
// header value). HEADER_USERNAME and HEADER_KEY_USER_NAME name the same header.

namespace quillon {

struct HttpHeaderCodes {
    HttpHeaderCodes() = delete;

    static constexpr const char* HEADER_MINI_CLOUD_ID = "multi-cloud-id";
    // HTTP ignores case in header names, but a plain string comparison or a map keyed by these
    // texts does not.
    static constexpr const char* HEADER_USERNAME = "userName";
    static constexpr const char* HEADER_PASSWORD = "password";
    static constexpr const char* HEADER_KEY_RELATIVEPATH = "relative-path";
    static constexpr const char* HEADER_KEY_FILENAME = "file-name";
    static constexpr const char* HEADER_KEY_EXTENSION = "extension";
    // Only the constant's name is misspelt; the text sent is "media-type".
    static constexpr const char* HEADER_KEY_MEIDATYPE = "media-type";
    // Not interchangeable with HEADER_KEY_FILE_PATH: "file-path" and "filePath" are different
    // headers, because the hyphen counts. The same goes for "file-name" and "fileName".
    static constexpr const char* HEADER_KEY_FILEPATH = "file-path";
    static constexpr const char* HEADER_KEY_FILEMD5 = "fileMD5";
    static constexpr const char* HEADER_KEY_FILESIZE = "file-size";
    static constexpr const char* HEADER_KEY_FILEMODIFIEDTIMESTAMP = "modified";
    static constexpr const char* HEADER_KEY_FILEMETADATA = "meta-data";
    static constexpr const char* HEADER_KEY_IS_BASE_FOLDER = "is-base-folder";
    static constexpr const char* HEADER_KEY_FILEISFOLDER = "is-folder";
    static constexpr const char* HEADER_KEY_FILEISEXIST = "is-exists";
    static constexpr const char* HEADER_KEY_TOKEN = "token";
    static constexpr const char* HEADER_KEY_FIRST_TIME_REGISTRATION = "firstRegistration";
    static constexpr const char* HEADER_KEY_SYNCENABLED = "sync-enabled";
    static constexpr const char* HEADER_KEY_BACKUPENABLED = "backup-enabled";
    static constexpr const char* HEADER_KEY_PAGESTART = "start";
    static constexpr const char* HEADER_KEY_PAGEROWSREQUIRED = "rows";
    // The name suggests a number, but the header is "version-type"; the version itself has the
    // next constant.
    static constexpr const char* HEADER_KEY_CURRENT_MINOR_VERSION = "version-type";
    static constexpr const char* HEADER_KEY_CURRENT_VERSION = "current-version";
    static constexpr const char* HEADER_KEY_FIRST_TIME_BACKUP = "complete-backup";
    static constexpr const char* HEADER_UPLOAD_CONFLICT = "upload-conflict";
    static constexpr const char* HEADER_KEY_GATEWAY_NAME = "gatewayName";
    static constexpr const char* HEADER_KEY_DEVICE_UUID = "deviceUUID";
    static constexpr const char* HEADER_KEY_BACKUP_ID = "backupId";
    static constexpr const char* HEADER_KEY_CLOUD_NAME = "cloudName";
    static constexpr const char* HEADER_KEY_USER_NAME = "userName";
    static constexpr const char* HEADER_KEY_FILE_PATH = "filePath";
    static constexpr const char* HEADER_KEY_FILE_NAME = "fileName";
    static constexpr const char* HEADER_KEY_BATCHID = "batchId";
    static constexpr const char* HEADER_KEY_DEVICE_NAME = "deviceName";
    static constexpr const char* HEADER_KEY_CONTENT_TYPE = "content-type";
    // A value, to be paired with HEADER_KEY_CONTENT_TYPE, and not a header name.
    static constexpr const char* HEADER_VALUE_APPLICATION_XML = "application/xml";
    static constexpr const char* HEADER_KEY_FILE_CHUNK_NAMES = "fileChunkNames";
    static constexpr const char* HEADER_KEY_OS_TYPE = "osType";
    static constexpr const char* HEADER_KEY_MAX_VERSIONS = "maxVersions";
    static constexpr const char* HEADER_KEY_PRE_GATEWAY_NAME = "prevGatewayName";
    // A header separate from "batchId"; setting one does not set the other.
    static constexpr const char* HEADER_KEY_BATCHID_FOR_BACKUP = "batchIdForBackup";
};

}  // namespace quillon
