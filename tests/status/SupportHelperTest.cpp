// The support request with its log archive, against the test cloud's support
// routes (the archive is read there with Python's zipfile) and against fake
// request clients.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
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

// Each test gets its own product folder, fake platform and log capture beside the test cloud.
// SupportHelper is called without an object, so its client and request id outlive a test; SetUp
// and TearDown therefore both reset the client, and SetUp sets the id.
class SupportHelperTest : public CloudFixture {
  protected:
    void SetUp() override {
        // The base comes first because host() below needs the test cloud. The settings are
        // restored before they are set, so that the folder, keystore and address given here are
        // the ones in force.
        CloudFixture::SetUp();
        // Generous under a sanitizer on a loaded machine; no test waits on a silent server.
        HttpClient::setDefaultTimeouts(std::chrono::seconds(15), std::chrono::seconds(15));
        stdfs::create_directories(product);
        SettingHelper::restoreInitialValues();
        SettingHelper::setCorvanaQuillonAppDataFolderUrl(Text(product.string()));
        SettingHelper::setKeystorePath(Text(keystore));
        SettingHelper::setCurrentCloudIpAddress(Text(host()));
        SupportHelper::resetClient();
        // A known starting id lets a test tell an id that was kept ("old-id") from one taken out
        // of the cloud's answer ("SR-1").
        SupportHelper::setSupportRequestId(Text("old-id"));
    }
    // The folder's mode is put back first: the test of the unwritable archive leaves it at 0500,
    // and nothing can be deleted from a folder without write permission. Resetting the client
    // keeps a fake one from reaching the next test.
    void TearDown() override {
        ::chmod(product.c_str(), 0700);
        SupportHelper::resetClient();
        CloudFixture::TearDown();
    }

    // Writes a log file with the given bytes and last-modified time (seconds).
    void writeLog(const std::string& name, const std::string& bytes, std::int64_t mtimeSeconds) {
        testing::writeFile(product / name, bytes);
        // Set after the write, which would itself move the modification time. Both times have zero
        // nanoseconds, so the milliseconds reported are exactly the seconds times 1000.
        struct timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
        // A failed ASSERT here leaves this helper, not the test that called it; the test is marked
        // as failed but runs on.
        ASSERT_EQ(::utimensat(AT_FDCWD, (product / name).c_str(), times, 0), 0);
    }
    int send() { return SupportHelper::sendNewSupportLogs(Text("acme"), Text("alice"), Text("alice-laptop"), true); }

    std::vector<testing::RecordedRequest> requestsTo(const std::string& prefix) {
        // Copies are handed out, so a result stays usable after the cloud is reset. The match is
        // by prefix because a message's path ends in the cloud name, as in /support/message/acme.
        std::vector<testing::RecordedRequest> out;
        for (auto& r : cloud().requests()) {
            if (r.path.starts_with(prefix)) out.push_back(r);
        }
        return out;
    }
    // The files in the product folder whose name starts with "cvlog.zip".
    std::vector<std::string> archivesLeft() {
        // Matching the beginning of the name also finds a temporary file named after the archive
        // with a suffix, so an empty result rules out both.
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(product)) {
            if (e.path().filename().string().starts_with(SupportHelper::ARCHIVE_NAME)) {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    }

    // Taken from the fixture's temporary folder dir, which the base class has set up before this
    // member is initialised.
    stdfs::path product = dir / "product";
    // Declared before scoped, which is built from it; members are destroyed in reverse order, so
    // scoped ends while fake still exists.
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    logging::Capture logs;
};

// Bytes that do not compress.
std::string noiseOf(std::size_t size) {
    std::string noise(size, '\0');
    // A xorshift generator with a fixed start, so every run gets the same bytes. The start must
    // not be zero, since shifting and xoring zero gives zero for ever.
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low eight bits of the 32-bit state as the next byte.
        c = static_cast<char>(x);
    }
    return noise;
}

