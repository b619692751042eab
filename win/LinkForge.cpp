// linkforge.dll: a shell shortcut (.lnk) to a folder, written through the
// shell-link object with wide texts. The four texts arrive in UTF-8.
#include <windows.h>
// The other Windows headers build on windows.h's definitions.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "WinText.h"

namespace {

bool validUtf8(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    return n > 0;
}

HRESULT CreateLink(const char* target, const char* link, const char* description, const char* icon) {
    // The target and the link are needed and not empty; an absent description
    // or icon is an empty one (as in the Linux form).
    if (target == nullptr || link == nullptr || target[0] == '\0' || link[0] == '\0') return E_INVALIDARG;
    if (description == nullptr) description = "";
    if (icon == nullptr) icon = "";
    for (const char* text : {target, link, description, icon})
        if (!validUtf8(text)) return E_INVALIDARG;
    const std::wstring wideTarget = widen(target);
    const std::wstring wideLink = widen(link);
    // The shell-link object refuses paths of MAX_PATH characters or more.
    if (wideTarget.size() >= MAX_PATH || wideLink.size() >= MAX_PATH) return E_INVALIDARG;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* shellLink = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&shellLink));
    if (SUCCEEDED(hr)) {
        hr = shellLink->SetPath(wideTarget.c_str());
        if (SUCCEEDED(hr)) {
            shellLink->SetDescription(widen(description).c_str());
            shellLink->SetIconLocation(widen(icon).c_str(), 0);
            IPersistFile* file = nullptr;
            hr = shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
            if (SUCCEEDED(hr)) {
                hr = file->Save(wideLink.c_str(), TRUE);
                file->Release();
            }
        }
        shellLink->Release();
    }
    // Balanced: only a successful initialisation (S_OK or S_FALSE) is undone.
    if (SUCCEEDED(init)) CoUninitialize();
    return hr;
}

}  // namespace

extern "C" __declspec(dllexport) bool __cdecl CreateShortcutForFolder(const char* target, const char* link,
                                                                      const char* description, const char* icon) {
    return SUCCEEDED(CreateLink(target, link, description, icon));
}
