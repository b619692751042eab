/*
 * Keeps in one place the spellings that stored files and settings depend on, so that the code that
 * writes them and the code that reads them agree. The values are compile-time constants, apart
 * from the path separator, which is asked from the current platform at run time. Some settings
 * have both a key text and a typed default; the two are tied by name only, and nothing here looks
 * up a setting or applies its default.
 */
#pragma once
// Names of the database files, settings files, folders and settings keys,
// with the settings' defaults and a few text pieces used to build queries.

#include <cstdint>
#include <string>

namespace quillon {

struct StringLiterals {
    StringLiterals() = delete;

    // Database files.
    static constexpr const char* CONSTANTS_DATABASE_FOLDERSYNC = "FolderSync";
    // A bare name, without folder or extension, like the others in this group. Changing one has
    // the effect described for CONSTANTS_DATABASE_CONSOLIDATED_SYNCDB below.
    static constexpr const char* CONSTANTS_DATABASE_SYNCEDFILES = "SyncedFiles";
    static constexpr const char* CONSTANTS_DATABASE_IMAGETABLEHISTORY = "ImageTableHistory";
    static constexpr const char* CONSTANTS_DATABASE_ACTIVITYTABLE = "ActivityTable";
    static constexpr const char* CONSTANTS_DATABASE_DODTABLE = "DodTable";
    static constexpr const char* CONSTANTS_DATABASE_DOWNLOADTABLE = "DownloadTable";
    static constexpr const char* CONSTANTS_DATABASE_UPLOADTABLE = "UploadTable";
    static constexpr const char* CONSTANTS_DATABASE_CONSOLIDATED_BACKUPDB = "BackupDB";
    static constexpr const char* CONSTANTS_DATABASE_CONSOLIDATED_MEDIADB = "MediaDB";
    static constexpr const char* CONSTANTS_DATABASE_CONSOLIDATED_CRAWL_BACKUPDB = "BackupCrawlDB";
    // Spelled so on every installed agent; renaming it would orphan the file.
    static constexpr const char* CONSTANTS_DATABASE_CONSOLIDATED_SYNCDB = "SycnDB";

    // Settings files and folders.
    static constexpr const char* CONSTANTS_SETTINGS_SHAREDPREFERENCES = "usersettings";
    static constexpr const char* CONSTANTS_SETTINGS_IPPREFERENCES = "ipsettings";
    static constexpr const char* CONSTANTS_FOLDER_SETTINGS = "settings";
    static constexpr const char* CONSTANTS_FOLDER_DATABASE = "databases";
    static constexpr const char* CONSTANTS_FOLDER_LOGS = "logs";
    // Capitalised, unlike the settings, databases and logs folders; on a case-sensitive file
    // system "scripts" would be another folder.
    static constexpr const char* CONSTANT_FOLDER_SCRIPTS = "Scripts";
    static constexpr const char* CONSTANTS_PRODUCT_NAME = "Quillon";
    static constexpr const char* RESOURCE = "resource";
    static constexpr const char* MAC_ROOT = "Macintosh";

    // The platform's path separator ("\" on Windows, "/" here).
    static std::string FILE_SEPARATOR();
    // Gives the same text as FILE_SEPARATOR(). Both return a new string, so store the result
    // before keeping a c_str() pointer: one into the temporary is invalid after the statement.
    static std::string CONSTANTS_FILE_SEPARATOR();

    // Settings keys.
    static constexpr const char* CONSTANTS_SETTINGS_ENBLEQUILLON_NAME = "enable_quillon";
    // Where a key ending in _NAME has a default, it stands under the same name without that
    // ending: "enable_system_folder_sync" goes with CONSTANTS_SETTINGS_SYNCSYSTEMFOLDERS, which is
    // false.
    static constexpr const char* CONSTANTS_SETTINGS_SYNCSYSTEMFOLDERS_NAME = "enable_system_folder_sync";
    static constexpr const char* CONSTANTS_SETTINGS_SELECTIVESYNC_NAME = "enable_selective_sync";
    static constexpr const char* CONSTANTS_SETTINGS_ENABLEDOD_NAME = "enable_dod";
    static constexpr const char* CONSTANTS_SETTINGS_OSSORYUPDATETIMER_NAME = "timer_count";
    static constexpr const char* CONSTANTS_SETTINGS_USERNAME_NAME = "user_name";
    static constexpr const char* CONSTANTS_SETTINGS_CLOUDNAME_NAME = "cloud_name";
    // Here _NAME is no marker for a paired default: there is none. The key is written with a
    // hyphen, while the keys around it use underscores.
    static constexpr const char* CONSTANTS_SETTINGS_DEVICE_NAME = "device-name";
    static constexpr const char* CONSTANTS_SETTINGS_REGID_NAME = "reg_id";
    static constexpr const char* CONSTANTS_SETTINGS_LOCALIP_NAME = "local_ip";
    static constexpr const char* CONSTANTS_SETTINGS_GAE_LOCALIP_NAME = "gae_local_ip";
    static constexpr const char* CONSTANTS_SETTINGS_PUBLICIP_NAME = "public_ip";
    static constexpr const char* CONSTANTS_SETTINGS_HTTP_PORT_NAME = "http_port";
    static constexpr const char* CONSTANTS_SETTINGS_HTTPS_PORT_NAME = "https_port";
    static constexpr const char* CONSTANTS_SETTINGS_CURRENT_WORKINGIP_NAME = "working_cloud_ip";
    // Departs from the _NAME pattern: the default carries VALUE instead, as
    // CONSTANTS_SETTINGS_VALUE_BACK_UP_INTERVAL, 60. The automatic backup key below is paired the
    // same way, with false.
    static constexpr const char* CONSTANTS_SETTINGS_BACK_UP_INTERVAL = "backup_interval";
    static constexpr const char* CONSTANTS_SETTINGS_AUTOMATIC_BACKUP_ON = "auto_back";
    static constexpr const char* CONSTANTS_SETTINGS_MEDIAHUB_USER = "media_user_name";
    static constexpr const char* CONSTANTS_SETTINGS_MEDIAHUB_PASSWROD = "media_password";
    static constexpr const char* CONSTANTS_SETTINGS_UI_VERSION = "uiVersion";
    static constexpr const char* CONSTANTS_MUSIC_MEDIA = "music";
    static constexpr const char* CONSTANTS_PICTURES_MEDIA = "picture";
    static constexpr const char* CONSTANTS_VIDEOS_MEDIA = "video";
    static constexpr const char* MEDIAHUB_DRIVE = "mediaHubDrive";
    static constexpr const char* MEDIAHUB = "mediaHub";

