// Requests that take any failure of the transport as "not sent" or "not read"
// still let a programming fault or exhausted memory reach the caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/BackupAdapter.h"
#include "api/HttpTransport.h"
#include "api/SyncAdapter.h"
#include "model/AdapterResponseCodes.h"
#include "platform/Faults.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

// A transport whose every request ends in the given exception.
class RaisingTransport : public HttpTransport {
  public:
    std::function<void()> raise;
    void abort() override {}

  protected:
    HttpReply send(const HttpRequest&, const BodySink*) override {
        raise();
        return {};
    }
};

TEST(FaultPassThrough, AdaptersPassFaultsAndKeepTheirFallbackForOtherFailures) {
    BaseAdapter::resetSchemeForTesting();
    auto transport = std::make_shared<RaisingTransport>();
    BackupAdapter backup{"acme", "/nonexistent/keystore.pem"};
    SyncAdapter sync{"acme", "/nonexistent/keystore.pem"};
    backup.useTransport(transport);
    sync.useTransport(transport);
    testing::TempDir dir;

    struct Request {
        const char* name;
        std::function<bool()> fellBack;  // true when the request gave its fallback
    };
    const std::vector<Request> requests = {
        {"device list", [&] { return !backup.getAllRegisteredDevicesByUser("cloud.example", 443, "t").has_value(); }},
        {"base paths",
         [&] {
             return !backup.getAllBasePathForRegisteredDevicesByUser("cloud.example", 443, "d", "t", "/docs")
                         .has_value();
         }},
        {"sync download",
         [&] {
             FileTO file;
             file.fileName = "a.txt";
             return sync.downloadFile1("cloud.example", file, 443, dir / "a.txt", false, "t") ==
                    AdapterResponseCodes::FILE_DOWNLOAD_INTERNAL_ERROR;
         }},
    };
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* passingText;  // what() of the exception the caller gets; null: the request falls back
    };
    const std::vector<Case> cases = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"logic_error", [] { throw std::logic_error("request built twice"); }, "request built twice"},
        {"runtime_error", [] { throw std::runtime_error("disk full"); }, nullptr},
    };
    for (const auto& request : requests) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(request.name) + " / " + c.name);
            transport->raise = c.raise;
            if (c.passingText == nullptr) {
                EXPECT_TRUE(request.fellBack());
                continue;
            }
            try {
                request.fellBack();
                ADD_FAILURE() << "the fault did not reach the caller";
            } catch (const std::exception& e) {
                EXPECT_TRUE(isFault(e));
                EXPECT_STREQ(e.what(), c.passingText);
            }
        }
    }
    // Neither the file nor a temporary of it is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace quillon
