#pragma once
// Every picture the agent's windows and tray load, by file name, under
// "resource" / "img" beside the program. The loaders name their pictures from
// here, and the package ships each of them (checked by the tests): a picture
// added to a window goes into this table and into resources/img.

#include <array>
#include <string_view>

namespace quillon {

struct PictureNames {
    PictureNames() = delete;

    // The shipped white-label pictures ("Sys-Tray-Icon", "No-Internet-Icon",
    // "Sys-Tray-Current-Syncing-Icon", "Task-Bar-Icon", "Shortcut-Folder-Image").
    static constexpr const char* TRAY = "Tray.png";
    static constexpr const char* TRAY_OFFLINE = "NoInternetConnection.png";
    static constexpr const char* TRAY_SYNCING = "SyncLoading.gif";
    static constexpr const char* WINDOW = "Corvana_3_New.png";
    static constexpr const char* SHORTCUT_FOLDER = "folder_icon.ico";
    // The login window: the search animation, the validation picture and the
    // success tick.
    static constexpr const char* LOGIN_SEARCH = "CorvanaSearch.gif";
    static constexpr const char* LOGIN_VALIDATE = "CorvanaValidate.png";
    static constexpr const char* LOGIN_TICK = "gt.png";
    static constexpr const char* FOLDER = "folder.png";
    // The backup page's buttons.
    static constexpr const char* ADD_FOLDER = "add_folder.png";
    static constexpr const char* REMOVE_FOLDER = "remove_folder.png";
    // The settings window's tool bar.
    static constexpr const char* SYNC_PAGE = "sync_folder.png";
    static constexpr const char* ACCOUNT_PAGE = "account.png";
    // The history window's paging buttons.
    static constexpr const char* FIRST = "first.png";
    static constexpr const char* PREVIOUS = "previous.png";
    static constexpr const char* NEXT = "next.png";
    static constexpr const char* LAST = "last.png";

    static constexpr auto ALL = std::to_array<std::string_view>({
        TRAY,
        TRAY_OFFLINE,
        TRAY_SYNCING,
        WINDOW,
        SHORTCUT_FOLDER,
        LOGIN_SEARCH,
        LOGIN_VALIDATE,
        LOGIN_TICK,
        FOLDER,
        ADD_FOLDER,
        REMOVE_FOLDER,
        SYNC_PAGE,
        ACCOUNT_PAGE,
        FIRST,
        PREVIOUS,
        NEXT,
        LAST,
    });
};

}  // namespace quillon
