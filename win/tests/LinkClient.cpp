// Drives linkforge.dll: a shortcut to a folder with a non-ASCII name reads
// back through the shell-link object; a missing folder gives false.
#include <windows.h>
// The other Windows headers build on windows.h's definitions.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

#include "WinText.h"

// Loads the DLL named by the first argument and calls its exported function with paths under the
// folder named by the second. The first shortcut is loaded again through COM and its target
// compared; the later calls check the returned result, and two of them also whether a file
// appeared. Faults are counted and the run goes on, except that a missing export ends it at once.
// The exit code is 0 for no fault, 1 for a fault and 2 for too few arguments.
int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    HMODULE lib = LoadLibraryW(argv[1]);
    auto create = reinterpret_cast<bool(__cdecl*)(const char*, const char*, const char*, const char*)>(
        reinterpret_cast<void*>(GetProcAddress(lib, "CreateShortcutForFolder")));
    if (create == nullptr) {
        std::printf("FAIL no entry\n");
        return 1;
    }
    int failures = 0;
    const std::wstring base = argv[2];
    const std::wstring target = base + L"\\Corvana \u00e9\u00fc";
    // The result is not checked, so a folder that already exists does no harm.
    CreateDirectoryW(target.c_str(), nullptr);
    const std::wstring link = base + L"\\Corvana.lnk";
    if (!create(narrow(target).c_str(), narrow(link).c_str(), "Shortcut to your Folder", "C:\\icon.ico")) {
        std::printf("FAIL create returned false\n");
        ++failures;
    }
    // CreateLink undoes its own COM initialisation before returning, so reading back needs one
    // here.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* shellLink = nullptr;
    IPersistFile* file = nullptr;
    wchar_t path[MAX_PATH] = {};
    // The chain stops at the first failing step. Pointers not reached stay null, which the two
    // releases below rely on.
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&shellLink))) &&
        SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(link.c_str(), STGM_READ)) && SUCCEEDED(shellLink->GetPath(path, MAX_PATH, nullptr, 0))) {
        // Compares the text, not the pointers; a letter lost between UTF-8 and UTF-16 would show
        // here.
        if (target != path) {
            std::printf("FAIL read back %s\n", narrow(path).c_str());
            ++failures;
        }
    } else {
        std::printf("FAIL the shortcut does not load\n");
        ++failures;
    }
    if (file) file->Release();
    if (shellLink) shellLink->Release();
    CoUninitialize();
    // Here the arguments pass CreateLink's checks and the failure has to come from saving the
    // file.
    if (create(narrow(target).c_str(), narrow(base + L"\\missing\\x.lnk").c_str(), "", "")) {
        std::printf("FAIL a missing folder gave true\n");
        ++failures;
    }
    // No description and no icon: as empty ones (the Linux form's rule).
    const std::wstring plain = base + L"\\Plain.lnk";
    if (!create(narrow(target).c_str(), narrow(plain).c_str(), nullptr, nullptr) ||
        GetFileAttributesW(plain.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::printf("FAIL no description or icon refused\n");
        ++failures;
    }
    // A shortcut to nothing is refused and not written.
    const std::wstring empty = base + L"\\Empty.lnk";
    if (create("", narrow(empty).c_str(), "", "") || GetFileAttributesW(empty.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::printf("FAIL an empty target gave a shortcut\n");
        ++failures;
    }
    std::printf(failures == 0 ? "linkforge ok\n" : "linkforge failed\n");
    return failures == 0 ? 0 : 1;
}
