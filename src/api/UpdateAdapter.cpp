/*
 * Asks the cloud server which version is current and downloads an installer to a target path. Both
 * requests carry the product type and the present version as headers. The download is streamed
 * piece by piece into a temporary file under a size bound, and the target is replaced only after
 * the request has finished with status 200. Refusals, network failures and file errors are logged
 * and reported as false.
 */
#include "api/UpdateAdapter.h"

#include <charconv>
#include <optional>

#include "model/HttpStatusCodes.h"
#include "model/stream/TemporaryFile.h"
#include "platform/Faults.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger updateAdapterLog{"UpdateAdapter"};

// An answer larger than the download takes in: `size` is what it declared or
// what had arrived when it passed the bound.
struct TooLarge {
    // Thrown from inside the body callback to stop the transfer, and caught by its own type so
    // that a refusal is logged with its sizes and not as a network failure.
    std::uint64_t size;
    bool declared;
};

// The length the answer declares, when it declares a valid one.
std::optional<std::uint64_t> declaredLength(const HttpReply& head) {
    const Text value = head.firstHeader("Content-Length");
    if (!value) return std::nullopt;
    std::uint64_t length = 0;
    const char* end = value->data() + value->size();
    // The whole text must be one unsigned number: "1024" gives 1024, while "1024 " stops before
    // the end and "-1" or a value past 64 bits is an error. Such a length counts as undeclared,
    // which leaves the running check in the download to enforce the bound.
    auto [at, error] = std::from_chars(value->data(), end, length);
    if (error != std::errc() || at != end) return std::nullopt;
    return length;
}

}  // namespace

// The answer is read from the reply's "current-version" header, the same name that carries the
// caller's version in the request. The body is not looked at.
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
            // An absent result covers both another status and a 200 without the header, so a
            // caller cannot tell the two apart.
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
            return reply.firstHeader("current-version");
        },
        FailurePolicy::returning(updateAdapterLog(), "Exception "));
}

// Returns true only after the temporary file has been committed to the target.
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
    // The callback may run many times for one answer; this keeps the log line to one.
    bool announced = false;
    // Declared outside the try block because the status is examined after the transfer.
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
            // The body of an error answer is dropped here, so no temporary file is created for it.
            // The status itself is dealt with once the request returns.
            if (head.status != HttpStatusCodes::HTTP_OK) return;
            if (!announced) {
                updateAdapterLog()->info(" Going to download to {}", targetPath.string());
                announced = true;
            }
            // True for the first piece only, so the declared length is checked once and before any
            // file exists.
            if (!temporary) {
                // A length past the bound is refused before a byte is kept.
                if (auto length = declaredLength(head); length && *length > maxDownloadBytes_)
                    throw TooLarge{*length, true};
                temporary.emplace(targetPath);
            }
            // Checked before writing, so the kept size never exceeds the bound and the subtraction
            // cannot wrap below zero. With a bound of 100 and 90 bytes kept, a piece of 20 is more
            // than the remaining 10 and is refused with size 110. This also catches an answer that
            // declares no length or a smaller one than it sends.
            if (bytes.size() > maxDownloadBytes_ - temporary->size())
                throw TooLarge{temporary->size() + bytes.size(), false};
            temporary->write(bytes);
        });
    } catch (const TooLarge& e) {
        updateAdapterLog()->error(
            "The update download is refused: the answer {} {} bytes, more than the {} bytes an "
            "update may have{}",
            e.declared ? "declares" : "has reached", e.size, maxDownloadBytes_,
            maxDownloadSetting_.empty() ? std::string() : " (the bound is " + maxDownloadSetting_ + ")");
        return false;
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
    // Nothing has been written for another status, so the target stays as it was.
    if (reply.status != HttpStatusCodes::HTTP_OK) return false;
    try {
        // A 200 that delivered no body piece never reached the creation above; commit still needs
        // a file.
        if (!temporary) temporary.emplace(targetPath);
        // Replacing the target can fail too, hence a second try block that turns the error into
        // false.
        temporary->commit();
        return true;
    } catch (const std::exception& e) {
        passFaults(e);
        updateAdapterLog()->error("Exception {}", e.what());
        return false;
    }
}

}  // namespace quillon
