#pragma once
// White-label properties ("WL.properties") and script properties
// ("SC.properties"): product texts, picture names, default server names and
// the few switches that differ between branded editions.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Platform.h"

namespace quillon {

// Parses the text of a properties file: "key = value" a line, "#" and "!"
// comments, "\" line continuation, escapes \n \t \r \f \\ \uXXXX; blanks
// around "=" are dropped, blanks at the end of a value kept; a later duplicate
// key replaces an earlier one.
std::map<std::string, std::string> parseProperties(std::string_view text);

// The loaded white-label values, one field per key (see load()). Each is the
// empty text when the file or the key is missing.
struct WhiteLabel {
    std::string CLOUD_NAME;                                 // "Cloud-Name"
    std::string REGVIEW_APPNAME;                            // "App-Name"
    std::string REGVIEW_CONNECT_TO_LABEL;                   // "Connect-to-Vault"
    std::string REGVIEW_CLOUD_DETAILS;                      // "Cloud-details"
    std::string REGVIEW_CLOUD_NAME;                         // "Cloud-Name-Label"
    std::string REGVIEWPROGRESS_CONNECTING_LABEL;           // "Connecting-Label"
    std::string REGVIEWPROGRESS_SUCCESSFULL_LABEL;          // "Success-Label"
    std::string REGVIEWPROGRESS_CONFIGURE_FOLDER_LABEL;     // "Configure-Folder-Label"
    std::string SYSTRAY_BALLOONTIP_LABEL;                   // "Systray-Balloon-Label"
    std::string SYSTRAY_BALLOONTIP_BELOW_LABEL;             // "Systray-Balloon-Below-Label"
    std::string SYSTRAY_TOOLTIP_LABEL;                      // "Systray-Tooltip-Label"
    std::string SYSTRAY_OPEN_SHORTCUT_FOLDER_LABEL;         // "Systray-Open-Folder-Label"
    std::string EXIT_MSG_CONFIRMATION_LABEL;                // "Exit-Msg-Label"
    std::string DECOUPLE_CONFIRMATION_LABEL;                // "Decouple-Msg-Label"
    std::string NO_INTERNET_ICON;                           // "No-Internet-Icon"
    std::string SYS_TRAY_ICON;                              // "Sys-Tray-Icon"
    std::string TASK_BAR_ICON;                              // "Task-Bar-Icon"
    std::string REG_VIEW_SEARCH_GIF;                        // "Reg-ViewSearch-Gif"
    std::string REG_VIEW_VALIDATE_ICON;                     // "Reg-View-Validate-Icon"
    std::string SYS_TRAY_CURRENT_SYNCING_ICON;              // "Sys-Tray-Current-Syncing-Icon"
    std::string SHORTCUT_FOLDER_NAME;                       // "Shortcut-Folder-Name"
    std::string SHORTCUT_FOLDER_IMAGE;                      // "Shortcut-Folder-Image"
    std::string USER_SYNC_BACK_DISABLED_ERROR_MESSAGE;      // "No-Permissions-Error"
    std::string DEVICE_REGISTRATION_ERROR_MESSAGE;          // "Device-Registration-Error"
    std::string DEVICE_REGISTRATION_ERROR_TITLE;            // "Device-Registration-Error-Title"
    std::string HELP_LINK_SEND_MAIL;                        // "Mail-Link"
    std::string STATUS_CLOUD_UNREACHABLE;                   // "Cloud-Unreachable"
    std::string STATUS_FINISHED_SYNC;                       // "Sync-Finished-Status"
    std::string DEVICE_BLOCKED_FROM_ACCESS;                 // "Device-Blocked-From-Access"
    std::string NO_CLOUDS_ATTACHED_ERROR_MESSAGE;           // "No-Clouds-Attached-Error"
    std::string INSYNC_LABEL;                               // "InSync-Label"
    std::string USERNAME_TOOLTIP_LABEL;                     // "UserName-Tooltip"
    std::string CLOUD_NAME_TOOL_TIP;                        // "CloudName-Tooltip"
    std::string APP_WEBSITE_URL_FOR_SHELLEXT;               // "App-Website-Url"
    std::string DEVICE_BLOCKED_MESSAGE_TOOLTIP;             // "Device-Blocked-Tooltip"
    std::string SYNC_COMPLETE_MESSAGE_TOOLTIP;              // "Sync-CompleteMsg-Tooltip"
    std::string LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP;  // "Login-Credentials-Expired-Tooltip"
    std::string QUILLON_VERSION_LABEL;                      // "Quillon-Version-Label"
    std::string MAIN_KDMX_DOMAIN;                           // "Main-KDMX-domain"
    std::string SUB_KDMX_DOMAIN;                            // "Sub-KDMX-domain"
    std::string CERT_FILE_ALIAS;                            // "Cert-File-Alias"
    std::string SUB_KDMX_DOMAIN_1;                          // "Sub-KDMX-domain-1"
    std::string ZANTREX_DOMAIN_FOR_SYNC;                    // "ZX-domain-sync"
    std::string BACKUP_CRAWL_LIMIT;                         // "Backup-Crawl-Limit"
    std::string AGENT_LISTNER_PORT;                         // "Agent-Listner-Port"
    std::string COMMAND_LISTNER_ENABLED;                    // "Comand-Listner-Enabled"

    // Loads every field from the properties text (the keys above, in order).
    static WhiteLabel fromProperties(const std::map<std::string, std::string>& props);
    // The listener switch: only the exact text "true" starts the listener.
    bool commandListenerEnabled() const { return COMMAND_LISTNER_ENABLED == "true"; }
};

class PropertyHelper {
  public:
    // Environment variables that point the lookups at other files (tests, and
    // development runs from a build folder).
    static constexpr const char* WL_PATH_ENV = "QUILLON_WL_PROPERTIES";
    static constexpr const char* SC_PATH_ENV = "QUILLON_SC_PROPERTIES";

    // The process-wide values, loaded once on first use and fixed for the
    // life of the process (a later change to the file counts at next start).
    static const WhiteLabel& values();
    // Reads the file again for values() (tests that point it elsewhere); a
    // reference values() gave before stays valid and keeps its old values.
    static void reloadValues();

    // Looks the key up in the white-label file; "" when the file or key is missing.
    static std::string getMessageResourceString(const std::string& key);
    // Looks the key up in the script properties file; "" when missing.
    static std::string getScriptResourceString(const std::string& key);
    // Sets the key in the white-label file in place (appends it when absent);
    // every other line stays byte for byte. Throws std::runtime_error when the
    // file cannot be read or written.
    static void changeConfigProperty(const std::string& key, const std::string& value);

    // Where the white-label and script files are for this platform; absent
    // when the platform has no location (the packaged copy is used then).
    static std::optional<std::filesystem::path> whiteLabelPath(const platform::Platform& p);
    static std::optional<std::filesystem::path> scriptPath(const platform::Platform& p);
    // The copies packaged with the program (installed next to it).
    static std::filesystem::path packagedWhiteLabelPath();
    static std::filesystem::path packagedScriptPath();
};

// Sets the key's value in a properties text, editing the key's last line (and
// its continuation lines) in place or appending a line; every other byte is kept.
std::string setPropertyInText(std::string_view text, const std::string& key, const std::string& value);

}  // namespace quillon
