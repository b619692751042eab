// The support request with its log archive, against the test cloud's support
// routes (the archive is read there with Python's zipfile) and against fake
// request clients.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/CloudFixture.h"
#include "model/Base64.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/SupportHelper.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace stdfs = std::filesystem;

class SupportHelperTest : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // Generous under a sanitizer on a loaded machine; no test waits on a silent server.
        HttpClient::setDefaultTimeouts(std::chrono::seconds(15), std::chrono::seconds(15));
        stdfs::create_directories(product);
        SettingHelper::restoreInitialValues();
        SettingHelper::setCorvanaQuillonAppDataFolderUrl(Text(product.string()));
        SettingHelper::setKeystorePath(Text(keystore));
        SettingHelper::setCurrentCloudIpAddress(Text(host()));
        SupportHelper::resetClient();
        SupportHelper::setSupportRequestId(Text("old-id"));
    }
    void TearDown() override {
        ::chmod(product.c_str(), 0700);
        SupportHelper::resetClient();
        CloudFixture::TearDown();
    }

    // Writes a log file with the given bytes and last-modified time (seconds).
    void writeLog(const std::string& name, const std::string& bytes, std::int64_t mtimeSeconds) {
        testing::writeFile(product / name, bytes);
        struct timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (product / name).c_str(), times, 0), 0);
    }
    int send() { return SupportHelper::sendNewSupportLogs(Text("acme"), Text("alice"), Text("alice-laptop"), true); }

    std::vector<testing::RecordedRequest> requestsTo(const std::string& prefix) {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : cloud().requests()) {
            if (r.path.starts_with(prefix)) out.push_back(r);
        }
        return out;
    }
    // The files in the product folder whose name starts with "cvlog.zip".
    std::vector<std::string> archivesLeft() {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(product)) {
            if (e.path().filename().string().starts_with(SupportHelper::ARCHIVE_NAME)) {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    }

    stdfs::path product = dir / "product";
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    logging::Capture logs;
};

// The entries of the archive the test cloud received: name -> bytes.
std::map<std::string, std::string> recordedArchive(const testing::RecordedRequest& upload,
                                                   std::vector<std::string>& names) {
    std::map<std::string, std::string> entries;
    EXPECT_FALSE(upload.notes.contains("zip_error")) << upload.notes.at("zip_error");
    if (!upload.notes.contains("zip_entries")) return entries;
    names = nlohmann::json::parse(upload.notes.at("zip_entries")).get<std::vector<std::string>>();
    const auto contents =
        nlohmann::json::parse(upload.notes.at("zip_contents")).get<std::map<std::string, std::string>>();
    for (const auto& [name, b64] : contents) entries[name] = base64Decode(b64).value_or("<not Base64>");
    for (bool utf8 : nlohmann::json::parse(upload.notes.at("zip_utf8")).get<std::vector<bool>>()) EXPECT_TRUE(utf8);
    return entries;
}

TEST_F(SupportHelperTest, AnAcceptedRequestListsAllFourLogsAndUploadsTheTwoThatExist) {
    const std::string debug = "debug line \xc3\xa4\n\0binary\xff"s;
    const std::string error = "error line\n";
    writeLog("Quillon.debug", debug, 1'600'000'000);
    writeLog("Quillon.error", error, 1'600'000'123);

    EXPECT_EQ(send(), SupportHelper::RESULT_SENT);
    EXPECT_FALSE(SupportHelper::isSupportRequestInitiated());
    EXPECT_EQ(SupportHelper::getSupportRequestId(), "SR-1");
    EXPECT_TRUE(archivesLeft().empty());

    auto messages = requestsTo("/support/message/");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].path, "/support/message/acme");
    const std::string& doc = messages[0].body;
    const std::string now = std::to_string(fake.fakeClock.nowMillis());
    EXPECT_NE(doc.find("<id>" + now + "</id><timestamp>" + now +
                       "</timestamp><user-name>alice</user-name>"
                       "<device-name>alice-laptop</device-name><cloud-name>acme</cloud-name><logFilesList1>"
                       "<logFilesList><fileName>Quillon.debug</fileName><size>" +
                       std::to_string(debug.size()) +
                       "</size><last-modified>1600000000000</last-modified></logFilesList>"
                       "<logFilesList><fileName>Quillon.warn</fileName><size>0</size>"
                       "<last-modified>0</last-modified></logFilesList>"
                       "<logFilesList><fileName>Quillon.error</fileName><size>" +
                       std::to_string(error.size()) +
                       "</size><last-modified>1600000123000</last-modified></logFilesList>"
                       "<logFilesList><fileName>Quillon.info</fileName><size>0</size>"
                       "<last-modified>0</last-modified></logFilesList></logFilesList1>"),
              std::string::npos)
        << doc;

    auto uploads = requestsTo("/support/save/logs");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("request-id"), "SR-1");
    EXPECT_EQ(uploads[0].header("cloudName"), "acme");
    EXPECT_EQ(uploads[0].header("userName"), "alice");
    std::vector<std::string> names;
    auto entries = recordedArchive(uploads[0], names);
    EXPECT_EQ(names, (std::vector<std::string>{"Quillon.debug", "Quillon.error"}));
    EXPECT_EQ(entries["Quillon.debug"], debug);
    EXPECT_EQ(entries["Quillon.error"], error);
}

