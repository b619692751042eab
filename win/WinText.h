#pragma once
// UTF-8 <-> UTF-16 for the Windows forms: the shared decisions work on UTF-8.
#include <windows.h>

#include <string>
#include <vector>

inline std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Whether the UTF-16 text converts whole: a lone surrogate would turn into
// U+FFFD and name another file.
inline bool convertsWhole(const std::wstring& text) {
    if (text.empty()) return true;
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                               nullptr, nullptr) > 0;
}

inline std::string narrow(const wchar_t* text) {
    return narrow(std::wstring(text));
}

// An environment value read to its length; empty when unset.
inline std::wstring environmentValue(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::vector<wchar_t> buffer(n);
    const DWORD got = GetEnvironmentVariableW(name, buffer.data(), n);
    if (got == 0 || got >= n) return {};
    return std::wstring(buffer.data(), got);
}
