#include "api/UpdateAdapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "model/HttpStatusCodes.h"
#include "platform/Log.h"

namespace quillon {

namespace {

logging::Logger log() {
    static auto logger = logging::get("UpdateAdapter");
    return logger;
}

// A temporary file beside the target that replaces it on commit and is
// removed otherwise.
class TemporaryTarget {
public:
    explicit TemporaryTarget(std::filesystem::path target) : target_(std::move(target)) {}
    ~TemporaryTarget() {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_.empty()) {
            std::error_code ec;
            std::filesystem::remove(temp_, ec);
        }
    }
    TemporaryTarget(const TemporaryTarget&) = delete;
    TemporaryTarget& operator=(const TemporaryTarget&) = delete;

    void write(std::string_view bytes) {
        open();
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "write " + temp_.string());
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void commit() {
        open();
        if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "fsync " + temp_.string());
        ::close(fd_);
        fd_ = -1;
        std::filesystem::rename(temp_, target_);
        temp_.clear();
    }

private:
    void open() {
        if (fd_ >= 0) return;
        auto folder = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
        std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "create " + pattern);
        temp_ = pattern;
    }

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
};

}  // namespace

Text UpdateAdapter::checkCloudForVersion(const std::string& ip, std::optional<int> port, const Text& productType,
                                         const Text& productVersion) {
    log()->info("Entering check cloud for version");
    try {
        Text uri = cloudUri(ip, port, "/update/details");
        log()->info("URL: {}", orNull(uri));
        auto r = request("POST", uri);
        r.headers.set("version-type", productType);
        r.headers.set("current-version", productVersion);
        HttpReply reply = httpclient.execute(r);
        if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
        return reply.firstHeader("current-version");
    } catch (const HttpFailure& e) {
        log()->error("Exception {}", e.what());
        return std::nullopt;
    }
}

bool UpdateAdapter::downloadLatestVersion(const std::string& ip, std::optional<int> port, const Text& cloud,
                                          const Text& productVersion, const Text& productType,
                                          const std::filesystem::path& targetPath, const Text& deviceUUID,
                                          bool serviceUpdate) {
    log()->info("Inside UpdateAdapter.downloadLatestVersion ");
    log()->info("Values : IP{} Port :{} Cloud name :{} productVersion :{} productType :{}", ip,
                port ? std::to_string(*port) : std::string("null"), orNull(cloud), orNull(productVersion),
                orNull(productType));
    TemporaryTarget temporary(targetPath);
    bool announced = false;
    HttpReply reply;
    try {
        Text uri = cloudUri(ip, port, "/update/download");
        log()->info("Going to execute url {}", orNull(uri));
        log()->info("Headers version-type:{}", orNull(productType));
        log()->info("Headers current-version:{}", orNull(productVersion));
        auto r = request("GET", uri);
        r.headers.set("version-type", productType);
        r.headers.set("current-version", productVersion);
        r.headers.set("deviceUUID", deviceUUID);
        if (serviceUpdate) r.headers.set("serviceUpdate", "true");
        reply = httpclient.execute(r, [&](const HttpReply& head, std::string_view bytes) {
            if (head.status != HttpStatusCodes::HTTP_OK) return;
            if (!announced) {
                log()->info(" Going to download to {}", targetPath.string());
                announced = true;
            }
            temporary.write(bytes);
        });
    } catch (const HttpFailure& e) {
        log()->error("Error 0 during Upgrade {}", e.what());
        return false;
    } catch (const std::exception& e) {
        log()->error("Exception {}", e.what());
        return false;
    }
    log()->info("HTTP Response {}", reply.statusLine);
    log()->info("Response code {}", reply.status);
    if (reply.status != HttpStatusCodes::HTTP_OK) return false;
    try {
        temporary.commit();
        return true;
    } catch (const std::exception& e) {
        log()->error("Exception {}", e.what());
        return false;
    }
}

}  // namespace quillon
