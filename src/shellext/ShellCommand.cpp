#include "shellext/ShellCommand.h"

#include <atomic>

#include "shellext/core/Menu.h"

namespace quillon::shellext {

namespace {

std::string relativeTo(const std::string& path, const std::string& folder) {
    if (folder.empty()) return path;
    if (path == folder) return "";
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return path;
}

}  // namespace

std::optional<std::string> markerFor(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    const std::string& word = words[0];
    if (word == "search_folder") {
        if (words.size() > 1 && words[1] == "1") return std::string(FILE_CLICKED_MARKER);
        if (words.size() > 1 && words[1] == "2") return std::string(BACKGROUND_CLICKED_MARKER);
        return std::nullopt;
    }
    if (word == "show_website" || word == "share_link" || word == "show_versions")
        return std::string(FILE_CLICKED_MARKER);
    return std::nullopt;
}

std::optional<PortalRequest> requestFor(const std::vector<std::string>& words, const std::optional<std::string>& marker,
                                        const std::string& syncFolder) {
    if (words.empty()) return std::nullopt;
    const std::string& word = words[0];
    PortalRequest request;
    if (word == "launch_portal") {
        request.page = "files";
    } else if (word == "goto_corvanasys") {
        request.website = true;
    } else if (word == "search_folder") {
        request.page = "search";
    } else if (word == "show_website" || word == "share_link" || word == "show_versions") {
        request.page = "files";
    } else {
        return std::nullopt;
    }
    if (marker && markerFor(words)) request.parameter = relativeTo(*marker, syncFolder);
    // A search of the whole sync folder names it as the tray's "Search" does.
    if (request.page == "search" && marker && markerFor(words) && request.parameter.empty())
        request.parameter = SYNC_ROOT_SEARCH_PARAMETER;
    return request;
}

std::string formUrlEncode(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '*') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        }
    }
    return out;
}

namespace {

std::string noBuilder(const std::string&, const std::string&) {
    return {};
}

std::atomic<PortalAddressBuilder> builder{&noBuilder};

}  // namespace

PortalAddressBuilder portalAddressBuilder() {
    return builder.load();
}

void setPortalAddressBuilder(PortalAddressBuilder b) {
    builder.store(b != nullptr ? b : &noBuilder);
}

std::vector<std::string> openerArgv(const std::string& address) {
    return {"xdg-open", address};
}

}  // namespace quillon::shellext
