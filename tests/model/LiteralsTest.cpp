/*
 * Pins the texts held by the four literal classes, so that an edit to one shows up as a failed row
 * or a failed join. Fixed texts are compared one by one as NamedText rows, and texts split into
 * pieces are also joined the way a message is built. The branded ones are functions of a
 * WhiteLabel, so they are called with one filled in by hand, and each answer tells which key was
 * read. No test depends on another or on a file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NamedTexts.h"
#include "model/BackupLiterals.h"
#include "model/GeneralLiterals.h"
#include "model/RegistrationLiterals.h"
#include "model/SyncLiterals.h"

namespace quillon {
namespace {

// Texts the user sees on an error or a change of state. They are shown as
// they are, blanks, line breaks and misspellings included, and pieces are
// joined with names by the windows, so a lost blank shows on screen.
TEST(LiteralsTest, TellingTextsAreByteExact) {
    using G = GeneralLiterals;
    using R = RegistrationLiterals;
    using S = SyncLiterals;
    using B = BackupLiterals;
    // QN_TEXT turns its arguments into a row: QN_TEXT(G, LABEL_EXIT, "Exit") gives the name
    // "G.LABEL_EXIT", the value of G::LABEL_EXIT and the expected "Exit". The name carries the
    // alias letter as written here, so a failure in G points to GeneralLiterals. When a literal
    // changes on purpose, change its row too, and copy it exactly: "Upload failed  " is 15
    // characters, 13 of text and two blanks, and an editor that trims or merges blanks inside the
    // quotes breaks the row.
    const std::vector<testing::NamedText> cases = {
        QN_TEXT(G, DECOUPLE_BOX_MESSAGE, "Are you sure you want to decouple this computer?"),
        QN_TEXT(G, SAVE_CHANGES_NOTIFICATION_MESSAGEBOX, "Do you want to save your changes?"),
        QN_TEXT(G, SUPPORT_REQUEST_ERROR_MESSAGE,
                "One or more fields have been left unfilled. Please fill in all the data."),
        QN_TEXT(G, CLOUD_NOT_REACHABLE_MESSAGEBOX, "Cloud not reachable"),
        QN_TEXT(G, SUPPORT_REQUEST_SUCCESSFULL_TEXT_MESSAGEBOX, "Support Request Raised Successfully"),
        QN_TEXT(G, SEND_LOGS_FAILED_TEXT_MESSAGEBOX, "Request Failed"),
        QN_TEXT(G, DEVICE_BLOCKED_TEXT_TOOLTIP, "Device Blocked By User"),
        QN_TEXT(G, LOGIN_CREDENTIALS_EXPIRED_TEXT_TOOLTIP, "Login Credentials Expired"),
        QN_TEXT(G, INVALID_EMAIL_ID_MESSAGE, "The email id provided is not in the expected format."),
        QN_TEXT(G, SYNC_OR_BACKUP_DISABLED_MESSAGE_TOOLTIP,
                "We're sorry, but an unexpected error has occured.  Please try logging in again"),
        QN_TEXT(G, DECOPULE_RESTORE_OR_BACKUP_IN_PROGRESS, "Restore/Backup is in progress.\n"),
        QN_TEXT(G, LABEL_CORVANA_FOLDER, "Open Corvana Folder"),
        QN_TEXT(G, LABEL_SETTING, "Settings"),
        QN_TEXT(G, LABEL_PORTAL, "My Backup Files"),
        QN_TEXT(G, LABEL_MYFILES, "My Files"),
        QN_TEXT(G, LABEL_SEARCH, "Search "),
        QN_TEXT(G, LABEL_RESTORE, "Restore"),
        QN_TEXT(G, LABEL_SUPPORT_LOGS, "Send Request"),
        QN_TEXT(G, LABEL_DECOUPLE, "Decouple User"),
        QN_TEXT(G, LABEL_DISALBED, "Quillon Disabled"),
        QN_TEXT(G, LABEL_EXIT, "Exit"),
        QN_TEXT(G, INITIATE_BACKUP_LABEL_1, "Initiate backup"),
        QN_TEXT(G, INITIATE_POLICY_REFRESH, "Refresh Policy"),
        QN_TEXT(G, POLICY_REFRESH_INPROGRESS, "Refreshing Policy"),
        QN_TEXT(G, INITIATE_SYNC_POLICY_REFRESH, "Refresh Sync Policy"),
        QN_TEXT(G, STRING_TRUE, "true"),
        QN_TEXT(G, STRING_FALSE, "false"),
        QN_TEXT(G, EMPTY_STRING, ""),

        QN_TEXT(R, DEVICE_CONNECTION_ERROR_TITLE, "Error: Registeration Failed"),
        QN_TEXT(R, DEVICE_CONFLICT_TITLE, "Info: Device already registered"),
        QN_TEXT(R, DEVICE_CONFLICT_MESSAGE, "Do you want to register this as a new device?"),
        QN_TEXT(R, DEVICE_BLOCKED_ERROR_TITLE, "Device Blocked"),
        QN_TEXT(R, USER_VERIFICATION_TITLE, "Authentication Error: Invalid credentials"),
        QN_TEXT(R, USER_VERIFICATION_MESSAGE, "Please check your login credentials and try again."),
        QN_TEXT(R, DEVICE_REGISTRATION_FILE_SYSTEM_ERROR, " Cloud name is not mapped for your Account"),
        QN_TEXT(R, NO_CLOUDS_ATTACHED_TITLE, "Error:Login Failed"),
        QN_TEXT(R, USER_DEVICE_ALREADY_REGISTERED, "Info: Multiple devices configured for User"),
        QN_TEXT(R, SERIAL_NUMBER_ERROR, "Cannot find computer SN"),
        QN_TEXT(R, CONFLICTING_DEVICE_ERROR_TITLE, "Registration Failed"),
        QN_TEXT(R, CONFLICTING_DEVICE_ERROR_MESSAGE,
                "A device with the same name already exists.\n Please enter a different name"),
        QN_TEXT(R, DEVICE_CERT_AUTH_FAILED_TITLE, "DCM Authentication Error"),
        QN_TEXT(R, DEVICE_CERT_AUTH_FAILED_MESSAGE,
                "Device authentication failed for your machine.\nPlease contact administrator"),
        QN_TEXT(R, USER_ACCOUNT_NOT_ACTIVE_TITLE, "Access Error"),
        QN_TEXT(R, USER_ACCOUNT_NOT_ACTIVE, "Account is not active."),
        QN_TEXT(R, SERVICE_UNAVAILABLE_TITLE, "Server Error"),
        QN_TEXT(R, SERVICE_UNAVAILABLE, "Service is unavailable.\nPlease contact administrator"),
        QN_TEXT(R, EXIT_MESSAGE_CONFIRMATION, "Are you sure you want to exit the Corvana Endpoint Agent?"),

        QN_TEXT(S, SETTINGS_INVALID_CHOICE_MESSAGE_MESSAGEBOX,
                "You cannot have a sync interval of zero. Please select a different value"),
        QN_TEXT(S, DOWNLOAD_FAILED_TEXT_TOOLTIP, "Download Failed"),
        QN_TEXT(S, DOWNLOAD_FAILED_MESSAGE_TOOLTIP, " failed to download, file not found."),
        QN_TEXT(S, UPLOAD_FAILED_TEXT_TOOLTIP, "Upload failed  "),
        QN_TEXT(S, UPLOAD_FAILED_MESSAGE_TOOLTIP1, " The file "),
        QN_TEXT(S, UPLOAD_FAILED_MESSAGE_TOOLTIP2, " could not be uploaded due to space restrictions."),
        QN_TEXT(S, FILE_CONFLICT_TEXT_TOOLTIP, "File conflict detected"),
        QN_TEXT(S, FILE_CONFLICT_MESSAGE_TOOLTIP1, "The file "),
        QN_TEXT(S, FILE_CONFLICT_MESSAGE_TOOLTIP2, " was renamed to "),
        QN_TEXT(S, FILE_CONFLICT_MESSAGE_TOOLTIP3, " due to conflicting content."),
        QN_TEXT(S, DELETE_FAILED_TEXT_TOOLTIP, "Delete operation failed"),
        QN_TEXT(S, DELETE_FAILED_MESSAGE_TOOLTIP1, "Unable to delete file "),
        QN_TEXT(S, DELETE_FAILED_MESSAGE_TOOLTIP2, "."),

        QN_TEXT(B, ROOT_FOLDER_ERROR_MESSAGEBOX,
                "Root folders are not valid backup sources. Please choose a different folder."),
        QN_TEXT(B, SAME_FOLDER_NAME_MESSAGEBOX1, "Backup of a folder with the name '"),
        QN_TEXT(B, SAME_FOLDER_NAME_MESSAGEBOX2, "' already exists, please choose a different folder."),
        QN_TEXT(B, PARENT_FOLDER_ALREADY_ADDED_MESSAGEBOX,
                "The current folder or one of its parent folders seems to have already been selected for backup."),
        QN_TEXT(B, FAILED_TO_REMOVE_FOLDER_MESSAGEBOX,
                "This is a default folder added by your Administrator and cannot be removed."),
        QN_TEXT(B, DEVICE_BLOCKED_MESSAGE, " User Device Blocked."),
        QN_TEXT(B, CLOUD_DISKSPACE_FULL_TEXT_TOOLTIP, "Cloud disk space full"),
        QN_TEXT(B, CLOUD_DISKSPACE_FULL_MESSAGE_TOOLTIP,
                "  Your Corvana Installation has reached its maximum storage limit."),
        QN_TEXT(B, MACHINE_UTILS_EXCEED_TOOLTIP, "Machine Utils Exceeded"),
        QN_TEXT(B, MACHINE_UTILS_EXCEED_TOOLTIP_1, "Your machine utilization exceeded the limits set in the policy"),
        QN_TEXT(B, PRIVACY_GATEWAY_NOTFOUND_TOOLTIP, "Privacy Gateway Not Found"),
        QN_TEXT(B, PRIVACY_GATEWAY_NOTFOUND_TOOLTIP_1, "Unable to connect to the server."),
        QN_TEXT(B, USER_STORAGE_EXCEED_TOOLTIP_1,
                "The storage space limit has been reached.  Please contact your Administrator."),
        QN_TEXT(B, RESTORE_TOKEN_EXPIRED, "Error during restore.Token expired"),
        QN_TEXT(B, NETWORK_DRIVE, "Network Drive"),
        QN_TEXT(B, EXTERNAL_DRIVE, "Removable Disk"),
        QN_TEXT(B, CD_DRIVE, "CD Drive"),
        QN_TEXT(B, ALL_DRIVES_SELECTED, "ALL"),
        QN_TEXT(B, REPLACE_WITH, "_DRIVE"),
        QN_TEXT(B, CHUNK_FOLDER_NAME, "CHUNK"),
        QN_TEXT(B, PRE_BACKUP, "preBackup"),
        QN_TEXT(B, FULL_BACKUP, "F"),
    };
    // Rows hold std::string copies, so texts are compared by content and not by address.
    for (const auto& c : cases) {
        // EXPECT lets the loop go on after a mismatch, so one run lists every wrong text; the
        // streamed name tells which row it was, as the line number is the same for all.
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

// Pieces joined in the order of their numbers give the message the user sees.
TEST(LiteralsTest, NumberedPiecesJoinIntoTheShownMessages) {
    using S = SyncLiterals;
    using B = BackupLiterals;
    using G = GeneralLiterals;
    // The first piece is made a std::string because two plain C strings cannot be added; from
    // there each + appends to the result so far. The blanks around the names belong to the pieces:
    // should the second one lose its leading blank, the message would read "The file a.txtwas
    // renamed to a (1).txt". The old name comes first, the new one second.
    EXPECT_EQ(std::string(S::FILE_CONFLICT_MESSAGE_TOOLTIP1) + "a.txt" + S::FILE_CONFLICT_MESSAGE_TOOLTIP2 +
                  "a (1).txt" + S::FILE_CONFLICT_MESSAGE_TOOLTIP3,
              "The file a.txt was renamed to a (1).txt due to conflicting content.");
    // These three pieces have no row in the table above, so this join is what checks them. Because
    // a name stands at each seam, the joined text fixes where every piece begins and ends: "Data"
    // closes off the first, and "Photos", between its brackets, parts the second from the third.
    // Swapping the two names would tell the user to remove the wrong folder.
    EXPECT_EQ(std::string(B::SUB_FOLDER_NAME_MESSAGEBOX1) + "Data" + B::SUB_FOLDER_NAME_MESSAGEBOX2 + "Photos" +
                  B::SUB_FOLDER_NAME_MESSAGEBOX3,
              "Sub-folder of Data already exists, remove the folder(Photos) first.");
    // Pieces 1 and 3 meet directly, with no name between them. The join therefore fixes the whole
    // sentence and its one line break, but not which of the two pieces carries the break; moving
    // it from one to the other keeps this check passing.
    EXPECT_EQ(std::string(G::SUPPORT_REQUEST_SUCCESSFULL_MESSAGE_MESSAGEBOX1) +
                  G::SUPPORT_REQUEST_SUCCESSFULL_MESSAGE_MESSAGEBOX3,
              "Thank you for contacting Corvana Support.\nClick Ok to open mail.");
    // The first text ends in a line break, which puts the question on a line of its own. Without
    // it the two would run together as "progress.Are you sure". The question is the same constant
    // that the table checks alone, so a change to its wording has to be made in both tests.
    EXPECT_EQ(std::string(G::DECOPULE_RESTORE_OR_BACKUP_IN_PROGRESS) + G::DECOUPLE_BOX_MESSAGE,
              "Restore/Backup is in progress.\nAre you sure you want to decouple this computer?");
}

// Each branded text reads its own white-label key; a mix-up would show, say,
// the application name where the registration success message belongs.
TEST(LiteralsTest, BrandedTextsReadTheirOwnWhiteLabelKeys) {
    // Filled by hand and handed to each function, so no white-label file is involved. All the
    // values set below differ from one another; a key added here needs a value of its own, since
    // two equal values would hide a mix-up between their keys.
    WhiteLabel wl;
    wl.DEVICE_BLOCKED_MESSAGE_TOOLTIP = "Device-Blocked-Tooltip";
    wl.LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP = "Login-Credentials-Expired-Tooltip";
    // Read by CORVANA_QUILLON. The function and its key do not share a name here, so the pairing
    // can't be told from the names and is held by the row below.
    wl.REGVIEW_APPNAME = "App-Name";
    // Read by DEVICE_BLOCKED_ERROR_MESSAGE, and easily confused with
    // DEVICE_BLOCKED_MESSAGE_TOOLTIP, which has its own value above.
    wl.DEVICE_BLOCKED_FROM_ACCESS = "Device-Blocked-From-Access";
    wl.DEVICE_REGISTRATION_ERROR_TITLE = "Device-Registration-Error-Title";
    // This value is the start of the title's value. The rows compare whole strings, so a title and
    // message read the wrong way round still fail.
    wl.DEVICE_REGISTRATION_ERROR_MESSAGE = "Device-Registration-Error";
    wl.NO_CLOUDS_ATTACHED_ERROR_MESSAGE = "No-Clouds-Attached-Error";
    // Read by CLOUD_NAME_UI_LABEL. Its near namesake CLOUD_NAME is set to "Cloud-Name" further
    // down, so reading that one instead would lose the "-Label" ending and fail.
    wl.REGVIEW_CLOUD_NAME = "Cloud-Name-Label";
    wl.CLOUD_NAME_TOOL_TIP = "CloudName-Tooltip";
    wl.USERNAME_TOOLTIP_LABEL = "UserName-Tooltip";
    // Read by SUCCESSFULLY_REGISTERED, another pair whose names differ.
    wl.REGVIEWPROGRESS_SUCCESSFULL_LABEL = "Success-Label";
    wl.INSYNC_LABEL = "InSync-Label";
    wl.SYNC_COMPLETE_MESSAGE_TOOLTIP = "Sync-CompleteMsg-Tooltip";
    // Keys no literal reads, set so that reading one of them by mistake shows.
    wl.CLOUD_NAME = "Cloud-Name";
    wl.USER_SYNC_BACK_DISABLED_ERROR_MESSAGE = "No-Permissions-Error";
    wl.DECOUPLE_CONFIRMATION_LABEL = "Decouple-Msg-Label";

    // QN_TEXT takes cls::n as a value, while these entries are calls that need wl, so the name is
    // written out by hand and must be kept in step with the call beside it. The calls run while
    // the list is being built and their results are copied into the rows, so wl must be complete
    // before this point; a key set later would not be seen.
    const std::vector<testing::NamedText> cases = {
        {"GeneralLiterals.DEVICE_BLOCKED_MESSAGE_TOOLTIP", GeneralLiterals::DEVICE_BLOCKED_MESSAGE_TOOLTIP(wl),
         "Device-Blocked-Tooltip"},
        {"GeneralLiterals.LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP",
         GeneralLiterals::LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP(wl), "Login-Credentials-Expired-Tooltip"},
        {"RegistrationLiterals.CORVANA_QUILLON", RegistrationLiterals::CORVANA_QUILLON(wl), "App-Name"},
        {"RegistrationLiterals.DEVICE_BLOCKED_ERROR_MESSAGE", RegistrationLiterals::DEVICE_BLOCKED_ERROR_MESSAGE(wl),
         "Device-Blocked-From-Access"},
        {"RegistrationLiterals.DEVICE_REGISTRATION_ERROR_TITLE",
         RegistrationLiterals::DEVICE_REGISTRATION_ERROR_TITLE(wl), "Device-Registration-Error-Title"},
        {"RegistrationLiterals.DEVICE_REGISTRATION_ERROR_MESSAGE",
         RegistrationLiterals::DEVICE_REGISTRATION_ERROR_MESSAGE(wl), "Device-Registration-Error"},
        {"RegistrationLiterals.NO_CLOUDS_ATTACHED_ERROR_MESSAGE",
         RegistrationLiterals::NO_CLOUDS_ATTACHED_ERROR_MESSAGE(wl), "No-Clouds-Attached-Error"},
        {"RegistrationLiterals.CLOUD_NAME_UI_LABEL", RegistrationLiterals::CLOUD_NAME_UI_LABEL(wl), "Cloud-Name-Label"},
        {"RegistrationLiterals.CLOUD_NAME_TOOL_TIP", RegistrationLiterals::CLOUD_NAME_TOOL_TIP(wl),
         "CloudName-Tooltip"},
        {"RegistrationLiterals.USERNAME_TOOLTIP_LABEL", RegistrationLiterals::USERNAME_TOOLTIP_LABEL(wl),
         "UserName-Tooltip"},
        {"RegistrationLiterals.SUCCESSFULLY_REGISTERED", RegistrationLiterals::SUCCESSFULLY_REGISTERED(wl),
         "Success-Label"},
        {"SyncLiterals.INSYNC_LABEL", SyncLiterals::INSYNC_LABEL(wl), "InSync-Label"},
        {"SyncLiterals.SYNC_COMPLETE_MESSAGE_TOOLTIP", SyncLiterals::SYNC_COMPLETE_MESSAGE_TOOLTIP(wl),
         "Sync-CompleteMsg-Tooltip"},
    };
    for (const auto& c : cases) {
        // The actual value in a failure names the key that was read: "App-Name" where
        // "Success-Label" was expected means that SUCCESSFULLY_REGISTERED took REGVIEW_APPNAME.
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quillon
