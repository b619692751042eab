#include "api/MediaAdapter.h"

#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "platform/Log.h"

namespace quillon {

namespace {

logging::Logger log() {
    static auto logger = logging::get("MediaAdapter");
    return logger;
}

}  // namespace

bool MediaAdapter::checkIfMediaHubIsEnabled(const std::string& ip, std::optional<int> port, const Text& token) {
    HttpReply reply;
    try {
        Text uri = cloudUri(ip, port, "/media/webdav/status");
        log()->info("Upload Url for this file: {}", orNull(uri));
        auto r = request("GET", uri);
        r.headers.set("token", token);
        reply = httpclient.execute(r);
    } catch (const HttpFailure& e) {
        log()->error("{}{}", e.kind() == HttpFailure::Kind::Protocol ? "ClientProtocol Exception " : "IOException Exception ",
                     e.what());
        throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
    }
    if (reply.status != HttpStatusCodes::HTTP_OK) return false;
    Text status = reply.firstHeader("status");
    if (!status) throw CrawlAdapterException("Exception ");
    return *status == "on";
}

}  // namespace quillon
