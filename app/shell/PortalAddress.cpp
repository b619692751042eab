// The portal address of corvana-shell-command until the tray's builder (with
// its portal token) takes this place: the settings' cloud address, cloud and
// user names, and "null" for the token.
#include "PortalAddress.h"

#include "settings/SettingHelper.h"
#include "shellext/ShellCommand.h"

namespace quillon {

std::string portalAddressWithoutToken(const std::string& page, const std::string& parameter) {
    const Text address = SettingHelper::getCurrentCloudIpAddress();
    if (!address || address->empty()) return {};
    using shellext::formUrlEncode;
    std::string url = "https://" + *address;
    if (const Text port = SettingHelper::getCurrentHttpsPort(); port && !port->empty()) url += ":" + *port;
    url += "/portal/auth?c=" + formUrlEncode(orNull(SettingHelper::getCloudName())) +
           "&u=" + formUrlEncode(orNull(SettingHelper::getUserName())) + "&t=null&url=" + page + "&param=" + parameter;
    return url;
}

}  // namespace quillon
