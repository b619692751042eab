/*
 * Gives the backup and restore code its numbers and wording as compile-time constants, so there is
 * no state, no order of calls and nothing to free. The codes are plain ints and the texts are
 * pointers to literals, so == between two texts compares addresses; compare their content instead.
 * Some texts occur under more than one name, and rewording one leaves its twin as it was. Two
 * picture names are taken from PictureNames; the other values are spelled out here.
 */
#pragma once
// Backup fail codes, and the texts of the backup folder chooser, the backup
// pages, the restore window and the backup tooltips. Texts that begin or end
// with a blank are pieces that a window joins with a folder name, in the
// order of the number ending their names.

#include "model/PictureNames.h"

namespace quillon {

// Static constexpr members are implicitly inline, so the header can be included by many source
// files without a separate definition of each constant.
struct BackupLiterals {
    // Deleted because an object would carry no data; the constants are reached as
    // BackupLiterals::NAME.
    BackupLiterals() = delete;

    // Why a backup run ended; reported with the run and kept in the backup
    // activity history.
    static constexpr int NETWORK_ERROR_WHILE_BKUP_CODE = 909;     // network or server failed during the run
    // The numbers have gaps (909, 911, 912, 913, then 1981), so a code cannot serve as an index or
    // be tested by range. Since codes are kept in the history, renumbering one would change what
    // the entries already stored mean.
    static constexpr int USER_EXIT_WHILE_BKUP_CODE = 911;         // the user exited the agent
    // One code covers both causes, so from the number alone a reader cannot tell whether processor
    // or memory crossed its limit.
    static constexpr int MACHINE_UTIL_EXCEED_BKUP_CODE = 912;     // processor or memory over the policy's limits
    // Kept apart from 909 so that a postponed run can be told from one that broke off midway.
    static constexpr int NETWORK_ERROR_BKUP_DEFERRED_CODE = 913;  // deferred for lack of network
    static constexpr int USER_LIMIT_EXCEED_BKUP_CODE = 1981;      // the user's storage limit was reached
    // Stopping a run and exiting the agent (911) are both the user's doing but have separate
    // codes; a test for "ended by the user" needs both.
    static constexpr int USER_FORCED_STOP_BKUP_CODE = 1992;       // the user stopped the run
    static constexpr int SERVER_OVERLOAD_ERROR_CODE = 1996;       // the server reported overload
    // Overload has its own code, 1996, so a check for trouble on the server's side has to look at
    // both numbers.
    static constexpr int SERVER_ERROR_BKUP_FAIL_CODE = 2304;      // the server answered with an error

