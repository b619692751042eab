#pragma once
#include <chrono>
#include <string>

#include "api/PortalAddress.h"

namespace quillon {

// How long corvana-shell-command waits for the cloud's portal token: the
// user clicked a menu item and waits for the page. A busy cloud (its queue of
// connections not yet taken full) drops the first connection attempts; the
// system tries again 1 s, 3 s and 7 s after the first, so the connection
// (TLS included) gets 10 s: with 4 s the page opened without the token from
// a cloud that answered once it took the connection.
inline constexpr PortalTokenWaits MENU_PORTAL_TOKEN_WAITS{std::chrono::seconds(10), std::chrono::seconds(10)};

// The portal address of a page for the menu's command program: the tray's
// builder, with the portal token the cloud gives for the stored token
// ("null" when the cloud gives none within the waits or cannot be reached).
// Empty when the settings hold no cloud address.
std::string menuPortalAddress(const std::string& page, const std::string& parameter);

}  // namespace quillon
