/*
 * Holds the wording for login, registration, updates and folder choice, in two kinds. Fixed texts
 * are compile-time constants, so changing one needs a rebuild. Branded texts are functions with
 * two overloads: one reads a field of the WhiteLabel it is given, the other, defined in the .cpp,
 * does so with the values loaded by PropertyHelper. A branded text is empty when its key or file
 * is missing, as no fallback is applied here. A dialog's title and message may be of different
 * kinds.
 */
#pragma once
// Texts of the login and registration windows, the update notices and the
// folder-selection dialog. A few come from the white-label properties; those
// are functions.

#include <string>

#include "model/PropertyHelper.h"

namespace quillon {

struct RegistrationLiterals {
    // There is nothing to construct: the members are static and are reached as
    // RegistrationLiterals::NAME. In C++20 declaring the constructor, even as deleted, also stops
    // the struct from being an aggregate, so empty braces do not create one either.
    RegistrationLiterals() = delete;

    // Update notices.
    static constexpr const char* UPDATING_QUILLON = "Updating Quillon";
    static constexpr const char* UPDATE_RESTART_QUILLON = "Quillon will restart to complete the update.";
    static constexpr const char* UPDATE_RESTART_QUILLON_BALLOON = "A new version of Quillon is ready to install.";

    // Registration failures.
    static constexpr const char* DEVICE_CONNECTION_ERROR_TITLE = "Error: Registeration Failed";
    static constexpr const char* DEVICE_CONNECTION_ERROR_MESSAGE =
        "Unable to connect to the server. Please check the network connection and try again.";
    // Title of the prompt whose text is DEVICE_CONFLICT_MESSAGE. That text asks for a decision, so
    // the dialog showing it needs a yes and a no answer, not just a button to close it.
    static constexpr const char* DEVICE_CONFLICT_TITLE = "Info: Device already registered";
    static constexpr const char* DEVICE_CONFLICT_MESSAGE = "Do you want to register this as a new device?";
    static constexpr const char* DEVICE_BLOCKED_ERROR_TITLE = "Device Blocked";
    static constexpr const char* USER_VERIFICATION_TITLE = "Authentication Error: Invalid credentials";
    static constexpr const char* USER_VERIFICATION_MESSAGE = "Please check your login credentials and try again.";
    // With its leading blank.
    static constexpr const char* DEVICE_REGISTRATION_FILE_SYSTEM_ERROR = " Cloud name is not mapped for your Account";
    // Fixed title whose message is the white-label NO_CLOUDS_ATTACHED_ERROR_MESSAGE(), so an
    // edition's properties can reword the message but not this.
    static constexpr const char* NO_CLOUDS_ATTACHED_TITLE = "Error:Login Failed";
    static constexpr const char* USER_DEVICE_ALREADY_REGISTERED = "Info: Multiple devices configured for User";
    static constexpr const char* USER_DEVICE_ALREADY_REGISTERED_ERROR_MESSAGE =
        "Another device is already registered for this user.";

