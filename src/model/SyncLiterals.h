/*
 * Holds the fixed wording of the sync windows, preference pages, tray menu and notices as
 * compile-time constants, plus two texts read from the white-label values. The fixed ones are
 * pointers to literals, so compare them by content, for example through std::string_view; == on
 * two of them compares addresses. A white-label text can be read from a WhiteLabel given by the
 * caller or from the loaded values.
 */
#pragma once
// Texts of the sync pages, the sync activity history and the sync tooltips.
// Texts that begin or end with a blank are pieces that a window joins with a
// file name, in the order of the number ending their names.

#include <string>

#include "model/PropertyHelper.h"

namespace quillon {

struct SyncLiterals {
    // All members are static, so the type serves only as a named scope.
    SyncLiterals() = delete;

    // Sync activity history window.
    static constexpr const char* QUILLON_ACTIVITY_HISTORY_TABLE_CRAWL_START_TIME_COLUMN = "Sync start time";
    static constexpr const char* QUILLON_ACTIVITY_HISTORY_TABLE_CRAWL_STATUS = "Status";
    static constexpr const char* QUILLON_ACTIVITY_HISTORY_TABLE_UPLOAD_COUNT_COLUMN = "Upload";
    static constexpr const char* QUILLON_ACTIVITY_HISTORY_TABLE_DOWNLOAD_COUNT_COLUMN = "Download";
    static constexpr const char* FIRST_TEXT_BUTTON = "First";
    static constexpr const char* LAST_TEXT_BUTTON = "Last";
    static constexpr const char* FIRST_BUTTON_HELP = "Click to see the first page";
    static constexpr const char* LAST_BUTTON_HELP = "Click to see the last page";
    static constexpr const char* NEXT_BUTTON_HELP = "Click to see the next page";
    static constexpr const char* PREVIOUS_BUTTON_HELP = "Click to see the previous page";

    // Status page.
    static constexpr const char* LAST_SYNC_LABEL = "Last successful sync at: ";
    // The label brings its own dash and closing blank, so the value is appended as it is: "File
    // Uploading - " and "a.txt" give "File Uploading - a.txt".
    static constexpr const char* FILE_UPLOADING_LABEL = "File Uploading - ";
    static constexpr const char* UPLOAD_COUNT_LABEL = "Files Uploaded - ";
    static constexpr const char* FILE_DOWNLOADING_LABEL = "File Downloading - ";
    // Two blanks before the dash.
    static constexpr const char* DOWNLOAD_COUNT_LABEL = "Files Downloaded  - ";
    // The blanks on both sides belong to the text, so a comparison with it has to include them.
    static constexpr const char* N_A = " N.A ";
    static constexpr const char* SYNC_STATUS_GROUP = "Sync Status";
    // The anchor tags are part of the text and need a control that interprets link markup; a plain
    // label would show them literally.
    static constexpr const char* ACTIVITY_DETAILS_LINK = "<a>Sync Activity Details</a>";
    static constexpr const char* ACTIVITY_HISTORY_SHELL = "Sync - Activity History";
    // Same wording as LABEL_SYNC_NOW but a separate constant, so changing one leaves the other as
    // it was.
    static constexpr const char* MANUAL_SYNC_BUTTON = "Sync Now";

