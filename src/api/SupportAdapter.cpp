/*
 * Opens support requests and uploads log archives, with the stored request id linking the calls. A
 * successful sendSupportMessage or sendSupportLogsNew stores the id from the reply, and
 * sendSupportLogs refuses to run until there is one. Network failures are logged and come back as
 * false through the failure policy given to exchange.
 */
#include "api/SupportAdapter.h"

#include "model/HttpStatusCodes.h"
#include "model/xml/CreateXmlObject.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger supportAdapterLog{"SupportAdapter"};

constexpr const char* OCTET_STREAM = "binary/octet-stream";

}  // namespace

bool SupportAdapter::sendSupportMessage(const std::string& pathValue, const Text& xmlRequest,
                                        const std::string& supportHost) {
    // Has to precede the exchange, since the request lambda dereferences the document.
    if (!xmlRequest) {
        supportAdapterLog()->error("xmlRequest is null");
        return false;
    }
    return exchange(
        [&] {
            Text uri = formHttpsUri(supportHost, "/support/message/" + pathSegment(pathValue));
            supportAdapterLog()->info("uri{}", orNull(uri));
            supportAdapterLog()->info("Support element>>>>{}", *xmlRequest);
            auto r = request("POST", uri);
            r.headers.set(CONTENT_TYPE, APPLICATION_XML);
            r.body = *xmlRequest;
            return r;
        },
        [&](const HttpReply& reply) {
            supportAdapterLog()->info("response Code= {}", reply.status);
            if (reply.status != HttpStatusCodes::HTTP_OK) return false;
            // Reached on status 200 alone, so a refused message leaves the earlier id in place. A
            // 200 reply without the header stores an absent id, and sendSupportLogs then sends
            // nothing.
            requestID = reply.firstHeader("request-id");
            return true;
        },
        FailurePolicy::returning(supportAdapterLog(), "Exception sending support message :"), false);
}

bool SupportAdapter::sendSupportMessage(const std::string& pathValue, const NewSupportElement& supportElement,
                                        const std::string& supportHost) {
    // Picks the text overload, whose check for an absent document also covers a failed conversion.
    return sendSupportMessage(pathValue, CreateXmlObject::createXmlForSupportElement(supportElement), supportHost);
}

bool SupportAdapter::sendSupportLogs(const std::filesystem::path& logArchive, const std::string& requestIdentifier) {
    if (!requestID) return false;
    return exchange(
        [&] {
            auto r = request(
                "POST", formHttpsUri(SUPPORT_HOST_ADDRESS(), "/support/save/logs/" + pathSegment(requestIdentifier)));
            // Two identifiers travel here: the caller's argument in the path and the stored id in
            // this header.
            r.headers.set("request-id", requestID);
            r.body = FileBody{logArchive};
            r.bodyContentType = OCTET_STREAM;
            return r;
        },
        [](const HttpReply& reply) { return reply.status == HttpStatusCodes::HTTP_OK; },
        FailurePolicy::returning(supportAdapterLog(), "Exception sending support logs :"), false);
}

bool SupportAdapter::sendSupportLogsNew(const std::filesystem::path& logArchive, const Text& cloud,
                                        const Text& userName, const std::string& supportHost) {
    supportAdapterLog()->info("Calling for support logs.");
    return exchange(
        [&] {
            auto r = request("POST", formHttpsUri(supportHost, "/support/save/logs"));
            r.headers.set("cloudName", cloud);
            r.headers.set("userName", userName);
            // Sent as it stands, without the check made in sendSupportLogs, because this upload
            // can itself obtain an id.
            r.headers.set("request-id", requestID);
            r.body = FileBody{logArchive};
            r.bodyContentType = OCTET_STREAM;
            return r;
        },
        [&](const HttpReply& reply) {
            supportAdapterLog()->info("responsestatus code{}", reply.status);
            if (reply.status != HttpStatusCodes::HTTP_OK) return false;
            // The reply header is spelled "requestId" here but "request-id" in the reply to a
            // support message, so the two reads cannot share one name.
            requestID = reply.firstHeader("requestId");
            supportAdapterLog()->info("request ID:{}", orNull(requestID));
            return true;
        },
        FailurePolicy::returning(supportAdapterLog(), "Exception sending new support logs :"), false);
}

}  // namespace quillon
