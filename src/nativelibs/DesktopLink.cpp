/*
 * Builds the text of a link entry and puts it on disk. writeDesktopLink checks the paths, derives
 * the shown name from the link's file name, lets desktopLinkText assemble the lines and hands the
 * result to the atomic file writer. Values pass through escapeDesktopValue, so a line feed inside
 * one cannot start a new key.
 */
#include "nativelibs/DesktopLink.h"

#include <filesystem>
#include <system_error>

#include "platform/Files.h"

namespace quillon::nativelibs {

namespace stdfs = std::filesystem;

std::string escapeDesktopValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            // Only the first blank is escaped: two blanks and "a" become "\s a".
            case ' ':
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

std::string desktopLinkText(std::string_view name, std::string_view target, std::string_view description,
                            std::string_view icon) {
    std::string text = "[Desktop Entry]\nVersion=1.0\nType=Link\n";
    text += "Name=" + escapeDesktopValue(name) + "\n";
    text += "URL=" + escapeDesktopValue(platform::fileUrlOf(target)) + "\n";
    if (!description.empty()) text += "Comment=" + escapeDesktopValue(description) + "\n";
    if (!icon.empty()) text += "Icon=" + escapeDesktopValue(icon) + "\n";
    return text;
}

bool writeDesktopLink(const std::string& target, const std::string& linkPath, const std::string& description,
                      const std::string& icon) {
    const stdfs::path link(linkPath);
    // A link path ending in a slash has no file name and is refused. The target need not exist.
    if (!stdfs::path(target).is_absolute() || !link.is_absolute() || !link.has_filename()) return false;
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as missing instead of throwing.
    if (!stdfs::is_directory(link.parent_path(), ec)) return false;
    std::string name = link.filename().string();
    // "Docs.desktop" becomes "Docs"; a file called just ".desktop" keeps its name, which would
    // otherwise be empty.
    if (name.size() > 8 && name.ends_with(".desktop")) name.resize(name.size() - 8);
    try {
        platform::writeFileAtomically(link, desktopLinkText(name, target, description, icon), 0644);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace quillon::nativelibs
