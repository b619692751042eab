#include "api/UpdateAdapter.h"

#include <optional>

#include "model/HttpStatusCodes.h"
#include "model/stream/TemporaryFile.h"
#include "platform/Faults.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger updateAdapterLog{"UpdateAdapter"};

}  // namespace

Text UpdateAdapter::checkCloudForVersion(const std::string& ip, std::optional<int> port, const Text& productType,
                                         const Text& productVersion) {
    updateAdapterLog()->info("Entering check cloud for version");
    return exchange(
        [&] {
            Text uri = cloudUri(ip, port, "/update/details");
            updateAdapterLog()->info("URL: {}", orNull(uri));
            auto r = request("POST", uri);
            r.headers.set("version-type", productType);
            r.headers.set("current-version", productVersion);
            return r;
        },
        [](const HttpReply& reply) -> Text {
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
            return reply.firstHeader("current-version");
        },
        FailurePolicy::returning(updateAdapterLog(), "Exception "));
}

bool UpdateAdapter::downloadLatestVersion(const std::string& ip, std::optional<int> port, const Text& cloud,
                                          const Text& productVersion, const Text& productType,
                                          const std::filesystem::path& targetPath, const Text& deviceUUID,
                                          bool serviceUpdate) {
    updateAdapterLog()->info("Inside UpdateAdapter.downloadLatestVersion ");
    updateAdapterLog()->info("Values : IP{} Port :{} Cloud name :{} productVersion :{} productType :{}", ip,
                             port ? std::to_string(*port) : std::string("null"), orNull(cloud), orNull(productVersion),
                             orNull(productType));
    // The installer goes to a temporary file beside the target, which replaces
    // the target only once the whole answer has arrived.
    std::optional<stream::TemporaryFile> temporary;
    bool announced = false;
    HttpReply reply;
    try {
        Text uri = cloudUri(ip, port, "/update/download");
        updateAdapterLog()->info("Going to execute url {}", orNull(uri));
        updateAdapterLog()->info("Headers version-type:{}", orNull(productType));
        updateAdapterLog()->info("Headers current-version:{}", orNull(productVersion));
        auto r = request("GET", uri);
        r.headers.set("version-type", productType);
        r.headers.set("current-version", productVersion);
        r.headers.set("deviceUUID", deviceUUID);
        if (serviceUpdate) r.headers.set("serviceUpdate", "true");
        reply = httpclient.execute(r, [&](const HttpReply& head, std::string_view bytes) {
            if (head.status != HttpStatusCodes::HTTP_OK) return;
            if (!announced) {
                updateAdapterLog()->info(" Going to download to {}", targetPath.string());
                announced = true;
            }
            if (!temporary) temporary.emplace(targetPath);
            temporary->write(bytes);
        });
    } catch (const HttpFailure& e) {
        updateAdapterLog()->error("Error 0 during Upgrade {}", e.what());
        return false;
    } catch (const std::exception& e) {
        passFaults(e);
        updateAdapterLog()->error("Exception {}", e.what());
        return false;
    }
    updateAdapterLog()->info("HTTP Response {}", reply.statusLine);
    updateAdapterLog()->info("Response code {}", reply.status);
    if (reply.status != HttpStatusCodes::HTTP_OK) return false;
    try {
        if (!temporary) temporary.emplace(targetPath);
        temporary->commit();
        return true;
    } catch (const std::exception& e) {
        passFaults(e);
        updateAdapterLog()->error("Exception {}", e.what());
        return false;
    }
}

}  // namespace quillon