    // Backup folder chooser.
    static constexpr const char* BACKUP_LIST = "Backup List";
    static constexpr const char* FOLDERS_TO_SCAN_LABEL = "Folders to scan";
    // The compiler joins adjacent literals without adding anything, so the blank before the first
    // closing quote is what keeps "its" and "subfolders." apart. The other texts split over lines
    // rely on the same blank.
    static constexpr const char* SELECT_FOLDERS_TO_BACKUP_LABEL =
        "Select a folder and click add to include the folder for backup. Double click any folder to view its "
        "subfolders.";
    // Same wording as SELECTED_FOLDERS_LABEL, but a separate constant: this one heads a table
    // column, and changing it does not change the label.
    static constexpr const char* SELECTED_FOLDERS_TABLECOLUMN = "Selected Folders";
    static constexpr const char* LAST_BACKUP_TIME_TABLECOLUMN = "Last Backup Time";
    static constexpr const char* SELECT_FOLDERS_TO_BACKUP_SHELL = "Select Folders to Backup";
    static constexpr const char* APPLY_BUTTON = "Apply";
    static constexpr const char* RESTORE_CLOSE_BUTTON = "Close";
    // The outer blanks are part of the caption, as in CANCEL_BUTTON, so a comparison with "Save"
    // does not match.
    static constexpr const char* SAVE_BUTTON = " Save ";
    static constexpr const char* RESELECT_BACKUP_LIST_BUTTON = "Reselect Backup List";
    static constexpr const char* FAILED_TO_ADD_MESSAGEBOX = "Failed to add the folder for backup.";
    // This text asks for another folder, while ROOT_FOLDER_NOT_ALLOWED_ERROR_MESSAGEBOX only
    // states the rule; a change to the rule about root folders touches both.
    static constexpr const char* ROOT_FOLDER_ERROR_MESSAGEBOX =
        "Root folders are not valid backup sources. Please choose a different folder.";
    static constexpr const char* SERVER_UNREACHABLE_MESSAGEBOX_TEXT = "Server unreachable";
    static constexpr const char* SERVER_UNREACHABLE_MESSAGEBOX =
        "Cannot connect to the server. Please check the network connection and try again. If the problem "
        "persists, please contact your Administrator.";
    static constexpr const char* SAME_FOLDER_NAME_MESSAGEBOX1 = "Backup of a folder with the name '";
    // Piece 1 ends with the opening quote mark and this one begins with the closing one, so the
    // name goes between them bare. With Docs the result is: Backup of a folder with the name
    // 'Docs' already exists, please choose a different folder.
    static constexpr const char* SAME_FOLDER_NAME_MESSAGEBOX2 = "' already exists, please choose a different folder.";
    static constexpr const char* CANCEL_BUTTON = " Cancel ";
    static constexpr const char* RESTORE_INFO_MESSAGEBOX_TITLE = "Warning!";
    // The text brings its own line break, and the blank after it makes the second line start one
    // column in.
    static constexpr const char* RESTORE_INFO_MESSAGEBOX_TEXT =
        "Restore operation could take many hours depending on number of files.Please ensure that system does not "
        "get into a hibernate mode.\n For faster response,try restoring smaller set of files at a time.";
    static constexpr const char* DEVICE_CREDENTIALS_WARNING =
        "Device credentials have expired, please register your device again.";
    static constexpr const char* AUTHORIZTION_FAILED = "Authoriztion failed";
    // This and the next constant are aliases: the picture's name is kept in PictureNames, and a
    // change there reaches the users of both names.
    static constexpr const char* IMAGE_REMOVE_FOLDER = PictureNames::REMOVE_FOLDER;
    static constexpr const char* IMAGE_ADD_FOLDER = PictureNames::ADD_FOLDER;
    static constexpr const char* SELECT_FOLDER_SUBFOLDER_LABEL = "Select a folder or a sub-folder";
    static constexpr const char* MY_COMPUTER_LABEL = "My Computer";
    static constexpr const char* SELECTED_FOLDERS_LABEL = "Selected Folders";
    static constexpr const char* NEW_COLUMN_TABLECOLUMN = "New Column";
    static constexpr const char* SELECT_FOLDER_MESSAGEBOX = "Please select a folder and try again";
    static constexpr const char* NO_FOLDER_SELECTED_MESSAGEBOX = "No folder selected";
    static constexpr const char* ROOT_FOLDER_NOT_ALLOWED_ERROR_MESSAGEBOX = "Root folders are not allowed for backup.";
    static constexpr const char* INVALID_SELECTION_MESSAGEBOX = "Invalid selection";
    // 1 + the new folder's name + 2 + the chosen folder's name + 3.
    static constexpr const char* SUB_FOLDER_NAME_MESSAGEBOX1 = "Sub-folder of ";
    // With a new folder Photos and a chosen folder Docs the pieces give: Sub-folder of Photos
    // already exists, remove the folder(Docs) first. The bracket opened here is closed by piece 3,
    // so the pieces must be used together and in order.
    static constexpr const char* SUB_FOLDER_NAME_MESSAGEBOX2 = " already exists, remove the folder(";
    static constexpr const char* SUB_FOLDER_NAME_MESSAGEBOX3 = ") first.";
    static constexpr const char* FOLDER_ALREADY_ADDED_MESSAGEBOX = "Folder already added for Backup";
    static constexpr const char* FOLDER_ALREADY_EXISTS_MESSAGEBOX = "Folder already exists";
    // One text serves two cases, the folder itself or a parent of it being selected already, so it
    // does not tell the user which entry is in the way.
    static constexpr const char* PARENT_FOLDER_ALREADY_ADDED_MESSAGEBOX =
        "The current folder or one of its parent folders seems to have already been selected for backup.";
    // Word for word the same as FAILED_TO_ADD_MESSAGEBOX; reword both to keep the chooser
    // consistent.
    static constexpr const char* FAILED_TO_ADD_FOLDER_MESSAGEBOX = "Failed to add the folder for backup.";
    static constexpr const char* FAILED_TO_ADD_FOLDERS_TITLE = "Failed to add folders";
    // Identical to SERVER_UNREACHABLE_MESSAGEBOX. It gives a lost connection as the reason, so it
    // does not suit a folder refused for another cause.
    static constexpr const char* FAILED_TO_ADD_FOLDER_MESSAGE =
        "Cannot connect to the server. Please check the network connection and try again. If the problem "
        "persists, please contact your Administrator.";
    // Heading and advice in one text, for a place without a separate title; it leaves out the
    // sentence about the Administrator that the longer message has.
    static constexpr const char* SERVER_UNREACHABLE_CONNECTION_MESSAGEBOX =
        "Server unreachable. Please check the network connection and try again.";
    static constexpr const char* BACKUP_MANAGER_SHELL = "Backup Manager";
    static constexpr const char* SELECTED_FODLERS_TOOLTIP = "The list of folders selected for Backup";
    // The text gives a reason, so it fits only the refusal to remove a folder the Administrator
    // set, not a removal that failed in some other way.
    static constexpr const char* FAILED_TO_REMOVE_FOLDER_MESSAGEBOX =
        "This is a default folder added by your Administrator and cannot be removed.";
    // Two blanks after the first full stop.
    static constexpr const char* NETWORK_CONNECTION_ERROR_MESSAGE =
        "Restore aborted.  Please check your network connection and try again.";
    // Neither this text nor NETWORK_CONNECTION_ERROR_MESSAGE has a blank where they would meet, so
    // a caller that puts both on one line has to supply it.
    static constexpr const char* NETWORK_CONNECTION_ERROR_MESSAGE1 =
        "If the problem persists, please contact your Administrator.";

