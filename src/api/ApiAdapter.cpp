/*
 * Looks up a cloud name in two guarded steps, building the address and then sending the GET, so
 * that no HttpFailure leaves the code. A failure in the first step, or a status other than 200,
 * returns true; a failure in the second returns false. Just a 200 reply goes on to the header
 * copies.
 */
#include "api/ApiAdapter.h"

#include "model/HttpStatusCodes.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger apiAdapterLog{"ApiAdapter"};

void store(const HttpReply& reply, const char* header, std::span<Text> array, std::size_t index) {
    Text value = reply.firstHeader(header);
    // With a span of two addresses, index 2 fails the size test, so WIFI_IP is dropped while the
    // other two are still stored.
    if (value && index < array.size()) array[index] = std::move(value);
}

}  // namespace

bool ApiAdapter::getCloudIPFromAmazon(const Text& cloud, std::span<Text> addresses, std::span<Text> ports) {
    Text uri;
    try {
        // The cloud name is one path segment: a name that would reach another
        // path of the service is refused.
        uri = formHttpsUri(API_HOST_ADDRESS(), LOOKUP_PATH + pathSegment(orEmpty(cloud)));
        if (!uri) throw HttpFailure(HttpFailure::Kind::Protocol, "no lookup address");
    } catch (const HttpFailure& e) {
        apiAdapterLog()->error("Exception in getCloudIPFromAmazon {}", e.what());
        return true;
    }
    apiAdapterLog()->info("the uri is:{}", *uri);
    HttpReply reply;
    try {
        reply = httpclient.execute(request("GET", uri));
    } catch (const HttpFailure& e) {
        apiAdapterLog()->error("IOException {}", e.what());
        return false;
    }
    if (reply.status != HttpStatusCodes::HTTP_OK) {
        apiAdapterLog()->info("Lookup of the cloud address answered {}", reply.status);
        return true;
    }
    store(reply, "PUBLIC_IP", addresses, 1);
    store(reply, "LOCAL_IP", addresses, 0);
    store(reply, "WIFI_IP", addresses, 2);
    store(reply, "http-port", ports, 0);
    store(reply, "https-port", ports, 1);
    return true;
}

}  // namespace quillon