    // Login window, progress page and sync-folder page.
    static constexpr const char* LAUNCH_CLIENT_LABEL = "Launch Client";
    static constexpr const char* START_SYNCING_LABEL = "Start Syncing";
    static constexpr const char* CONNECT_TO_CORVANA_LABEL = "Connect to Corvana";
    static constexpr const char* CONNECTING_TO_CORVANA_LABEL = "Connecting to Corvana Installation ...";
    static constexpr const char* SELECT_LOCATION_LABEL = "Select the location for your Corvana Folder.";
    // Two blanks before "We".
    static constexpr const char* HELP_TEXT_LABEL =
        "Please choose the folder to store the synchronized files. The current location of the folder is as "
        "shown above.  We recommend that you choose a different location.";
    // Begins with a blank, which CONNECTING_TO_CLOUD_LABEL does not; a comparison with the shown
    // text must include it.
    static constexpr const char* CONNECTING_LABEL = " Connecting ...";
    static constexpr const char* CONNECTING_TO_CLOUD_LABEL = "Connecting to cloud ...";
    static constexpr const char* VALIDATING_CREDENTIALS_LABEL = "Validating credentials...";
    static constexpr const char* FOLDER_CREATION_FAILED_TEXT_MESSAGEBOX = "Folder creation failed";
    static constexpr const char* FOLDER_CREATION_FAILED_MESSAGE_MESSAGEBOX =
        "Failed to create folder, choose a different path";
    static constexpr const char* SELECT_FOLDER_MESSAGE_DIRECTORYDIALOG = "Please select a folder";
    static constexpr const char* SELECT_FOLDER_TEXT_DIRECTORYDIALOG = "Folder Selection";
    static constexpr const char* CLOUD_NAME_DESCRIPTION = "The name of the Corvana Installation to connect to";
    // The a tags are part of the text, here and in HELP_LINK, so it needs a control that turns
    // them into a link; a plain label would show the tags themselves.
    static constexpr const char* CLOUD_NAME_LINK = "<a>What is this?</a>";
    static constexpr const char* COMPUTER_NAME_UI_LABEL = "Computer Name";
    static constexpr const char* COMPUTER_NAME_TOOL_TIP = "Used for identifying this machine";
    // With its trailing blank.
    static constexpr const char* COMPUTER_NAMEDESCRIPTION = "Used for identifying this machine ";
    static constexpr const char* EMPTY_FIELD_ERRORMESSAGE_TITLE = "Login failed";
    static constexpr const char* EMPTY_FIELD_ERRORMESSAGE = "Please fill in all the details";
    // Just "Connect", whereas CONNECT_TO_CORVANA_LABEL is the longer "Connect to Corvana"; the two
    // names are easy to swap.
    static constexpr const char* CONNECT_TO_CORVANA = "Connect";
    static constexpr const char* EXIT_TEXT_MESSAGEBOX = "Confirm Exit";
    static constexpr const char* EXIT_MESSAGE_CONFIRMATION =
        "Are you sure you want to exit the Corvana Endpoint Agent?";
    static constexpr const char* CLOUD_DETAILS_GROUP = "User Details";
    static constexpr const char* DEVICE_CUSTOMIZATION_GROUP = "Device Customization";
    static constexpr const char* USERNAME_TEXT_LABEL = "User Name";
    static constexpr const char* PASSWORD_LABEL = "Password";
    static constexpr const char* HELP_LINK = "<a>Help</a>";
    // With its blanks.
    static constexpr const char* LOGIN_BUTTON = " Login ";
    static constexpr const char* USER_ALREADY_HAS_CONFIGURED_FOLDERS = "Folders already configured";
    static constexpr const char* USER_ALREADY_HAS_CONFIGURED_FOLDERS_ERROR_MESSAGE =
        "This user already has folders configured for backup.";
    static constexpr const char* SERIAL_NUMBER_ERROR = "Cannot find computer SN";
    static constexpr const char* CONFLICTING_DEVICE_ERROR_TITLE = "Registration Failed";
    // The line break is followed by a blank, so the second line starts one space in;
    // USER_SYNC_BACK_DISABLED_ERROR_MESSAGE is built the same way, while SERVICE_UNAVAILABLE has
    // no such blank.
    static constexpr const char* CONFLICTING_DEVICE_ERROR_MESSAGE =
        "A device with the same name already exists.\n Please enter a different name";
    static constexpr const char* USER_SYNC_BACK_DISABLED_ERROR_TITLE = "Registration Failed";
    // Not the WhiteLabel field of the same name: that one is loaded from "No-Permissions-Error",
    // and changing the property leaves this constant as it is.
    static constexpr const char* USER_SYNC_BACK_DISABLED_ERROR_MESSAGE =
        "This user configuration is incomplete.\n Please contact your administrator.";
    static constexpr const char* PRECONGIFURED_BACKUP_FOLDERS = "Pre-configured backup folders";
    static constexpr const char* MEDIAHUB_PROCESS_STATEMENT = "Configuring the media hub ...";
    static constexpr const char* WEBDAV_ENABLED = "Media hub enabled";
    static constexpr const char* DEVICE_CERT_AUTH_FAILED_TITLE = "DCM Authentication Error";
    static constexpr const char* DEVICE_CERT_AUTH_FAILED_MESSAGE =
        "Device authentication failed for your machine.\nPlease contact administrator";
    static constexpr const char* USER_ACCOUNT_NOT_ACTIVE_TITLE = "Access Error";
    static constexpr const char* USER_ACCOUNT_NOT_ACTIVE = "Account is not active.";
    static constexpr const char* SERVICE_UNAVAILABLE_TITLE = "Server Error";
    static constexpr const char* SERVICE_UNAVAILABLE = "Service is unavailable.\nPlease contact administrator";