    // Backup preference page.
    static constexpr const char* BACKUP_SETTINGS_GROUP = "Backup Settings";
    static constexpr const char* SETTINGS_SCREEN_ENABLE_QUILLON_TOOLTIP =
        "This will synchronize the selected folders with the rest of your devices configured with Quillon";
    static constexpr const char* AUTOMATIC_BACKUP_LABEL = "Automatic Backup";
    static constexpr const char* TURNON_AUTOMATIC_BACKUP_LABEL = "(Turns on automatic Backup)";
    // Ends at the colon, unlike LAST_BACKUP_TIME_LABEL, so a value appended directly would touch
    // it.
    static constexpr const char* BACKUP_FREQUENCY_LABEL = "Backup Interval:";
    static constexpr const char* APPLY_CHANGES_BUTTON = "Apply Interval";
    static constexpr const char* CONFIGURE_FODLERS_BUTTON = "Configure folders for backup";
    static constexpr const char* RESTORE_BACKEDUP_BUTTON = "Restore Backed-up device";
    static constexpr const char* RESTORE_BACKUP = "Restore Backup";
    static constexpr const char* SETTINGS_SAVED_MESSAGEBOX = "Settings Saved";
    static constexpr const char* SETTINGS_UPDATED_MESSAGEBOX = "Backup settings updated";
    // The button texts name the action a click performs, whereas ENABLED_TEXT_LABEL and
    // DISABLED_TEXT_LABEL name the present state. While backup is enabled, the matching action is
    // therefore the other button's text.
    static constexpr const char* ENABLED_BUTTON = "Enable";
    static constexpr const char* DISABLED_BUTTON = "Disable";
    static constexpr const char* ENABLED_TEXT_LABEL = "Automatic Backup is Enabled";
    static constexpr const char* DISABLED_TEXT_LABEL = "Automatic Backup is Disabled";
    static constexpr const char* BACKUP_PROGRESS_GROUP = "Backup Progress";
    static constexpr const char* BACKUP_INPROGRESS_LABEL = "Backup in progress";
    static constexpr const char* INITIATE_BACKUP_LABEL = "Initiate Backup";
    static constexpr const char* BACKUP_INPROGRESS_CONNECTING_SERVER_LABEL =
        "Trying to connect to the server. This may take some time.";
    // The trailing blank separates the label from the time appended to it; trimming the text would
    // run the two together.
    static constexpr const char* LAST_BACKUP_TIME_LABEL = "Last backup at: ";
    static constexpr const char* FILE_BEING_BACKEDUP_LABEL = "File being backed up: ";
    static constexpr const char* INITIATE_BACKUP_BUTTON = "Initiate Backup";
    static constexpr const char* BACKUP_ACTIVITY_HISTORY_SHELL = "Backup - Activity History";