    // Sync and media preference pages.
    static constexpr const char* SETTINGS_SCREEN_ENABLE_QUILLON_INFO_LABEL = "(Turns on automatic Sync)";
    static constexpr const char* SETTINGS_SCREEN_SYNC_FREQUENCY_LABEL = "Sync Interval:";
    static constexpr const char* AUTO_SYNC_LABEL = "Automatic Sync";
    static constexpr const char* AUTO_MEDIA_LABEL = "Automatic Media Upload";
    static constexpr const char* SYNC_SETTINGS_GROUP = "Sync Settings";
    static constexpr const char* MEDIA_SETTINGS_GROUP = "Media Settings";
    static constexpr const char* CONFIGURE_FOLDERS_MEDIA = "Configure";
    static constexpr const char* SYNC_FREQUENCY_APPLY_BUTTON = "Apply Interval";
    static constexpr const char* SYNC_ENABLED_BUTTON = "Enable";
    static constexpr const char* SYNC_DISABLED_BUTTON = "Disable";
    static constexpr const char* ENABLED_TEXT_LABEL = "Automatic Sync is Enabled";
    static constexpr const char* DISABLED_TEXT_LABEL = "Automatic Sync is Disabled";
    static constexpr const char* SETTINGS_SAVED_TEXT_MESSAGEBOX = "Settings Saved";
    static constexpr const char* SETTINGS_SAVED_MESSAGE_MESSAGEBOX = "Sync settings updated";
    static constexpr const char* SYNC_DAYS_COMBO = "Days";
    // Padded with three blanks before and two after, while the minutes text has three before and
    // none after and the days text has none. Code that matches a chosen unit against these must
    // keep the blanks or trim both sides.
    static constexpr const char* SYNC_HOURS_COMBO = "   Hrs  ";
    static constexpr const char* SYNC_MINUTES_COMBO = "   Mins";
    static constexpr const char* SETTINGS_INVALID_CHOICE_TEXT_MESSAGEBOX = "Invalid Choice";
    static constexpr const char* SETTINGS_INVALID_CHOICE_MESSAGE_MESSAGEBOX =
        "You cannot have a sync interval of zero. Please select a different value";

    // Tray menu and notices.
    static constexpr const char* LABEL_SYNC_NOW = "Sync Now";
    static constexpr const char* LABEL_CURRENTLY_SYNCING = "Currently Syncing...";
    static constexpr const char* DOWNLOAD_FAILED_TEXT_TOOLTIP = "Download Failed";
    // The file name goes in front: "a.txt" gives "a.txt failed to download, file not found."
    static constexpr const char* DOWNLOAD_FAILED_MESSAGE_TOOLTIP = " failed to download, file not found.";
    // Two trailing blanks.
    static constexpr const char* UPLOAD_FAILED_TEXT_TOOLTIP = "Upload failed  ";
    // Joined as piece 1, file name, piece 2. The leading blank stays in the result, unlike in the
    // conflict and delete notices.
    static constexpr const char* UPLOAD_FAILED_MESSAGE_TOOLTIP1 = " The file ";
    static constexpr const char* UPLOAD_FAILED_MESSAGE_TOOLTIP2 = " could not be uploaded due to space restrictions.";
    static constexpr const char* SYNC_COMPLETE_TEXT_TOOLTIP = "Sync Complete";
    static constexpr const char* FILE_CONFLICT_TEXT_TOOLTIP = "File conflict detected";
    // Takes two names, the old one after piece 1 and the new one after piece 2: "The file a.txt
    // was renamed to b.txt due to conflicting content."
    static constexpr const char* FILE_CONFLICT_MESSAGE_TOOLTIP1 = "The file ";
    static constexpr const char* FILE_CONFLICT_MESSAGE_TOOLTIP2 = " was renamed to ";
    static constexpr const char* FILE_CONFLICT_MESSAGE_TOOLTIP3 = " due to conflicting content.";
    static constexpr const char* DELETE_FAILED_TEXT_TOOLTIP = "Delete operation failed";
    static constexpr const char* DELETE_FAILED_MESSAGE_TOOLTIP1 = "Unable to delete file ";
    // Only closes the sentence after the file name: "Unable to delete file a.txt."
    static constexpr const char* DELETE_FAILED_MESSAGE_TOOLTIP2 = ".";

    // White-label texts ("InSync-Label", "Sync-CompleteMsg-Tooltip").
    static const std::string& INSYNC_LABEL(const WhiteLabel& wl) { return wl.INSYNC_LABEL; }
    // Returns a reference into wl, not a copy, so wl must outlive its use; a temporary WhiteLabel
    // would leave the reference dangling.
    static const std::string& SYNC_COMPLETE_MESSAGE_TOOLTIP(const WhiteLabel& wl) {
        return wl.SYNC_COMPLETE_MESSAGE_TOOLTIP;
    }
    // The same, from the loaded white-label values.
    static const std::string& INSYNC_LABEL();
    static const std::string& SYNC_COMPLETE_MESSAGE_TOOLTIP();
};

}  // namespace quillon
