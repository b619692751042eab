// liblinkforge.so: the folder-shortcut entry.
#include <exception>

#include "nativelibs/DesktopLink.h"

extern "C" __attribute__((visibility("default"))) bool CreateShortcutForFolder(const char* targetPath,
                                                                               const char* linkPath,
                                                                               const char* description,
                                                                               const char* iconPath) {
    // A shortcut to nothing is refused; an absent description or icon is an
    // empty one (as in the Windows form).
    if (targetPath == nullptr || linkPath == nullptr || targetPath[0] == '\0' || linkPath[0] == '\0') return false;
    try {
        return quillon::nativelibs::writeDesktopLink(targetPath, linkPath, description ? description : "",
                                                     iconPath ? iconPath : "");
    } catch (const std::exception&) {
        return false;
    }
}
