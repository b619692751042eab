/*
 * Holds the fixed wording of the windows and the tray as compile-time constants, with no state of
 * its own. Most texts are complete; some are fragments whose blanks and line breaks matter once
 * they are joined to other text. The two white-label texts are functions because their wording is
 * known only at run time, and they hand out references into the property values instead of copies.
 */
#pragma once
// Texts of the account page, the support request, the tray menu and the
// tray tooltips. Texts that begin or end with a blank are pieces that a
// window joins with a name, in the order of the number ending their names.
// A few texts come from the white-label properties; those are functions.

#include <string>

#include "model/PropertyHelper.h"

namespace quillon {

// The constants are static constexpr members and so implicitly inline: they need no definition in
// a source file, but a changed text reaches only the code that is recompiled with this header.
struct GeneralLiterals {
    GeneralLiterals() = delete;

    // Account page.
    static constexpr const char* DECOUPLE_BUTTON = "Decouple this computer from server.";
    static constexpr const char* ACCOUNT_DETAILS_PANEL = "Account Details";
    // The closing blank separates the label from the value put after it: "Connected to " and
    // "host" give "Connected to host". Trimming it would run the two together. The same holds for
    // the other labels of this group that end in a blank.
    static constexpr const char* CONNECTED_TO_LABEL = "Connected to ";
    static constexpr const char* CONNECTED_AS_LABEL = "Connected as ";
    static constexpr const char* DEVICE_REGISTERED_AS_LABEL = "Device registered as ";
    static constexpr const char* PUBLIC_IP_LABEL = "Public IP ";
    static constexpr const char* PRIVATE_IP_LABEL = "Private IP ";
    static constexpr const char* DECOUPLE_BOX_TEXT = "Decouple Device";
    // This question also has to read well after DECOPULE_RESTORE_OR_BACKUP_IN_PROGRESS. That text
    // ends in a line break, so the question then stands on a line of its own.
    static constexpr const char* DECOUPLE_BOX_MESSAGE = "Are you sure you want to decouple this computer?";
    static constexpr const char* LAST_KNOWN_SERVER_LABEL = "Last known Server is ";

    // Settings window tool bar and its tooltips.
    static constexpr const char* LABEL_MEDIA = "  Media  ";
    // The two blanks on each side are part of the text, so a comparison with the unpadded
    // "Settings" fails. LABEL_SETTING, without the final S, is the tray menu's unpadded text; the
    // two names are easily swapped.
    static constexpr const char* LABEL_SETTINGS = "  Settings  ";
    static constexpr const char* LABEL_ACCOUNT = "  Account  ";
    static constexpr const char* LABEL_BACKUP = "  Backup  ";
    static constexpr const char* LABEL_SUPPORT = "  Support  ";
    static constexpr const char* LABEL_NOTIFICATION = "  Notifications  ";
    static constexpr const char* LABEL_UI_TITLE = "Corvana";
    // The tooltips repeat the tool bar words without the padding. They are separate constants, so
    // a renamed page needs both texts changed.
    static constexpr const char* TOOLTIP_SETTINGS = "Settings";
    static constexpr const char* TOOLTIP_ACCOUNT = "Account";
    static constexpr const char* TOOLTIP_MEDIA = "Media";
    static constexpr const char* TOOLTIP_BACKUP = "Backup";
    static constexpr const char* TOOLTIP_SUPPORT = "Support";
    static constexpr const char* TOOLTIP_NOTIFICATION = "Notifications";
    static constexpr const char* SAVE_CHANGES_NOTIFICATION_MESSAGEBOX = "Do you want to save your changes?";

    // Support request.
    static constexpr const char* SUPPORT_REQUEST_LINK = "<a>Support Request</a>";
    // The anchor tags belong to the text. They suit a control that understands link markup; one
    // that shows plain text would display the tags as they are.
    static constexpr const char* HELP_LINK = "<a>Help</a>";
    static constexpr const char* SUPPORT_REQUEST_DIALOG = "Support Request";
    // In the message pairs of this group, the name with TEXT holds the short caption and the name
    // with MESSAGE the longer sentence.
    static constexpr const char* SUPPORT_REQUEST_ERROR_TEXT = "Missing Information";
    static constexpr const char* SUPPORT_REQUEST_ERROR_MESSAGE =
        "One or more fields have been left unfilled. Please fill in all the data.";
    static constexpr const char* CLOUD_NOT_REACHABLE_MESSAGEBOX = "Cloud not reachable";
    static constexpr const char* UPDATING_BUTTON = "Updating...";
    static constexpr const char* CONTACT_GROUP = "How should we contact you?";
    static constexpr const char* QUERY_GROUP = "What is your query?";
    static constexpr const char* EMAIL_ADDRESS_LABEL = "Email Address";
    static constexpr const char* TOPIC_LABEL = "Topic";
    static constexpr const char* DESCRIPTION_LABEL = "Description";
    static constexpr const char* ATTACH_LOGS_BUTTON = "Attach Logs";
    static constexpr const char* SEND_LOGS_BUTTON = "Send";
    static constexpr const char* SUPPORT_REQUEST_SUCCESSFULL_TEXT_MESSAGEBOX = "Support Request Raised Successfully";
    // 1 + request id + 2 on the support form; 1 + 3 where the mail follows.
    static constexpr const char* SUPPORT_REQUEST_SUCCESSFULL_MESSAGE_MESSAGEBOX1 =
        "Thank you for contacting Corvana Support.\n";
    // Piece 1 ends with a line break and this one starts with one, so the request id gets a line
    // to itself. With id 42 the joined text has "42" on its second line and the note on the third,
    // which begins with a blank.
    static constexpr const char* SUPPORT_REQUEST_SUCCESSFULL_MESSAGE_MESSAGEBOX2 =
        "\n Please note this for all future correspondence.";
    // Needs no line break in front, since piece 1 already ends with one.
    static constexpr const char* SUPPORT_REQUEST_SUCCESSFULL_MESSAGE_MESSAGEBOX3 = "Click Ok to open mail.";
    // The closing line break puts whatever is appended on the next line; used alone, the text ends
    // in an empty line.
    static constexpr const char* SEND_LOGS_FAILED_MESSAGE_MESSAGEBOX = "Failed to send logs.\n";
    static constexpr const char* SEND_LOGS_FAILED_TEXT_MESSAGEBOX = "Request Failed";
    static constexpr const char* FILL_FIELDS_MESSAGE_MESSAGEBOX = "Please fill all the fields";
    static constexpr const char* FILL_FIELDS_TEXT_MESSAGEBOX = "Invalid Input";