    // Restore window.
    static constexpr const char* RESTORE_FROM_GROUP = "Select the device to restore";
    static constexpr const char* SELECT_FOLDER_GROUP = "Select the destination folder";
    static constexpr const char* RESTORE_SELECT_FOLDER_FROM_GROUP = "Select a folder or a file to restore";
    static constexpr const char* SELECT_FOLDER_BUTTON = "Select Folder";
    static constexpr const char* RESTORE_BUTTON = "Restore";
    static constexpr const char* CORVANA_TEXT_DIRECTORYDIALOG = "Corvana";
    static constexpr const char* CORVANA_MESSAGE_DIRECTORYDIALOG = "Select the directory you want to restore to";
    static constexpr const char* RESTORE_STATUS_LABEL = "Loading information";
    // In these pairs the name with TEXT holds the short heading and the name with MESSAGE the full
    // sentence, so mind the order when passing them to a message box.
    static constexpr const char* NO_DEVICE_SELECTED_TEXT_MESSAGEBOX = "No device selected";
    static constexpr const char* NO_DEVICE_SELECTED_MESSAGE_MESSAGEBOX = "Please select a device to restore from";
    static constexpr const char* NO_FOLDER_SELECTED_TEXT_MESSAGEBOX = "No folder selected";
    static constexpr const char* NO_FOLDER_SELECTED_MESSAGE_MESSAGEBOX = "Please select a folder to restore to";
    static constexpr const char* INVALID_PATH_TEXT_MESSAGEBOX = "Error";
    static constexpr const char* INVALID_PATH_MESSAGE_MESSAGEBOX = "The selected path is not a valid folder";
    static constexpr const char* FOLDER_NOT_EMPTY_TEXT_MESSAGEBOX = "Folder not empty";
    // Announces an overwrite rather than forbidding it, so the wording suits a warning after which
    // the restore may still go on.
    static constexpr const char* FOLDER_NOT_EMPTY_MESSAGE_MESSAGEBOX =
        "The destination folder is not empty. Please note that any file with the same name will be overwritten.";
    // Replaces ":" of a drive in the restore destination ("C:" lands in "C_DRIVE").
    static constexpr const char* REPLACE_WITH = "_DRIVE";
    static constexpr const char* RESTORATION_INPROGRESS_LABEL = "Restore in progress";
    static constexpr const char* CLICK_RESTORE_LABEL = "Click Restore to start restoration";
    static constexpr const char* FILE_BEING_RESTORED_LABEL = "File being restored: ";
    static constexpr const char* RESTORE_SUCCESSFULL = "Restored successfully";
    // The wording blames the connection although the name speaks of any unsuccessful restore;
    // shown for another failure, it would send the user looking in the wrong place.
    static constexpr const char* RESTORE_UNSUCCESSFULL = "Unable to connect to the server.";
    // Differs from RESTORE_STATUS_LABEL by the two dots at its end, so the two do not compare
    // equal.
    static constexpr const char* RESTORE_LOADING_DEVICES = "Loading information..";
    static constexpr const char* RESTORE_NO_FILES = "No files restored.";
    static constexpr const char* RESTORE_FROM_DEVICE_HELP =
        "Click a device to select all data on the device for restoration";
    static constexpr const char* RESTORE_FROM_DEVICE_HELP_1 =
        "Double click a device to drill down and select a specific folder or a file in it.";
    static constexpr const char* RESTORE_FROM_FOLDER_HELP_1 =
        "Selecting a folder will result in restoring all sub-folders and files under it.";
    static constexpr const char* RESTORE_TO_DESTINATION_FOLDER_HELP = "Restored data will be downloaded to this folder";
    // Followed by the logged-in user's name.
    static constexpr const char* DEVICE_LIST_EMPTY_MESSAGE = "There is no device backed up for the user ";
    static constexpr const char* DEVICE_LIST_EMPTY_TEXT = "Device List is Empty";
    static constexpr const char* RESTORE_TOKEN_EXPIRED = "Error during restore.Token expired";
    static constexpr const char* RESTORE_DISKSPACE_ALERT = "Restore Alert";
    static constexpr const char* SELECT_FOLDER_TO_RESTORE = "Select Device/Folder to restore";
    // Same wording as RESTORATION_INPROGRESS_LABEL, held separately, so a change to one has to be
    // repeated in the other if they are to stay alike.
    static constexpr const char* RESTORE_IN_PROGRESS = "Restore in progress";
    static constexpr const char* RESTORE_ALL_VERSIONS = "Restore all versions";
    static constexpr const char* RESTORE_DISKSPACE_ALERT_MESSAGE =
        "Selecting all versions may result in a long restore operation and consume a lot of space on your hard "
        "drive. \n  Make sure there is enough disk space available.";
    static constexpr const char* RESTORE_FOLDER_FILE_COLUMN_NAME = "Folders/Files";
    // The unit is part of the heading, so the values under it have to be in kilobytes; a size held
    // in bytes must be converted first.
    static constexpr const char* RESTORE_SIZE_COLUMN_NAME = "Size(KB)";
    static constexpr const char* RESTORE_MODIFIED_TIME_COLUMN_NAME = "ModifiedTime";
    static constexpr const char* RESTORE_VERSION_COLUMN_NAME = "Versions";
    static constexpr const char* DEVICE_BLOCKED_MESSAGE = " User Device Blocked.";
    static constexpr const char* SESSION_EXPIRED_MESSAGE = "Session expired. Please log in again.";
    static constexpr const char* RESTORE_DEVICE_COLUMN = "Device";
    static constexpr const char* RESTORE_USER_NAME_COLUMN = "Username";

