// Stands in for corvana-shell-command.exe: writes its command line (UTF-8)
// to args.txt beside itself, through a temporary file, and ends.
#include <windows.h>

#include <string>

#include "WinText.h"

int wmain(int, wchar_t**) {
    wchar_t self[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring folder(self, n);
    folder.resize(folder.rfind(L'\\') + 1);
    const std::string line = narrow(GetCommandLineW());
    const std::wstring temporary = folder + L"args.tmp";
    HANDLE h = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(h);
    MoveFileExW(temporary.c_str(), (folder + L"args.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    return 0;
}
