#include "api/NotificationAdapter.h"

#include "model/HttpStatusCodes.h"
#include "model/xml/Xmlparser.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger log{"NotificationAdapter"};

}  // namespace

std::optional<PushNotificationListElement> NotificationAdapter::checkMessageFromServer(
    const std::string& ip, std::optional<int> port, const Text& /*notSent*/, const Text& userName, const Text& token) {
    return exchange(
        [&] {
            auto r = request("GET", cloudUri(ip, port, "/get/allnotif/user/" + pathSegment(orEmpty(userName)) + "/"));
            r.headers.set("token", token);
            r.headers.set("backupIdEnabled", "true");
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            return r;
        },
        [](const HttpReply& reply) -> std::optional<PushNotificationListElement> {
            log()->info("Response: {}", reply.statusLine);
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
            const std::string text = xmlText(reply);
            log()->info("ResponseXml: {}", text);
            return Xmlparser::parsePushNotificationListElementResponse(text);
        },
        FailurePolicy::returning(log(), "IOException ", "ClientProtocolException "));
}

}  // namespace quillon
