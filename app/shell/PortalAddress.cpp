// The portal address of corvana-shell-command, built as the tray builds it.
#include "PortalAddress.h"

#include <exception>

#include "platform/Faults.h"
#include "settings/SettingHelper.h"

namespace quillon {

std::string menuPortalAddress(const std::string& page, const std::string& parameter) {
    const Text address = SettingHelper::getCurrentCloudIpAddress();
    // An unset and an empty address both stop here, before the cloud is asked for a token; main in
    // ShellCommand.cpp turns the empty result into exit code 1.
    if (!address || address->empty()) return {};
    const Text token = portalTokenFromSettings(
        [](const std::string& host, std::optional<int> port, const Text& userName, const Text& stored) {
            try {
                return askCloudForPortalToken(host, port, userName, stored, MENU_PORTAL_TOKEN_WAITS);
            } catch (const std::exception& e) {
                // Once passFaults returns, the failed request counts as a default-constructed
                // answer, so portalTokenFromSettings still gets a result.
                passFaults(e);
                return PortalTokenAnswer();
            }
        });
    return portalAddress(portalRequestFromSettings(page, parameter, token));
}

}  // namespace quillon
