// liblinkforge.so: the folder-shortcut entry.
#include <exception>

#include "nativelibs/DesktopLink.h"

extern "C" __attribute__((visibility("default"))) bool CreateShortcutForFolder(const char* targetPath,
                                                                               const char* linkPath,
                                                                               const char* description,
                                                                               const char* iconPath) {
    if (targetPath == nullptr || linkPath == nullptr) return false;
    try {
        return quillon::nativelibs::writeDesktopLink(targetPath, linkPath, description ? description : "",
                                                     iconPath ? iconPath : "");
    } catch (const std::exception&) {
        return false;
    }
}