TEST_F(SupportHelperTest, FailuresGiveOneAndLeaveNoArchive) {
    writeLog("Quillon.info", "info\n", 1'600'000'000);
    struct Case {
        const char* what;
        std::vector<testing::CloudRoute> routes;
        bool attachLogs;
        Text idAfter;
        std::size_t uploads;
    };
    const std::vector<Case> cases = {
        {"the request is refused",
         {{.method = "POST", .path = "/support/message/acme", .reply = {.status = 400}}},
         true,
         "old-id",
         0},
        {"the request is accepted without an id",
         {{.method = "POST", .path = "/support/message/acme", .reply = {.status = 200}}},
         true,
         "old-id",
         0},
        {"the upload is answered 500",
         {{.method = "POST", .path = "/support/save/logs", .reply = {.status = 500}}},
         true,
         "SR-1",
         1},
        {"the logs are not asked for", {}, false, "SR-1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cloud().reset();
        cloud().setRoutes(c.routes);
        SupportHelper::setSupportRequestId(Text("old-id"));
        EXPECT_EQ(SupportHelper::sendNewSupportLogs(Text("acme"), Text("alice"), Text("pc"), c.attachLogs),
                  SupportHelper::RESULT_FAILED);
        EXPECT_FALSE(SupportHelper::isSupportRequestInitiated());
        EXPECT_EQ(SupportHelper::getSupportRequestId(), c.idAfter);
        EXPECT_EQ(requestsTo("/support/message/").size(), 1u);
        EXPECT_EQ(requestsTo("/support/save/logs").size(), c.uploads);
        EXPECT_TRUE(archivesLeft().empty());
    }
    EXPECT_TRUE(logs.contains("Support Request ID is null"));
}

TEST_F(SupportHelperTest, ALeftOverArchiveOrLinkIsReplacedNeverWrittenThrough) {
    writeLog("Quillon.warn", "warn\n", 1'600'000'000);
    const stdfs::path outside = testing::writeFile(dir / "outside.txt", "not a log");
    for (bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "link" : "file");
        cloud().reset();
        if (asLink) {
            stdfs::create_symlink(outside, product / SupportHelper::ARCHIVE_NAME);
        } else {
            testing::writeFile(product / SupportHelper::ARCHIVE_NAME, "PK old archive with other content");
        }
        EXPECT_EQ(send(), SupportHelper::RESULT_SENT);
        auto uploads = requestsTo("/support/save/logs");
        ASSERT_EQ(uploads.size(), 1u);
        std::vector<std::string> names;
        auto entries = recordedArchive(uploads[0], names);
        EXPECT_EQ(names, std::vector<std::string>{"Quillon.warn"});
        EXPECT_EQ(entries["Quillon.warn"], "warn\n");
        EXPECT_TRUE(archivesLeft().empty());
        EXPECT_EQ(testing::readFile(outside), "not a log");
    }
}

TEST_F(SupportHelperTest, AnArchiveThatCannotBeWrittenGivesOneAndNothingPartial) {
    writeLog("Quillon.debug", "debug\n", 1'600'000'000);
    ASSERT_EQ(::chmod(product.c_str(), 0500), 0);
    if (::access(product.c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore folder modes";
    EXPECT_EQ(send(), SupportHelper::RESULT_FAILED);
    EXPECT_EQ(SupportHelper::getSupportRequestId(), "SR-1");  // the request stays raised
    EXPECT_TRUE(requestsTo("/support/save/logs").empty());
    EXPECT_TRUE(archivesLeft().empty());
    EXPECT_TRUE(logs.containsFragment("IOException while entering to zip"));
    EXPECT_FALSE(SupportHelper::isSupportRequestInitiated());
}

TEST_F(SupportHelperTest, NoLogFileAtAllGivesNoArchive) {
    EXPECT_EQ(send(), SupportHelper::RESULT_FAILED);
    EXPECT_EQ(SupportHelper::getSupportRequestId(), "SR-1");
    EXPECT_TRUE(requestsTo("/support/save/logs").empty());
    EXPECT_TRUE(archivesLeft().empty());
}

TEST_F(SupportHelperTest, AnArchiveCutOffWhileWrittenLeavesNothing) {
    // Files this process writes may not grow past 64 KiB: the archive of a
    // larger, incompressible log fails half-way.
    std::string noise(1 << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    writeLog("Quillon.debug", noise, 1'600'000'000);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = std::min<rlim_t>(before.rlim_cur, 64 * 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto archive = SupportHelper::compressLogs();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(archive, std::nullopt);
    EXPECT_TRUE(archivesLeft().empty());
    EXPECT_TRUE(logs.containsFragment("IOException while entering to zip"));
}

TEST_F(SupportHelperTest, TwoCallsAtOnceMakeOneRequest) {
    writeLog("Quillon.info", "info\n", 1'600'000'000);
    // The first request is held long enough for the second call to meet it.
    cloud().setRoutes({{.method = "POST",
                        .path = "/support/message/acme",
                        .times = 1,
                        .reply = {.headers = {{"request-id", "SR-held"}}, .delayMs = 700}}});
    std::atomic<int> first{0};
    std::thread t([&] { first = send(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!SupportHelper::isSupportRequestInitiated() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(SupportHelper::isSupportRequestInitiated());
    EXPECT_EQ(send(), SupportHelper::RESULT_FAILED);
    t.join();
    EXPECT_EQ(first.load(), SupportHelper::RESULT_SENT);
    EXPECT_EQ(SupportHelper::getSupportRequestId(), "SR-held");
    EXPECT_EQ(requestsTo("/support/message/").size(), 1u);
    EXPECT_EQ(requestsTo("/support/save/logs").size(), 1u);
    EXPECT_TRUE(logs.containsFragment("A support request is under way"));
    EXPECT_FALSE(SupportHelper::isSupportRequestInitiated());
}

// A request client that fails at a chosen step.
class ThrowingClient final : public SupportClient {
  public:
    explicit ThrowingClient(int throwAt) : throwAt_(throwAt) {}
    bool sendSupportMessage(const std::string&, const NewSupportElement&, const std::string&) override {
        if (throwAt_ == 0) throw std::runtime_error("message failed");
        return true;
    }
    Text getRequestID() const override {
        if (throwAt_ == 1) throw std::runtime_error("no id");
        return Text("fake-id");
    }
    bool sendSupportLogsNew(const stdfs::path& archive, const Text&, const Text&, const std::string&) override {
        sawArchive = stdfs::exists(archive);
        if (throwAt_ == 2) throw std::runtime_error("upload failed");
        return true;
    }
    bool sawArchive = false;

  private:
    int throwAt_;
};

TEST_F(SupportHelperTest, TheFlagIsClearedOnEveryWayOutAlsoWhenTheClientThrows) {
    writeLog("Quillon.error", "error\n", 1'600'000'000);
    for (int step : {0, 1, 2, 3}) {
        SCOPED_TRACE(step);
        auto client = std::make_shared<ThrowingClient>(step);
        SupportHelper::setClient(client);
        EXPECT_EQ(send(), step == 3 ? SupportHelper::RESULT_SENT : SupportHelper::RESULT_FAILED);
        EXPECT_FALSE(SupportHelper::isSupportRequestInitiated());
        EXPECT_TRUE(archivesLeft().empty());
        EXPECT_EQ(client->sawArchive, step >= 2);
    }
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(SupportHelperTest, LogFileInfoAndArchiveOrder) {
    writeLog("Quillon.info", "i", 1'600'000'001);
    writeLog("Quillon.warn", "ww", 1'600'000'002);
    writeLog("Quillon.debug", "ddd", 1'600'000'003);
    auto info = SupportHelper::getLogFileInfo();
    ASSERT_EQ(info.size(), 4u);
    const std::vector<std::vector<std::string>> expected = {{"Quillon.debug", "3", "1600000003000"},
                                                            {"Quillon.warn", "2", "1600000002000"},
                                                            {"Quillon.error", "0", "0"},
                                                            {"Quillon.info", "1", "1600000001000"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((std::vector<std::string>{*info[i].filename, *info[i].size, *info[i].lastModified}), expected[i]);
    }
    EXPECT_EQ(send(), SupportHelper::RESULT_SENT);
    std::vector<std::string> names;
    recordedArchive(requestsTo("/support/save/logs").at(0), names);
    EXPECT_EQ(names, (std::vector<std::string>{"Quillon.debug", "Quillon.warn", "Quillon.info"}));
}

}  // namespace
}  // namespace quillon
