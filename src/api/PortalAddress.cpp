/*
 * Builds the portal's sign-in address and obtains the token it carries. portalTokenFromSettings
 * reads the stored connection data, calls the given source and may store a new cloud name;
 * portalRequestFromSettings then gathers the settings with that token, and portalAddress turns
 * them into text. Fetch the token first: a request gathered earlier would still hold the old cloud
 * name.
 */
#include "api/PortalAddress.h"

#include <cctype>
#include <charconv>

#include "api/CloudAdapter.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

bool present(const Text& t) {
    return t && !t->empty();
}

// RFC 3986: unreserved characters stay, every other byte is %XX.
std::string percentEncode(const std::string& value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The byte is taken as unsigned because a negative char would be out of range for isalnum and
    // would index HEX wrongly. For '/', 0x2F, the high half 2 and the low half 15 give "%2F".
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

std::optional<int> portNumber(const Text& port) {
    if (!present(port)) return std::nullopt;
    int value = 0;
    const char* end = port->data() + port->size();
    auto [ptr, ec] = std::from_chars(port->data(), end, value);
    // The whole text must be a number: "443" gives 443, while "443x" stops before the end and
    // "99999999999" overflows int, so both count as no port.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::string portalAddress(const PortalRequest& r) {
    std::string address = "https://" + r.host;
    if (present(r.port)) address += ":" + *r.port;
    address += "/portal/auth?c=" + percentEncode(orNull(r.cloudName)) + "&u=" + percentEncode(orNull(r.userName)) +
               "&t=" + percentEncode(orNull(r.portalToken)) + "&url=" + percentEncode(r.page) +
               "&param=" + percentEncode(r.param);
    if (r.settingsPage) {
        address += "&v=" + percentEncode(orNull(r.productVersion));
        // The device id goes in only when the address has no port; with one, "action" follows "v"
        // directly.
        if (!present(r.port)) address += "&id=" + percentEncode(orNull(r.deviceUUId));
        address += "&action=" + percentEncode(orNull(r.deviceName));
    }
    return address;
}

PortalRequest portalRequestFromSettings(const std::string& page, const std::string& param, const Text& portalToken,
                                        bool settingsPage) {
    PortalRequest r;
    r.host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
    r.port = SettingHelper::getCurrentHttpsPort();
    r.userName = SettingHelper::getUserName();
    r.portalToken = portalToken;
    r.cloudName = SettingHelper::getCloudName();
    r.page = page;
    r.param = param;
    r.settingsPage = settingsPage;
    r.productVersion = SettingHelper::getProductVersion();
    r.deviceUUId = SettingHelper::getDeviceUUId();
    r.deviceName = SettingHelper::getDeviceName();
    return r;
}

PortalTokenAnswer askCloudForPortalToken(const std::string& host, std::optional<int> port, const Text& userName,
                                         const Text& token, std::optional<PortalTokenWaits> waits) {
    // The cloud's name is part of the request's path: an adapter without it
    // could send nothing.
    CloudAdapter adapter(orEmpty(SettingHelper::getCloudName()), orEmpty(SettingHelper::getKeystorePath()));
    // The limits are set before the request below, which has to run under them.
    if (waits) {
        adapter.client().setConnectTimeout(waits->connect);
        adapter.client().setReadTimeout(waits->read);
    }
    return adapter.getAuthenticationToken(host, port, userName, token);
}

Text portalTokenFromSettings(const PortalTokenSource& source) {
    const std::string host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
    const Text port = SettingHelper::getCurrentHttpsPort();
    const Text token = SettingHelper::readTokenFromFile();
    const Text userName = SettingHelper::getUserName();
    const PortalTokenAnswer answer = source(host, portNumber(port), userName, token);
    if (!answer) return std::nullopt;
    // An answer without a cloud name leaves the stored one in place. The name is saved even if the
    // answer's token is absent, and the caller then gets the same absent result as for no answer.
    if (answer->second) SettingHelper::setCloudName(answer->second);
    return answer->first;
}

}  // namespace quillon
