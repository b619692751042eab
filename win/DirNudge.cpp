// dirnudge.dll: tells the shell that file associations changed, so Explorer
// redraws its items and icons.
#include <windows.h>
// The other Windows headers build on windows.h's definitions.
#include <shlobj.h>

extern "C" __declspec(dllexport) void __cdecl RefreshExplorerViews(void) {
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}