    // Setting defaults.
    static constexpr bool CONSTANTS_SETTINGS_ENBLEQUILLON = true;
    static constexpr bool CONSTANTS_SETTINGS_SYNCSYSTEMFOLDERS = false;
    static constexpr bool CONSTANTS_SETTINGS_SELECTIVESYNC = false;
    static constexpr bool CONSTANTS_SETTINGS_ENABLEDOD = false;
    static constexpr std::int64_t CONSTANTS_SETTINGS_VALUE_BACK_UP_INTERVAL = 60;
    static constexpr bool CONSTANTS_SETTINGS_VALUE_AUTOMATIC_BACKUP_ON = false;
    static constexpr std::int32_t CONSTANTS_SETTINGS_OSSORYUPDATETIMER = 5;

    // Values of the filter type of an inclusion row.
    static constexpr const char* CONSTANTS_FILTER_TYPE_INCLUSION = "inclusion";
    static constexpr const char* CONSTANTS_FILTER_TYPE_EXCLUSION = "exclusion";
    // Privacy-gateway selection algorithms of a backup policy.
    static constexpr const char* CONSTANT_PG_SORT_ALGORITHM_NEAREST = "NEAREST";
    // The text is "PRIORITY", shorter than the constant's name suggests.
    static constexpr const char* CONSTANT_PG_SORT_ALGORITHM_PRIORITY_BASED = "PRIORITY";

    static constexpr std::int64_t MIN_CRAWL_SCHEDULE_INTERVAL = 10000;

    // Text pieces.
    static constexpr const char* CONSTANTS_COMMA = ",";
    // For a quoted value after an unquoted one: 5, this piece, red and a closing quote give 5,
    // 'red'.
    static constexpr const char* CONSTANTS_COMMA_WITHOPENQUOTES = ", '";
    // Goes between two quoted values: the opening piece "('", red, this piece, blue and the
    // closing piece "')" build ('red', 'blue'). With no values, the opening and closing pieces
    // alone give (''), a list holding one empty text, not an empty list.
    static constexpr const char* CONSTANTS_COMMA_WITHCLOSE_AND_OPENQUOTES = "', '";
    // The double-quoted pieces combine in the same way; a value must close with the kind of quote
    // that opened it.
    static constexpr const char* CONSTANTS_COMMA_WITHOPENDOUBLEQUOTES = ", \"";
    static constexpr const char* CONSTANTS_COMMA_WITHCLOSE_AND_OPENDOUBLEQUOTES = "\", \"";
    static constexpr const char* CONSTANTS_SEMICOLON = ";";
    static constexpr const char* CONSTANTS_OPEN_BRACES = "(";
    static constexpr const char* CONSTANTS_OPEN_BRACES_WITHOPENQUOTES = "('";
    static constexpr const char* CONSTANTS_CLOSE_BRACES_WITHCLOSEQUOTES = "')";
    static constexpr const char* CONSTANTS_CLOSE_BRACES = ")";
    static constexpr const char* CONSTANTS_OPENORCLOSEQUOTES = "'";
    static constexpr const char* CONSTANTS_OPENORCLOSE_DOUBLEQUOTES = "\"";
    static constexpr const char* CONSTANTS_OPEN_BRACES_WITHOPENDOUBLEQUOTES = "(\"";
    static constexpr const char* CONSTANTS_CLOSE_BRACES_WITHCLOSEDOUBLEQUOTES = "\")";
};

}  // namespace quillon