    // Tray menu.
    static constexpr const char* LABEL_CORVANA_FOLDER = "Open Corvana Folder";
    static constexpr const char* LABEL_SETTING = "Settings";
    static constexpr const char* LABEL_PORTAL = "My Backup Files";
    static constexpr const char* LABEL_MYFILES = "My Files";
    // Ends in a blank, unlike the other entries of this menu, so it has to be compared with the
    // blank included.
    static constexpr const char* LABEL_SEARCH = "Search ";
    static constexpr const char* LABEL_WEBSITE = "Website";
    static constexpr const char* LABEL_RESTORE = "Restore";
    static constexpr const char* LABEL_SUPPORT_LOGS = "Send Request";
    static constexpr const char* LABEL_SUPPORT_REQUEST = "Support Request";
    static constexpr const char* LABEL_DECOUPLE = "Decouple User";
    static constexpr const char* LABEL_DISALBED = "Quillon Disabled";
    static constexpr const char* LABEL_EXIT = "Exit";

    // Tray tooltips and notices.
    static constexpr const char* TOOLTIP_SYSTRAY = "Corvana EPA";
    static constexpr const char* QUILLON_TEXT_TOOLTIP = "Corvana Quillon";
    static constexpr const char* QUILLON_MESSAGE_TOOLTIP = "You have no folders configured for backup";
    static constexpr const char* INITIATE_BACKUP_LABEL_1 = "Initiate backup";
    static constexpr const char* INITIATE_POLICY_REFRESH = "Refresh Policy";
    static constexpr const char* POLICY_REFRESH_INPROGRESS = "Refreshing Policy";
    static constexpr const char* INITIATE_SYNC_POLICY_REFRESH = "Refresh Sync Policy";
    // This short text is fixed, while the longer message that goes with it comes from the
    // white-label values. A rebranding through the properties therefore leaves this one unchanged.
    // The expired-credentials pair is split in the same way.
    static constexpr const char* DEVICE_BLOCKED_TEXT_TOOLTIP = "Device Blocked By User";
    static constexpr const char* LOGIN_CREDENTIALS_EXPIRED_TEXT_TOOLTIP = "Login Credentials Expired";
    static constexpr const char* INVALID_EMAIL_ID = "Incorrect Email Id";
    // Two blanks after the first full stop.
    static constexpr const char* SYNC_OR_BACKUP_DISABLED_MESSAGE_TOOLTIP =
        "We're sorry, but an unexpected error has occured.  Please try logging in again";
    static constexpr const char* INVALID_EMAIL_ID_MESSAGE = "The email id provided is not in the expected format.";
    static constexpr const char* STRING_TRUE = "true";
    // A text, not a flag: as a non-null pointer it counts as true in a condition. Compare its
    // characters through a string type, because == between two C strings compares addresses.
    static constexpr const char* STRING_FALSE = "false";
    // Points to a lone terminator and is not null, so a std::string can be built from it.
    static constexpr const char* EMPTY_STRING = "";
    static constexpr const char* SUPPORT_REQUEST_QUERY = "Do you want to add end point logs with request";
    // Differs from SUPPORT_REQUEST_DIALOG in the lower-case "r", so the two are not equal in a
    // case-sensitive comparison.
    static constexpr const char* SUPPORT_REQUEST_QUERY_TITLE = "Support request";
    // Put before the decouple question while a restore or backup runs.
    static constexpr const char* DECOPULE_RESTORE_OR_BACKUP_IN_PROGRESS = "Restore/Backup is in progress.\n";

    // White-label texts ("Device-Blocked-Tooltip", "Login-Credentials-Expired-Tooltip").
    static const std::string& DEVICE_BLOCKED_MESSAGE_TOOLTIP(const WhiteLabel& wl) {
        // Returns a reference into wl, not a copy, so wl must outlive every use of the result. A
        // temporary passed here would leave the reference dangling once the full expression ends.
        return wl.DEVICE_BLOCKED_MESSAGE_TOOLTIP;
    }
    static const std::string& LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP(const WhiteLabel& wl) {
        return wl.LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP;
    }
    // The same, from the loaded white-label values.
    static const std::string& DEVICE_BLOCKED_MESSAGE_TOOLTIP();
    // Declared here and defined in the source file, where the loaded values are fetched on each
    // call.
    static const std::string& LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP();
};

}  // namespace quillon
