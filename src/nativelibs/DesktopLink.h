#pragma once
// The Linux form of a folder shortcut: a desktop entry of type Link whose URL
// is the folder's file address, written whole (temporary file and rename).

#include <string>
#include <string_view>

namespace quillon::nativelibs {

// A value escaped by the desktop-entry rules: backslash, line feed, carriage
// return and tab become "\\", "\n", "\r" and "\t"; a leading blank "\s".
std::string escapeDesktopValue(std::string_view value);

// The entry's text; the name is the link file's name without ".desktop".
std::string desktopLinkText(std::string_view name, std::string_view target, std::string_view description,
                            std::string_view icon);

// Writes the link. False for a relative target or link path, a missing link
// folder, or a failed write.
bool writeDesktopLink(const std::string& target, const std::string& linkPath, const std::string& description,
                      const std::string& icon);

}  // namespace quillon::nativelibs