    // White-label texts, given the values.
    static const std::string& CORVANA_QUILLON(const WhiteLabel& wl) { return wl.REGVIEW_APPNAME; }
    // The result refers into the WhiteLabel passed in, here and in the overloads around it, so
    // that object must outlive the reference. With a temporary, such as the direct result of
    // WhiteLabel::fromProperties(props), the reference dangles once the full expression ends; keep
    // the object in a variable first.
    static const std::string& DEVICE_BLOCKED_ERROR_MESSAGE(const WhiteLabel& wl) {
        return wl.DEVICE_BLOCKED_FROM_ACCESS;
    }
    static const std::string& DEVICE_REGISTRATION_ERROR_TITLE(const WhiteLabel& wl) {
        return wl.DEVICE_REGISTRATION_ERROR_TITLE;
    }
    static const std::string& DEVICE_REGISTRATION_ERROR_MESSAGE(const WhiteLabel& wl) {
        return wl.DEVICE_REGISTRATION_ERROR_MESSAGE;
    }
    static const std::string& NO_CLOUDS_ATTACHED_ERROR_MESSAGE(const WhiteLabel& wl) {
        return wl.NO_CLOUDS_ATTACHED_ERROR_MESSAGE;
    }
    // Reads the field loaded from "Cloud-Name-Label", not CLOUD_NAME, which is loaded from
    // "Cloud-Name".
    static const std::string& CLOUD_NAME_UI_LABEL(const WhiteLabel& wl) { return wl.REGVIEW_CLOUD_NAME; }
    static const std::string& CLOUD_NAME_TOOL_TIP(const WhiteLabel& wl) { return wl.CLOUD_NAME_TOOL_TIP; }
    static const std::string& USERNAME_TOOLTIP_LABEL(const WhiteLabel& wl) { return wl.USERNAME_TOOLTIP_LABEL; }
    static const std::string& SUCCESSFULLY_REGISTERED(const WhiteLabel& wl) {
        return wl.REGVIEWPROGRESS_SUCCESSFULL_LABEL;
    }

    // The same, from the loaded white-label values.
    static const std::string& CORVANA_QUILLON();
    // The overloads without an argument return references into the process-wide values, so a
    // caller may keep them. After PropertyHelper::reloadValues() a reference taken earlier still
    // shows the old text; call the function again to get the new one.
    static const std::string& DEVICE_BLOCKED_ERROR_MESSAGE();
    static const std::string& DEVICE_REGISTRATION_ERROR_TITLE();
    static const std::string& DEVICE_REGISTRATION_ERROR_MESSAGE();
    static const std::string& NO_CLOUDS_ATTACHED_ERROR_MESSAGE();
    static const std::string& CLOUD_NAME_UI_LABEL();
    static const std::string& CLOUD_NAME_TOOL_TIP();
    static const std::string& USERNAME_TOOLTIP_LABEL();
    static const std::string& SUCCESSFULLY_REGISTERED();
};

}  // namespace quillon
