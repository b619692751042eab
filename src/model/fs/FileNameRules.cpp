/*
 * Judges file names by their bytes alone, without touching the disk. The sync and backup tests
 * both build on the XML check, then differ in the control characters they refuse on top of it. The
 * two crawl tests return true for a name to drop and log a warning, while the other tests are
 * silent.
 */
#include "model/fs/FileNameRules.h"

#include <algorithm>
#include <cstdint>

#include "model/Utf8.h"
#include "model/fs/CrawlArtefacts.h"
#include "platform/Log.h"

namespace quillon::fs {

std::string_view extensionOf(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::size_t slash = name.find_last_of("/\\");
    // In "dir.d/file" the dot at 3 comes before the slash at 5, so it belongs to a folder and
    // there is no extension.
    if (slash != std::string_view::npos && slash > dot) return {};
    // The view points into the caller's text. "name." gives an empty view, ".profile" gives
    // "profile".
    return name.substr(dot + 1);
}

bool isXmlSafeName(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(name, i, cp);
        // The zero length must end the loop here, since `i` would otherwise never advance.
        if (len == 0 || !allowedInXml(cp)) return false;
        i += len;
    }
    return true;
}

namespace {

constinit const logging::FileLogger fileNameRulesLog{"FileSystemUtility"};

}  // namespace

bool leftOutForItsName(std::string_view folder, std::string_view name) {
    const bool lineBreak = name.find_first_of("\r\n") != std::string_view::npos;
    // CR and LF pass the XML check, hence the separate test.
    if (isXmlSafeName(name) && !lineBreak) return false;
    fileNameRulesLog()->warn("Skipping {}/{}: the name is not valid UTF-8 or holds a control character",
                             printable(folder), printable(name));
    return true;
}

bool isRefusedNameControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

bool holdsRefusedNameControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return isRefusedNameControl(static_cast<unsigned char>(c)); });
}

bool isBackupName(std::string_view name) {
    return isXmlSafeName(name) && !holdsRefusedNameControl(name);
}

bool leftOutOfBackupForItsName(std::string_view folder, std::string_view name) {
    if (isBackupName(name)) return false;
    fileNameRulesLog()->warn("Skipping {}/{}: the name is not valid UTF-8 or holds a control character",
                             printable(folder), printable(name));
    return true;
}

bool isPlainFileName(std::string_view name, bool backslashSeparates) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    if (backslashSeparates && name.find('\\') != std::string_view::npos) return false;
    return true;
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast, "é" (0xC3 0xA9)
        // would count as below 0x20.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

}  // namespace quillon::fs