// The entries of the archive the test cloud received: name -> bytes.
std::map<std::string, std::string> recordedArchive(const testing::RecordedRequest& upload,
                                                   std::vector<std::string>& names) {
    // The map sorts by name and so loses the archive's order; that order is returned through
    // names. Without a "zip_entries" note the result is empty and names is left as it was.
    std::map<std::string, std::string> entries;
    // The streamed at() is evaluated just when the expectation fails, that is when the note
    // exists, so it does not throw for a good archive.
    EXPECT_FALSE(upload.notes.contains("zip_error")) << upload.notes.at("zip_error");
    if (!upload.notes.contains("zip_entries")) return entries;
    names = nlohmann::json::parse(upload.notes.at("zip_entries")).get<std::vector<std::string>>();
    const auto contents =
        nlohmann::json::parse(upload.notes.at("zip_contents")).get<std::map<std::string, std::string>>();
    // The contents travel as Base64 because a JSON string cannot hold arbitrary bytes. Undecodable
    // text becomes a marker, which then shows up as a mismatch in the caller's comparison.
    for (const auto& [name, b64] : contents) entries[name] = base64Decode(b64).value_or("<not Base64>");
    for (bool utf8 : nlohmann::json::parse(upload.notes.at("zip_utf8")).get<std::vector<bool>>()) EXPECT_TRUE(utf8);
    return entries;
}

TEST_F(SupportHelperTest, AnAcceptedRequestListsAllFourLogsAndUploadsTheTwoThatExist) {
    // The s suffix keeps the bytes after the embedded NUL: the string has 22 bytes, where a plain
    // literal would end after the newline at 14. The byte 0xff is not valid UTF-8, so the log has
    // to be carried as raw bytes.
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
    // The id and the timestamp are both compared with this one reading, so the fake clock must
    // stand still between the send and here.
    const std::string now = std::to_string(fake.fakeClock.nowMillis());
    // All four logs are listed in a fixed order, debug, warn, error, info; a missing one has size
    // 0 and time 0. Times are in milliseconds: 1'600'000'123 seconds becomes 1600000123000.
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
    // The upload must carry the id that the answer to the message brought, which ties the two
    // requests together.
    EXPECT_EQ(uploads[0].header("request-id"), "SR-1");
    EXPECT_EQ(uploads[0].header("cloudName"), "acme");
    EXPECT_EQ(uploads[0].header("userName"), "alice");
    std::vector<std::string> names;
    auto entries = recordedArchive(uploads[0], names);
    // Unlike the list in the message, the archive leaves out the missing logs instead of adding
    // empty entries.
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
    // The id shows how far a call came. It stays "old-id" while no id has been received, and is
    // "SR-1" once the message was accepted, even if the upload then fails. The last case uses the
    // cloud's usual answers: without logs the request is raised, yet the result is still
    // RESULT_FAILED.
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
        // The counts below are for one case, so the requests of the case before must be gone.
        cloud().reset();
        cloud().setRoutes(c.routes);
        // Needed on each pass, because a case that got as far as "SR-1" leaves that id behind.
        SupportHelper::setSupportRequestId(Text("old-id"));
        EXPECT_EQ(SupportHelper::sendNewSupportLogs(Text("acme"), Text("alice"), Text("pc"), c.attachLogs),
                  SupportHelper::RESULT_FAILED);
        EXPECT_FALSE(SupportHelper::isSupportRequestInitiated());
        EXPECT_EQ(SupportHelper::getSupportRequestId(), c.idAfter);
        EXPECT_EQ(requestsTo("/support/message/").size(), 1u);
        EXPECT_EQ(requestsTo("/support/save/logs").size(), c.uploads);
        EXPECT_TRUE(archivesLeft().empty());
    }
    // The capture spans all the cases, so this shows that at least one of them logged the line,
    // not which.
    EXPECT_TRUE(logs.contains("Support Request ID is null"));
}

TEST_F(SupportHelperTest, ALeftOverArchiveOrLinkIsReplacedNeverWrittenThrough) {
    writeLog("Quillon.warn", "warn\n", 1'600'000'000);
    // The target of the link in the second pass. Its content is compared at the end of each pass,
    // which would reveal an archive written through the link or a target deleted in its place.
    const stdfs::path outside = testing::writeFile(dir / "outside.txt", "not a log");
    for (bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "link" : "file");
        cloud().reset();
        if (asLink) {
            // This throws if the name is taken, so the second pass also depends on the first
            // having removed its archive.
            stdfs::create_symlink(outside, product / SupportHelper::ARCHIVE_NAME);
        } else {
            testing::writeFile(product / SupportHelper::ARCHIVE_NAME, "PK old archive with other content");
        }
        EXPECT_EQ(send(), SupportHelper::RESULT_SENT);
        auto uploads = requestsTo("/support/save/logs");
        ASSERT_EQ(uploads.size(), 1u);
        std::vector<std::string> names;
        auto entries = recordedArchive(uploads[0], names);
        // The single entry shows that the archive was built anew and nothing of the old file was
        // carried over.
        EXPECT_EQ(names, std::vector<std::string>{"Quillon.warn"});
        EXPECT_EQ(entries["Quillon.warn"], "warn\n");
        EXPECT_TRUE(archivesLeft().empty());
        EXPECT_EQ(testing::readFile(outside), "not a log");
    }
}

