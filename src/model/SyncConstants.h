#pragma once
// File and folder names of the local layout and the paths of the agent's
// resources (pictures, about text, key store).
//
// Names that contain the platform's file separator, or a picture name taken
// from the white-label properties, are functions. Each comes in two forms:
// one that is given the separator (and the white-label values) and one
// without arguments that asks the running platform and the process-wide
// white-label values. The first form is what the second one uses.

#include <string>
#include <string_view>

#include "model/PropertyHelper.h"

namespace quillon {

struct SyncConstants {
    SyncConstants() = delete;

    // The logging configuration that the agent reads at start-up.
    static constexpr const char* LOGGING_CONFIGURATION_FILE = "logging.properties";

    // The per-level log files.
    static constexpr const char* CORVANA_ERROR_LOG = "Quillon.error";
    static constexpr const char* CORVANA_DEBUG_LOG = "Quillon.debug";
    static constexpr const char* CORVANA_INFO_LOG = "Quillon.info";
    static constexpr const char* CORVANA_WARN_LOG = "Quillon.warn";

    // User-settings key of the sync root's parent folder.
    static constexpr const char* KEY_CORVANA_SYNC_FOLDER = "corvana-folder";

    static constexpr const char* IMG = "img";
    static constexpr const char* CONSTANTS_RESOURCE_FOLDER = "resource";
    static constexpr const char* RESOURCE = "resource";

    // Compressed request and response bodies of the crawl and backup lists,
    // and the folder they are written to.
    static constexpr const char* CRAWL_REQUEST_GZIP_FILENAME = "creq.cvz";
    static constexpr const char* CRAWL_RESPONSE_GZIP_FILENAME = "cres.cvz";
    static constexpr const char* BACKUP_REQUEST_GZIP_FILENAME = "breq.cvz";
    static constexpr const char* BACKUP_RESPONSE_GZIP_FILENAME = "bres.cvz";
    static constexpr const char* CRAWL_GZIP_FOLDERNAME = "requestdata";

    static constexpr const char* TEMPRORY_UPLOAD_FOLDER_NAME = "TempUploadFolder";
    static constexpr const char* TEMPRORY_DOWNLOAD_FOLDER_NAME = "tempDownloadFolder";
    static constexpr const char* TOKEN_FILE_NAME = "token.cvs";
    static constexpr const char* FILE_VERSION_DETAIL = "cvs.ini";
    static constexpr const char* VERSION_KEY = "version";
    static constexpr const char* UPDATE_DOWNLOAD_FOLDER = "updates";
    static constexpr const char* UPDATE_FILE_NAME = "qnupdate.exe";

    static constexpr int DETAILS_INSUFFICIENT = 0;
    static constexpr int LOG_REQUEST_FAILED = 1;
    static constexpr int LOG_REQUEST_SUCCESSFUL = 2;
    static constexpr int DEFAULT_NETWORK_THROTTLE_LIMIT = 2;

    // --- Given the separator (and the white-label values) ---

    // "resource" sep "About.txt"
    static std::string ABOUT_CORVANA_FILE(std::string_view sep);
    // "resource" sep "img" sep "CorvanaValidate.png"
    static std::string VALIDATE_IMAGE(std::string_view sep);
    // "resource" sep "img" sep "gt.png"
    static std::string CONSTANTS_TICK_IMAGE_URL(std::string_view sep);
    // "resource" sep "keystore.jks"
    static std::string CONSTANTS_KEYSTORE(std::string_view sep);
    // "resource" sep "img" sep "folder.png"
    static std::string CORVANA_FOLDER_ICON(std::string_view sep);
    // "resource" sep "img" sep + the tray picture ("Sys-Tray-Icon").
    static std::string SYNCING_IMAGE(std::string_view sep, const WhiteLabel& wl);
    // The same picture as SYNCING_IMAGE: the idle tray picture.
    static std::string CORVANA_IMAGE(std::string_view sep, const WhiteLabel& wl);
    // "resource" sep "img" sep + "Sys-Tray-Current-Syncing-Icon".
    static std::string CURRENTLY_SYNCING_IMAGE(std::string_view sep, const WhiteLabel& wl);
    // "resource" sep "img" sep + "Task-Bar-Icon".
    static std::string CORVANA_NAMED_IMAGE(std::string_view sep, const WhiteLabel& wl);
    // "resource" sep "img" sep + "No-Internet-Icon".
    static std::string CORVANA_NOINTERNET_ICON(std::string_view sep, const WhiteLabel& wl);
    // The icon of the sync folder's shortcuts ("Shortcut-Folder-Image").
    static const std::string& FOLDER_ICON_NAME(const WhiteLabel& wl) { return wl.SHORTCUT_FOLDER_IMAGE; }

    // --- For the running agent: the platform's separator and the loaded
    // white-label values ---

    // The platform's file separator ("\" on Windows, "/" here).
    static std::string FILE_SEPARATOR();
    static std::string ABOUT_CORVANA_FILE();
    static std::string VALIDATE_IMAGE();
    static std::string CONSTANTS_TICK_IMAGE_URL();
    static std::string CONSTANTS_KEYSTORE();
    static std::string CORVANA_FOLDER_ICON();
    static std::string SYNCING_IMAGE();
    static std::string CORVANA_IMAGE();
    static std::string CURRENTLY_SYNCING_IMAGE();
    static std::string CORVANA_NAMED_IMAGE();
    static std::string CORVANA_NOINTERNET_ICON();
    static const std::string& FOLDER_ICON_NAME();
};

}  // namespace quillon
