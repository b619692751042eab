#pragma once
// Asks the file manager to redraw its views through the refresh library
// "libdirnudge.so" (entry RefreshExplorerViews) in the maker folder's
// lib/shell32. Fire and forget: each call starts one detached thread and
// returns at once; calls are not merged; nothing comes back.

namespace quillon {

class DirectoryRefreshHelper {
  public:
    static constexpr const char* LIBRARY_FILE = "libdirnudge.so";
    static constexpr const char* ENTRY = "RefreshExplorerViews";

    void refreshDirectory();
};

}  // namespace quillon
