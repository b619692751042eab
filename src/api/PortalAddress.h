#pragma once
// The web portal's sign-in address, as the tray's portal items and the
// file-manager menu's command program open it, and the portal token it
// carries: the cloud gives one for the device's stored token; without an
// answer the page opens all the same with the text "null" as token. The
// address holds the token: it is never logged or printed.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "model/Text.h"

namespace quillon {

// A web-portal address. Each query value is percent-encoded (RFC 3986
// unreserved characters stay); an absent portal token is the text "null".
struct PortalRequest {
    std::string host;
    Text port;  // absent or empty: none in the address
    Text cloudName;
    Text userName;
    Text portalToken;
    std::string page;
    std::string param;
    // The settings page's extra keys.
    bool settingsPage = false;
    Text productVersion;
    Text deviceUUId;
    Text deviceName;
};
std::string portalAddress(const PortalRequest& r);

// A page's request from the settings (address, port, cloud and user names,
// the settings page's keys) with the given portal token.
PortalRequest portalRequestFromSettings(const std::string& page, const std::string& param, const Text& portalToken,
                                        bool settingsPage = false);

// The portal token and the cloud name the cloud answers (either may be
// absent when the cloud leaves it out); absent: no answer.
using PortalTokenAnswer = std::optional<std::pair<Text, Text>>;
using PortalTokenSource = std::function<PortalTokenAnswer(const std::string& host, std::optional<int> port,
                                                          const Text& userName, const Text& token)>;

// How long the token request may wait for its connection (TLS included) and
// for each part of the answer.
struct PortalTokenWaits {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds read;
};

// CloudAdapter::getAuthenticationToken with the settings' cloud name and key
// store, within `waits` when given (else the client's own time-outs).
// Failures raise as the adapter raises them.
PortalTokenAnswer askCloudForPortalToken(const std::string& host, std::optional<int> port, const Text& userName,
                                         const Text& token, std::optional<PortalTokenWaits> waits = std::nullopt);

// The portal token for the stored address, port, user and token, from
// `source`; the cloud name of the answer replaces the stored one. Absent
// when there is no answer.
Text portalTokenFromSettings(const PortalTokenSource& source);

}  // namespace quillon