    // Backup notices.
    static constexpr const char* BACKUP_UPLOAD = "Backup Upload";
    static constexpr const char* CLOUD_DISKSPACE_FULL_TEXT_TOOLTIP = "Cloud disk space full";
    // Two leading blanks.
    static constexpr const char* CLOUD_DISKSPACE_FULL_MESSAGE_TOOLTIP =
        "  Your Corvana Installation has reached its maximum storage limit.";
    // Two trailing blanks; 1 + the file name + 2.
    static constexpr const char* UPLOAD_FAILED_TEXT_TOOLTIP = "Upload failed  ";
    static constexpr const char* UPLOAD_FAILED_MESSAGE_TOOLTIP1 = " The file ";
    // For report.txt the joined text is " The file report.txt  could not be uploaded due to lack
    // of disk space on the server.", with two blanks after the name because this piece brings
    // both.
    static constexpr const char* UPLOAD_FAILED_MESSAGE_TOOLTIP2 =
        "  could not be uploaded due to lack of disk space on the server.";
    static constexpr const char* FOLDER_NOT_EXISTS_MESSAGE_TOOLTIP = "Following folder or drive does not exist";
    static constexpr const char* QUILLON_BACKUP_ACTIVITY_HISTORY_TABLE_CRAWL_STATUS = "Status";
    static constexpr const char* QUILLON_BACKUP_ACTIVITY_HISTORY_TABLE_BACKUP_COUNT_COLUMN = "Upload Count";
    static constexpr const char* QUILLON_BACKUP_ACTIVITY_HISTORY_TABLE_BACKUP_START_TIME_COLUMN = "Backup Start Time";
    // The anchor tags belong to the text and mark its clickable part for a link control; a plain
    // label would show them as characters.
    static constexpr const char* ACTIVITY_DETAILS_LINK = "<a>Backup Activity Details</a>";
    static constexpr const char* REMOVE = "Remove";
    static constexpr const char* ADD = "Add";
    static constexpr const char* CHUNK_FOLDER_NAME = "CHUNK";
    static constexpr const char* MACHINE_UTILS_EXCEED_TOOLTIP = "Machine Utils Exceeded";
    static constexpr const char* MACHINE_UTILS_EXCEED_TOOLTIP_1 =
        "Your machine utilization exceeded the limits set in the policy";
    static constexpr const char* PRIVACY_GATEWAY_NOTFOUND_TOOLTIP = "Privacy Gateway Not Found";
    static constexpr const char* PRIVACY_GATEWAY_NOTFOUND_TOOLTIP_1 = "Unable to connect to the server.";
    // Two blanks after the first full stop.
    static constexpr const char* USER_STORAGE_EXCEED_TOOLTIP_1 =
        "The storage space limit has been reached.  Please contact your Administrator.";

    // Drive kinds of the restore and backup choosers.
    static constexpr const char* NETWORK_DRIVE = "Network Drive";
    static constexpr const char* EXTERNAL_DRIVE = "Removable Disk";
    static constexpr const char* CD_DRIVE = "CD Drive";
    static constexpr const char* ALL_DRIVES_SELECTED = "ALL";

    // The pre-backup script type, and the backup type of a full backup.
    static constexpr const char* PRE_BACKUP = "preBackup";
    // BackupOrder::full() compares with its own "F", ignoring case, and does not read this
    // constant. An order of type "f" is thus full as well, and a new letter here would have to be
    // set there too.
    static constexpr const char* FULL_BACKUP = "F";
    static constexpr const char* SERVICE_UNAVAILABLE_TEXT = "Service Unavailable";
    static constexpr const char* SERVICE_UNAVAILABLE_MESSAGEBOX = "Service unavailable, please try again later";
};

}  // namespace quillon
