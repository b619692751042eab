/*
 * Asks the cloud for the media-hub status and for the device list, one GET request each. Both hand
 * exchange() three functions: one builds the request, one turns a reply into the result, one
 * handles a failure to get a reply. That last one is shared and turns an HttpFailure into a
 * CrawlAdapterException, while an unwelcome HTTP status becomes an ordinary return value.
 */
#include "api/MediaAdapter.h"

#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "model/elements/ObjectUtils.h"
#include "model/xml/Xmlparser.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger mediaAdapterLog{"MediaAdapter"};

// The failures of the media requests; called while the HttpFailure is being
// handled.
[[noreturn]] void raiseMediaFailure(const HttpFailure& e) {
    mediaAdapterLog()->error(
        "{}{}", e.kind() == HttpFailure::Kind::Protocol ? "ClientProtocol Exception " : "IOException Exception ",
        e.what());
    // The failure being handled travels along as the cause, so callers can still reach the
    // original.
    throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
}

}  // namespace

bool MediaAdapter::checkIfMediaHubIsEnabled(const std::string& ip, std::optional<int> port, const Text& token) {
    return exchange(
        [&] {
            Text uri = cloudUri(ip, port, "/media/webdav/status");
            mediaAdapterLog()->info("Upload Url for this file: {}", orNull(uri));
            auto r = request("GET", uri);
            r.headers.set("token", token);
            return r;
        },
        [](const HttpReply& reply) {
            // Any other status counts as "not enabled" and raises nothing.
            if (reply.status != HttpStatusCodes::HTTP_OK) return false;
            Text status = reply.firstHeader("status");
            // A missing header is an error, unlike a header with another value, which means false.
            if (!status) throw CrawlAdapterException("Exception ");
            return *status == "on";
        },
        [](const HttpFailure& e) -> bool { raiseMediaFailure(e); });
}

std::optional<std::vector<DisplayTo>> MediaAdapter::getListOfDeviceOnCloud(const std::string& ip,
                                                                           std::optional<int> port) {
    return exchange(
        [&] {
            Text uri = cloudUri(ip, port, "/device/all/");
            mediaAdapterLog()->info("URL: {}", orNull(uri));
            return request("GET", uri);
        },
        [](const HttpReply& reply) -> std::optional<std::vector<DisplayTo>> {
            mediaAdapterLog()->info("responseCode: {}", reply.status);
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
            auto devices = Xmlparser::parseDeviceListResponse(xmlText(reply));
            // An unreadable document ends like a bad status, so callers cannot confuse it with an
            // empty device list.
            if (!devices) return std::nullopt;
            return ObjectUtils::convertToDeviceList(*devices);
        },
        [](const HttpFailure& e) -> std::optional<std::vector<DisplayTo>> { raiseMediaFailure(e); });
}

}  // namespace quillon
