/*
 * Sends the account GET requests: token, storage use and exit notice. Two failure paths are in
 * use: the token and exit requests go through send, which raises fixed texts by failure kind,
 * while the storage request uses the base class's exchange with a raising policy. In both, the
 * request is built inside the guarded call, so a bad cloud name or host surfaces as
 * CrawlAdapterException, just as a network failure does.
 */
#include "api/CloudAdapter.h"

#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "model/elements/ObjectUtils.h"
#include "model/xml/Xmlparser.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger cloudAdapterLog{"CloudAdapter"};

}  // namespace

// Failures of the account requests: a protocol error raises "ClientProtocol
// Exception ", any other "Exception " and its text.
HttpReply CloudAdapter::send(const std::function<HttpRequest()>& build) {
    try {
        // build() must run inside the try block: it can throw HttpFailure itself, for example when
        // no URI could be formed.
        return httpclient.execute(build());
    } catch (const HttpFailure& e) {
        if (e.kind() == HttpFailure::Kind::Protocol) {
            cloudAdapterLog()->error("ClientProtocol Exception {}", e.what());
            // The failure's own text is not in this message; it goes to the log and travels with
            // the nested exception.
            throw CrawlAdapterException("ClientProtocol Exception ", std::current_exception());
        }
        cloudAdapterLog()->error("IOException Exception {}", e.what());
        throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
    }
}

std::optional<std::pair<Text, Text>> CloudAdapter::getAuthenticationToken(const std::string& ip,
                                                                          std::optional<int> port, const Text& userName,
                                                                          const Text& token) {
    HttpReply reply = send([&] {
        auto r = request("GET", cloudUri(ip, port, "/auth/gen"));
        r.headers.set("userName", userName);
        r.headers.set("token", token);
        return r;
    });
    cloudAdapterLog()->info("Response code is {}", reply.status);
    // An absent result means a status other than 200. A 200 reply without the headers still gives
    // a pair, with absent members.
    if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
    return std::make_pair(reply.firstHeader("token"), reply.firstHeader("cloudName"));
}

CloudStorageTO CloudAdapter::getCloudStorageInfo(const std::string& ip, std::optional<int> port) {
    cloudAdapterLog()->info("OssoryAdapter.getCloudStorageInformation");
    return exchange(
        [&] {
            // The cloud segment directly, without "/ossory/cloud".
            pathSegment(cloudName.empty() ? cloudName : cloudName.substr(1));
            // For the cloud "acme" the path is "/acme/files/root".
            return request("GET", httpsUri(ip, port, cloudName + "/files/root"));
        },
        [&](const HttpReply& reply) -> CloudStorageTO {
            if (reply.status != HttpStatusCodes::HTTP_OK) return {};
            // xmlText decides whether the parser gets the raw bytes or text decoded from the
            // reply's character set.
            auto cloud = Xmlparser::parseCloudInformation(xmlText(reply));
            // A storage use that cannot be read is not shown as 0.
            if (!cloud) throw CrawlAdapterException("Exception ::the cloud information could not be read");
            return ObjectUtils::converToCloudStorage(*cloud);
        },
        FailurePolicy::raising(cloudAdapterLog(), "Exception ::", "Exception ::"));
}

int CloudAdapter::notifyUserExit(const std::string& ip, std::optional<int> port, const Text& userName,
                                 const Text& deviceName) {
    HttpReply reply = send([&] {
        auto r = request("GET", cloudUri(ip, port, "/user/exit"));
        r.headers.set("userName", userName);
        r.headers.set("deviceName", deviceName);
        return r;
    });
    cloudAdapterLog()->info("Exit response code is {}", reply.status);
    // Any status is returned as it came, errors included; only a missing reply raises.
    return reply.status;
}

}  // namespace quillon
