#include "api/SupportAdapter.h"

#include "model/HttpStatusCodes.h"
#include "model/xml/CreateXmlObject.h"
#include "platform/Log.h"

namespace quillon {

namespace {

logging::Logger log() {
    static auto logger = logging::get("SupportAdapter");
    return logger;
}

constexpr const char* OCTET_STREAM = "binary/octet-stream";

}  // namespace

bool SupportAdapter::sendSupportMessage(const std::string& pathValue, const Text& xmlRequest,
                                        const std::string& supportHost) {
    if (!xmlRequest) {
        log()->error("xmlRequest is null");
        return false;
    }
    try {
        Text uri = formHttpsUri(supportHost, "/support/message/" + pathSegment(pathValue));
        log()->info("uri{}", orNull(uri));
        log()->info("Support element>>>>{}", *xmlRequest);
        auto r = request("POST", uri);
        r.headers.set(CONTENT_TYPE, APPLICATION_XML);
        r.body = *xmlRequest;
        HttpReply reply = httpclient.execute(r);
        log()->info("response Code= {}", reply.status);
        if (reply.status != HttpStatusCodes::HTTP_OK) return false;
        requestID = reply.firstHeader("request-id");
        return true;
    } catch (const HttpFailure& e) {
        log()->error("Exception sending support message :{}", e.what());
        return false;
    }
}

bool SupportAdapter::sendSupportMessage(const std::string& pathValue, const NewSupportElement& supportElement,
                                        const std::string& supportHost) {
    return sendSupportMessage(pathValue, CreateXmlObject::createXmlForSupportElement(supportElement), supportHost);
}

bool SupportAdapter::sendSupportLogs(const std::filesystem::path& logArchive, const std::string& requestIdentifier) {
    if (!requestID) return false;
    try {
        auto r = request("POST",
                         formHttpsUri(SUPPORT_HOST_ADDRESS(), "/support/save/logs/" + pathSegment(requestIdentifier)));
        r.headers.set("request-id", requestID);
        r.body = FileBody{logArchive};
        r.bodyContentType = OCTET_STREAM;
        return httpclient.execute(r).status == HttpStatusCodes::HTTP_OK;
    } catch (const HttpFailure& e) {
        log()->error("Exception sending support logs :{}", e.what());
        return false;
    }
}

bool SupportAdapter::sendSupportLogsNew(const std::filesystem::path& logArchive, const Text& cloud,
                                        const Text& userName, const std::string& supportHost) {
    log()->info("Calling for support logs.");
    try {
        auto r = request("POST", formHttpsUri(supportHost, "/support/save/logs"));
        r.headers.set("cloudName", cloud);
        r.headers.set("userName", userName);
        r.headers.set("request-id", requestID);
        r.body = FileBody{logArchive};
        r.bodyContentType = OCTET_STREAM;
        HttpReply reply = httpclient.execute(r);
        log()->info("responsestatus code{}", reply.status);
        if (reply.status != HttpStatusCodes::HTTP_OK) return false;
        requestID = reply.firstHeader("requestId");
        log()->info("request ID:{}", orNull(requestID));
        return true;
    } catch (const HttpFailure& e) {
        log()->error("Exception sending new support logs :{}", e.what());
        return false;
    }
}

}  // namespace quillon
