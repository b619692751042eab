#pragma once
// Starts the directory listener that feeds the file manager's overlay icons:
// the library "libcorvanadl.so" (entry startProcess) in the maker folder's
// lib/shell32, which is installed with the agent but not built here. Its
// entry may run for the life of the process; it runs on a detached thread
// that never holds the process up.

namespace quillon {

class IconOverlayHelper {
  public:
    static constexpr const char* LIBRARY_FILE = "libcorvanadl.so";
    static constexpr const char* ENTRY = "startProcess";

    void startDirectoryListener();
};

}  // namespace quillon