TEST_F(SupportHelperTest, AnArchiveThatCannotBeWrittenGivesOneAndNothingPartial) {
    writeLog("Quillon.debug", "debug\n", 1'600'000'000);
    // Mode 0500 still lets the logs be listed and read, but no new file can be created in the
    // folder, so the failure falls on the archive alone.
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
    // The message is sent and accepted even with no log present, hence the new id; the call fails
    // afterwards because there is nothing to pack.
    EXPECT_EQ(send(), SupportHelper::RESULT_FAILED);
    EXPECT_EQ(SupportHelper::getSupportRequestId(), "SR-1");
    EXPECT_TRUE(requestsTo("/support/save/logs").empty());
    EXPECT_TRUE(archivesLeft().empty());
}

TEST_F(SupportHelperTest, AnArchiveCutOffWhileWrittenLeavesNothing) {
    // Files this process writes may not grow past 64 KiB: the archive of a
    // larger, incompressible log fails half-way.
    writeLog("Quillon.debug", noiseOf(1 << 20), 1'600'000'000);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
    // with an error that the code under test can handle.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit is copied unchanged, since an unprivileged process could not raise it again.
    // The minimum below keeps a soft limit that is already under 64 KiB.
    struct rlimit small = before;
    small.rlim_cur = std::min<rlim_t>(before.rlim_cur, 64 * 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so nothing but the packing runs under it, and it is
    // lifted before the expectations, whose output may itself go to a file.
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
    // Waits for the flag instead of a fixed time, so that the second call starts while the first
    // is inside its 700 ms delay.
    while (!SupportHelper::isSupportRequestInitiated() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(SupportHelper::isSupportRequestInitiated());
    // The second call is turned away at once instead of waiting; the counts of one below show that
    // it sent neither a message nor an upload.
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
    // 0 throws at the message, 1 at reading the id, 2 at the upload; another number, such as 3,
    // lets every step succeed.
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
        // Noted before the throw, so that a failing upload also tells whether the archive was
        // there.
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
        // Steps 0 and 1 throw before the upload is reached, so the flag stays false; steps 2 and 3
        // reach it with the archive on disk.
        EXPECT_EQ(client->sawArchive, step >= 2);
    }
    // The fake client took the place of the real one at every step, so nothing may have reached
    // the test cloud.
    EXPECT_TRUE(cloud().requests().empty());
}

// Opens every file whose name begins with "cvlog.zip" as soon as it is
// created in the folder and records its mode then (a file already renamed
// away is missed).
class ArchiveCreationWatch {
  public:
    explicit ArchiveCreationWatch(const stdfs::path& folder)
        : folder_(folder), events_(::inotify_init1(IN_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
        // The watch is in place before the thread starts. Files created from then on are queued by
        // the kernel, even if the thread has not yet run.
        if (events_ >= 0) ::inotify_add_watch(events_, folder.c_str(), IN_CREATE);
        thread_ = std::thread([this] { watch(); });
    }
    // Writing to the eventfd makes it readable and ends the poll. The thread is joined before the
    // descriptors are closed, so it never works on a closed or reused one.
    ~ArchiveCreationWatch() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(events_);
        ::close(wake_);
    }
    bool ready() const { return events_ >= 0 && wake_ >= 0; }
    // Name and mode of each file caught.
    std::vector<std::pair<std::string, mode_t>> caught() const {
        // Returns a copy under the lock, because the thread may be appending meanwhile.
        std::lock_guard lock(mutex_);
        return caught_;
    }
    bool caughtTemporary() const {
        // A name longer than ARCHIVE_NAME has a suffix and is thus the temporary file; one of
        // equal length is the archive itself.
        for (const auto& [name, mode] : caught())
            if (name.size() > std::string_view(SupportHelper::ARCHIVE_NAME).size()) return true;
        return false;
    }

  private:
    void watch() {
        // Events are read in place through a cast, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[4096];
        while (true) {
            pollfd fds[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
            // Waits without a time limit. The wake-up is looked at first, so events still queued
            // at destruction are dropped.
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
            const ssize_t n = ::read(events_, buffer, sizeof buffer);
            // One read can return several events of different lengths. If it fails, n is negative
            // and the loop is skipped.
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // Moves on before any continue, so a skipped event cannot be met again. The length
                // e->len includes padding NULs, which reading the name as a C string drops.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                const std::string name = e->len > 0 ? e->name : "";
                if (!name.starts_with(SupportHelper::ARCHIVE_NAME)) continue;
                // Opening pins the file, so fstat describes it even if it is renamed a moment
                // later. O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO from blocking the
                // thread.
                const int fd = ::open((folder_ / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                struct stat st {};
                if (fd < 0) continue;
                if (::fstat(fd, &st) == 0) {
                    std::lock_guard lock(mutex_);
                    // The mask drops the file type and keeps the permission bits with setuid,
                    // setgid and sticky.
                    caught_.emplace_back(name, st.st_mode & 07777);
                }
                ::close(fd);
            }
        }
    }

    stdfs::path folder_;
    int events_;
    int wake_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, mode_t>> caught_;
    std::thread thread_;
};

// Records the archive's mode when it is uploaded.
class ModeRecordingClient final : public SupportClient {
  public:
    bool sendSupportMessage(const std::string&, const NewSupportElement&, const std::string&) override { return true; }
    Text getRequestID() const override { return Text("SR-modes"); }
    bool sendSupportLogsNew(const stdfs::path& archive, const Text&, const Text&, const std::string&) override {
        struct stat st {};
        // lstat does not follow a link, so a link in the archive's place would show its own mode.
        // If it fails, 07777 is recorded, which cannot pass the comparison with 0600.
        modes.push_back(::lstat(archive.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777);
        return true;
    }
    std::vector<mode_t> modes;
};

// The logs are the user's own: under the usual umask 022 neither the archive
// nor libzip's temporary file beside it may be readable by anyone else, from
// their creation through the upload.
TEST_F(SupportHelperTest, TheArchiveAndItsTemporaryFileAreNeverReadableByOthers) {
    // A log that takes a while to pack, so that the temporary file is caught open.
    writeLog("Quillon.debug", noiseOf(4 << 20), 1'600'000'000);
    auto client = std::make_shared<ModeRecordingClient>();
    SupportHelper::setClient(client);
    // The umask belongs to the whole process, so the destructor puts it back even when an ASSERT
    // leaves the test early.
    struct Umask {
        mode_t previous = ::umask(022);
        ~Umask() { ::umask(previous); }
    } umask;
    ArchiveCreationWatch watch(product);
    ASSERT_TRUE(watch.ready());
    // Catching the temporary file is a race with its renaming, so up to 20 requests are sent until
    // one is caught.
    for (int attempt = 0; attempt < 20 && !watch.caughtTemporary(); ++attempt)
        ASSERT_EQ(send(), SupportHelper::RESULT_SENT);
    ASSERT_TRUE(watch.caughtTemporary()) << "the temporary file was never caught open";
    // No bit for group or others may be set. A file created with 0666 under this umask would be
    // 0644, and 0644 & 077 is 044, which fails.
    for (const auto& [name, mode] : watch.caught()) EXPECT_EQ(mode & 077, 0u) << name << " mode " << std::oct << mode;
    ASSERT_FALSE(client->modes.empty());
    for (mode_t mode : client->modes) EXPECT_EQ(mode, 0600u) << "the archive at its upload, mode " << std::oct << mode;
    EXPECT_TRUE(archivesLeft().empty());
}

TEST_F(SupportHelperTest, LogFileInfoAndArchiveOrder) {
    writeLog("Quillon.info", "i", 1'600'000'001);
    writeLog("Quillon.warn", "ww", 1'600'000'002);
    writeLog("Quillon.debug", "ddd", 1'600'000'003);
    auto info = SupportHelper::getLogFileInfo();
    ASSERT_EQ(info.size(), 4u);
    // The order is fixed and follows neither the order of writing nor the times. The missing error
    // log keeps its place with zeros.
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
    // The archive follows the same order with the missing error log left out, so three names
    // remain of the four listed.
    EXPECT_EQ(names, (std::vector<std::string>{"Quillon.debug", "Quillon.warn", "Quillon.info"}));
}

}  // namespace
}  // namespace quillon
