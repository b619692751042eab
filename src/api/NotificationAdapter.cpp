/*
 * Asks the gateway for one user's push notifications with a single GET and hands back the parsed
 * XML. The first lambda given to exchange builds the request, the second turns the reply into the
 * result, and the failure policy supplies the log texts for what goes wrong in between.
 */
#include "api/NotificationAdapter.h"

#include "model/HttpStatusCodes.h"
#include "model/xml/Xmlparser.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger notificationAdapterLog{"NotificationAdapter"};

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
            notificationAdapterLog()->info("Response: {}", reply.statusLine);
            // The status is tested before the body is read, so the text of an error reply is
            // neither logged nor given to the XML parser.
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
            const std::string text = xmlText(reply);
            notificationAdapterLog()->info("ResponseXml: {}", text);
            return Xmlparser::parsePushNotificationListElementResponse(text);
        },
        FailurePolicy::returning(notificationAdapterLog(), "IOException ", "ClientProtocolException "));
}

}  // namespace quillon
