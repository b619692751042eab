#pragma once
#include <chrono>
#include <string>

#include "api/PortalAddress.h"

namespace quillon {

// How long corvana-shell-command waits for the cloud's portal token: the
// user clicked a menu item and waits for the page.
inline constexpr PortalTokenWaits MENU_PORTAL_TOKEN_WAITS{std::chrono::seconds(4), std::chrono::seconds(4)};

// The portal address of a page for the menu's command program: the tray's
// builder, with the portal token the cloud gives for the stored token
// ("null" when the cloud gives none within the waits or cannot be reached).
// Empty when the settings hold no cloud address.
std::string menuPortalAddress(const std::string& page, const std::string& parameter);

}  // namespace quillon
