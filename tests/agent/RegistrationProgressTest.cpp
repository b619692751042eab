// The registration run against the test cloud, headless: a recording pages
// view on a dispatcher thread of its own, recording boxes and folder dialogs.
// The run itself runs on the test thread (the registration thread).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/MessageService.h"
#include "agent/RegistrationProgressView.h"
#include "api/BaseAdapter.h"
#include "api/CloudRegistrationUtility.h"
#include "api/HttpClient.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/DbTestSupport.h"
#include "db/Sqlite.h"
#include "model/InstallSettings.h"
#include "settings/SettingsFixture.h"
#include "settings/WindowsSettingsHelper.h"
#include "status/PolicyManagementServerHelper.h"
#include "support/DeployedWhiteLabel.h"
#include "support/FakeCloud.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Box = RecordingMessageService::Box;
using Kind = RecordingMessageService::Kind;

// The value holds a space and a two-byte UTF-8 letter, so the credentials are tried with more than
// plain ASCII. The second hex escape ends before the r, which is no hex digit. The log check of
// the successful run searches each line for this same string.
const std::string PASSWORD = "Pa55 w\xC3\xB6rd";
// The path contains the cloud name the default entries use, "acme". Faked replies and request
// counts both match on it, so changing the name in one place only would leave routes unmatched and
// counts at zero.
const std::string REGISTER_PATH = "/ossory/cloud/acme/register/device";

// Every call the run makes on the window, in order.
class RecordingPages final : public RegistrationPages {
  public:
    // Each call becomes one string, with an argument appended after a colon, so a test can compare
    // a whole run with a plain list. The two states of the login button get texts of their own.
    void setLoginEnabled(bool enabled) override { add(enabled ? "login enabled" : "login disabled"); }
    void setHeading(const std::string& text) override { add("heading:" + text); }
    void disposeRegistrationUI() override { add("dispose"); }
    void showProgressPage() override { add("progress page"); }
    void showSearching(const std::string& status) override { add("searching:" + status); }
    void showValidating(const std::string& status) override { add("validating:" + status); }
    void stopAnimation() override { add("stop animation"); }
    void showForm() override { add("form"); }
    void showFolderPage(const std::string& folder) override { add("folder page:" + folder); }
    void setShownFolder(const std::string& folder) override { add("shown:" + folder); }
    // Returns a copy taken under the lock, because the dispatcher thread may still be appending.
    // The list is complete only after the dispatcher has been drained.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable so that the const reader calls() can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A dispatcher that counts what is handed over and from which thread.
class CountingDispatcher final : public UiDispatcher {
  public:
    // Plain posts are passed on uncounted; the counters cover only calls that block their caller.
    void post(Task task) override { loop_.post(std::move(task)); }
    // Counts first, then gives the lock back before waiting. If it were held during the wait, a
    // task that asked this dispatcher for a count would block on the mutex while the caller waits
    // for that task, and neither could go on.
    bool postAndWait(Task task, std::stop_token cancel = {}) override {
        {
            std::lock_guard lock(mutex_);
            ++waited_;
            // A blocking hand-over made on the loop's own thread would wait for work that same
            // thread has to do. Such calls get their own count, so a test can require it to be
            // zero.
            if (loop_.isUiThread()) ++fromUiThread_;
        }
        return loop_.postAndWait(std::move(task), cancel);
    }
    bool isUiThread() const override { return loop_.isUiThread(); }
    // Waits until everything posted so far has run.
    void drain() {
        // The empty task queues behind what was posted earlier, so its end means the earlier tasks
        // have ended. It goes straight to loop_ and so leaves waited_ unchanged, which keeps a
        // test's count to the hand-overs the run itself made.
        loop_.postAndWait([] {});
    }
    int waited() const {
        std::lock_guard lock(mutex_);
        return waited_;
    }
    int fromUiThread() const {
        std::lock_guard lock(mutex_);
        return fromUiThread_;
    }

  private:
    EventLoopDispatcher loop_;
    mutable std::mutex mutex_;
    int waited_ = 0;
    int fromUiThread_ = 0;
};

// Opening with CreateIfMissing means a missing file gives an empty set instead of an error, but
// the question also leaves a file behind. A test that needs the database absent has to remove it
// after calling this.
std::set<std::string> tablesOf(const std::filesystem::path& file) {
    std::set<std::string> names;
    auto db = db::Db::open(file, db::OpenMode::CreateIfMissing, 1000ms);
    // SQLite lists indexes, views and triggers in the same catalogue, so the type filter is what
    // keeps the result to tables.
    auto st = db.prepare("select name from sqlite_master where type = 'table'");
    while (st.step()) names.insert(st.getString(0));
    return names;
}

// Holds what a run needs and what it leaves behind: pages, boxes, folder dialogs, hooks and the
// dispatcher. A test adjusts the fake cloud and the members first, then builds a view with view()
// or runOnce(), since the hooks are copied at that moment. The fake cloud is one shared instance,
// so SetUp() resets it for each test.
class RegistrationRun : public testing::SettingsFixture {
  protected:
    RegistrationRun() { fake.host = "PC-01"; }

    void SetUp() override {
        SettingsFixture::SetUp();
        BaseAdapter::resetSchemeForTesting();
        // Short default timeouts keep failing network calls from holding up the suite, and scaling
        // lets slow machines have more. Tests with a cloud that never answers lower the second
        // value to 400 ms.
        HttpClient::setDefaultTimeouts(testing::scaled(2000ms), testing::scaled(2000ms));
        cloud().reset();
        // The run gets the fake cloud's own CA file as its keystore, copied into the test's
        // directory. Its path is handed to the settings further down, after they have been
        // initiated.
        keystore = testing::writeFile(dir / "resource" / "keystore.pem", testing::readFile(cloud().caFile())).string();
        const auto install =
            testing::writeFile(dir / "install.properties", "api.host.address=" + cloud().host() + "\n");
        // The path goes into both the faked and the real environment, and reload() follows, so the
        // install settings are read from this test's file and not from one loaded earlier.
        fake.env[InstallSettings::PATH_ENV] = install.string();
        ::setenv(InstallSettings::PATH_ENV, install.c_str(), 1);
        InstallSettings::reload();
        // A fatal failure here makes GoogleTest skip the test body, so no run starts on half-made
        // settings.
        ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
        SettingHelper::setKeystorePath(Text(keystore));
        whiteLabel = PropertyHelper::values();
        // Only the fixture's copy loses the domain. Tests that need the value from a white-label
        // file pass PropertyHelper::values() instead of this member.
        whiteLabel.MAIN_KDMX_DOMAIN.clear();
        // Maps the cloud name "acme" to the fake cloud's own address, so the lookup leads the run
        // back to the same server. A test that calls reset() has to set this again if it needs the
        // name to resolve.
        cloud().setState(R"({"dns": {"acme": {"PUBLIC_IP": ")" + cloud().host() + R"("}}})");
    }
    void TearDown() override {
        // Timeouts, scheme, environment variable and loaded install settings belong to the whole
        // process, so they would otherwise carry over into the next test. The reload has to follow
        // the unsetenv, or it would read this test's path again.
        HttpClient::restoreDefaultTimeouts();
        BaseAdapter::resetSchemeForTesting();
        ::unsetenv(InstallSettings::PATH_ENV);
        InstallSettings::reload();
    }

    static testing::FakeCloud& cloud() { return testing::FakeCloud::instance(); }

    // Builds a view on the fixture's recorders; without pages it gets a null pointer, as in a
    // silent run. The default hooks capture the fixture, so a view must not outlive its test.
    std::shared_ptr<RegistrationProgressView> view(bool withPages = true, RegistrationEntries entries = {}) {
        // An empty cloud name stands for "no entries given" and replaces all four values. Entries
        // that name a cloud are kept as they are, even with an empty password, which the silent
        // fallback test relies on.
        if (entries.cloudName.empty()) entries = {"acme", "alice", PASSWORD, "PC-01"};
        // Works on a copy so that the defaults filled in below do not stay in the member. A hook
        // the test has set wins over the default.
        RegistrationProgressView::Hooks h = hooks;
        // Reads the member when the hook is called, not when the view is built.
        if (!h.silent) h.silent = [this] { return silent; };
        // The default only counts the call and stores no policy. A test that wants the policy in
        // the database has to set the real loader as its hook.
        if (!h.loadBackupPolicy) h.loadBackupPolicy = [this](const Text&) { policyLoads++; };
        return std::make_shared<RegistrationProgressView>(withPages ? &pages : nullptr, ui, &messages, &chooser,
                                                          whiteLabel, entries, h);
    }
    // One run on this thread; then everything it posted has run.
    std::shared_ptr<RegistrationProgressView> runOnce(bool withPages = true) {
        // The run works on the calling thread while page calls go through the dispatcher, so
        // without the drain the last of them might be missing from the record. The view is
        // returned so that a test can go on to startSyncing().
        auto v = view(withPages);
        v->run();
        ui->drain();
        return v;
    }
    std::size_t registerRequests() const {
        std::size_t n = 0;
        // The comparison yields 0 or 1, so the sum is the number of requests sent to the register
        // path; lookups and policy questions add nothing.
        for (const auto& r : cloud().requests()) n += r.path == REGISTER_PATH;
        return n;
    }
    std::vector<Box> boxes() const { return messages.boxes(); }
    // One run with the agent's own hooks on the pages given; the boxes it showed.
    std::vector<Box> boxesOfARun(RecordingPages& on, const WhiteLabel& wl) {
        // The message recorder keeps the boxes of earlier runs in the same test, so the old count
        // marks where this run begins. With two boxes before and one new, the result starts at
        // index 2 and holds one box.
        const std::size_t before = boxes().size();
        auto v = std::make_shared<RegistrationProgressView>(&on, ui, &messages, &chooser, wl,
                                                            RegistrationEntries{"acme", "alice", PASSWORD, "PC-01"},
                                                            RegistrationProgressView::Hooks{});
        v->run();
        ui->drain();
        const auto all = boxes();
        return std::vector<Box>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    // Judged by the token file on disk, not by the values in memory, so it also shows whether a
    // failed run has removed the file again.
    bool registered() const { return std::filesystem::exists(tokenFile()); }
    std::filesystem::path backupDb() const { return orEmpty(SettingHelper::getBackUpDbUrl()); }
    // The test cloud answers the backup-policy question 200 ("true") unless told.
    void backupPolicyOff() {
        // The prefix match covers whatever follows the last slash, so the route answers without
        // the test knowing the rest of the path.
        cloud().addRoute({.method = "GET",
                          .path = "/ossory/cloud/acme/check/groupPolicy/",
                          .prefix = true,
                          .reply = {.status = 404}});
    }

    std::string keystore;
    WhiteLabel whiteLabel;
    RecordingPages pages;
    // Shared between the fixture and the views, and one dispatcher serves all runs of a test. Its
    // counters therefore add up, and a loop over cases has to compare with a value taken before
    // the run.
    std::shared_ptr<CountingDispatcher> ui = std::make_shared<CountingDispatcher>();
    RecordingMessageService messages;
    RecordingFolderChooser chooser;
    RegistrationProgressView::Hooks hooks;
    bool silent = false;
    // Raised by the default loadBackupPolicy hook, so it stays 0 when a test sets a hook of its
    // own.
    int policyLoads = 0;
};

// The complete record of a run that ends back at the form, compared in full, so an extra, missing
// or reordered call fails. The entry "heading:" is a real call with an empty text, and the blank
// at the end of the next heading is part of it.
const std::vector<std::string> FAILED_PAGES = {"progress page",
                                               "searching:Connecting to Corvana Installation ...",
                                               "validating:Validating credentials...",
                                               "stop animation",
                                               "login enabled",
                                               "heading:",
                                               "heading:Login Credentials ",
                                               "form"};

// Runs the same registration once per HTTP status and checks box, log line, page calls and the
// absent token file. Statuses 500 and 400 have no text of their own and both end in the white
// label's generic box.
TEST_F(RegistrationRun, RefusedRegistrationsShowTheirBoxAndGiveTheFormBack) {
    struct Case {
        int http;
        std::string title, message, logLine;
    };
    const std::string unknownTitle = whiteLabel.DEVICE_REGISTRATION_ERROR_TITLE;
    const std::string unknownMessage = whiteLabel.DEVICE_REGISTRATION_ERROR_MESSAGE;
    const std::vector<Case> cases = {
        {401, "Authentication Error: Invalid credentials", "Please check your login credentials and try again.",
         "registering device failed due to USERNAME_PASSWORD_AUTHENTHICATION_FAILED"},
        {426, "Registration Failed", "A device with the same name already exists.\n Please enter a different name",
         "Registering device failed due to HTTP_CONFLICTING_DEVICE"},
        {425, "Registration Failed", whiteLabel.USER_SYNC_BACK_DISABLED_ERROR_MESSAGE,
         "registering device failed due to HTTP_AUTO_SYNC_BACKUP_DISABLED"},
        {420, "Device Blocked", whiteLabel.DEVICE_BLOCKED_FROM_ACCESS,
         "registering device failed due to DEVICE_UNAUTHORIZED_CONNECTION"},
        {422, "Error:Login Failed", whiteLabel.NO_CLOUDS_ATTACHED_ERROR_MESSAGE,
         "Registering device failed due to USER_NO_CLOUDS_ATTACHED"},
        {403, "Access Error", "Account is not active.", "Registering device failed due to USER_ACCOUNT_NOT_ACTIVE"},
        {503, "Server Error", "Service is unavailable.\nPlease contact administrator",
         "Registering device failed due to SERVICE_UNAVAILABLE"},
        {500, unknownTitle, unknownMessage, "Registering device failed due to undefined exception "},  // 20
        {400, unknownTitle, unknownMessage, "Registering device failed due to undefined exception "},  // 80
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.http);
        // The page calls are compared as a whole list, so each case needs an empty recorder; the
        // fixture's pages would still hold the calls of the cases before.
        RecordingPages fresh;
        logs.clear();
        cloud().setRoutes({{.method = "POST", .path = REGISTER_PATH, .reply = {.status = c.http}}});
        auto v = std::make_shared<RegistrationProgressView>(&fresh, ui, &messages, &chooser, whiteLabel,
                                                            RegistrationEntries{"acme", "alice", PASSWORD, "PC-01"},
                                                            RegistrationProgressView::Hooks{});
        v->run();
        ui->drain();
        // Calling back() on an empty vector is undefined, so a missing box has to stop the test
        // here.
        ASSERT_FALSE(boxes().empty());
        EXPECT_EQ(boxes().back(), (Box{Kind::Warning, c.title, c.message}));
        EXPECT_TRUE(logs.contains(c.logLine));
        EXPECT_EQ(fresh.calls(), FAILED_PAGES);
        EXPECT_FALSE(registered());
    }
    // The loop looks only at the newest box. Comparing the totals, nine cases and nine boxes,
    // catches a case that showed two.
    EXPECT_EQ(boxes().size(), cases.size());
}

// Follows one accepted registration to its end: folder page, settings in memory, a log without
// secrets, startSyncing(), and last the settings read back from disk.
TEST_F(RegistrationRun, RegisteredDeviceKeepsItsTokenSecretAndShowsTheFolderPage) {
    auto v = runOnce();
    EXPECT_TRUE(boxes().empty());
    const auto calls = pages.calls();
    ASSERT_FALSE(calls.empty());
    // The run proposes a folder named "Corvana" under the home directory. That the directory
    // exists is checked only after startSyncing().
    EXPECT_EQ(calls.back(), "folder page:" + fake.home + "/Corvana");
    const Text token = SettingHelper::readTokenFromFile();
    // The token is dereferenced in the log check below, so the test must stop here if there is
    // none.
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(SettingHelper::getCloudName(), Text("acme"));
    EXPECT_EQ(SettingHelper::getUserName(), Text("alice"));
    EXPECT_EQ(SettingHelper::getDeviceName(), Text("PC-01"));
    EXPECT_TRUE(SettingHelper::getDeviceUUId().has_value());
    EXPECT_EQ(SettingHelper::getUiVersion(), 2);
    // Neither the token nor the password reaches the log.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.text.find(*token), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(PASSWORD), std::string::npos) << line.text;
    }
    EXPECT_TRUE(v->startSyncing());
    EXPECT_TRUE(std::filesystem::is_directory(fake.home + "/Corvana"));
    EXPECT_TRUE(std::filesystem::exists(userFile()));
    EXPECT_TRUE(std::filesystem::exists(addressFile()));
    EXPECT_EQ(pages.calls().back(), "dispose");
    // Drops the values held in memory, so what the checks below find must have come from the file.
    // Without this they would pass even if nothing had been written.
    SettingHelper::restoreInitialValues();
    SettingHelper::setSharedPreferencesUrl(userFile().string());
    ASSERT_TRUE(SettingHelper::readCommonDetails());
    EXPECT_EQ(SettingHelper::getCorvanaSyncFolder(), Text(fake.home + "/Corvana"));
    EXPECT_EQ(SettingHelper::getCloudName(), Text("acme"));
}

// Databases kept at start for an unreadable settings file stay through a
// refused registration and go once one is accepted, before the new account's
// data is stored.
TEST_F(RegistrationRun, KeptDatabasesGoOnlyWhenARegistrationIsAccepted) {
    // Plain text cannot be decrypted as settings, so the second initiateSettings() records the
    // file as unreadable. The keystore path is then set again, as in SetUp().
    testing::writeFile(userFile(), "not a cipher stream");
    ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
    ASSERT_EQ(SettingHelper::getUnreadableUserSettings(), userFile().string());
    SettingHelper::setKeystorePath(Text(keystore));
    const auto files = SettingHelper::databaseFiles();
    // Each of these six databases gets a marker table. The run creates databases under the same
    // paths, so the existence of a file says nothing; only the marker tells an old file from a new
    // one.
    const std::vector<std::filesystem::path> replaced = {files.downloadTableDb, files.activityDb,
                                                         files.uploadTableDb,   files.imageTableHistoryDb,
                                                         files.backUpDb,        files.syncDb};
    for (const auto& file : replaced) {
        db::Db::open(file, db::OpenMode::CreateIfMissing, 5s).exec("create table old_registration (x integer);");
    }
    const auto old = [](const std::filesystem::path& file) {
        // Existence is tested first, so a database that is gone counts as not old and is never
        // opened by the check.
        return std::filesystem::exists(file) && testing::tableNames(file).count("old_registration") == 1;
    };

    cloud().setRoutes({{.method = "POST", .path = REGISTER_PATH, .reply = {.status = 401}}});
    runOnce();
    EXPECT_FALSE(registered());
    for (const auto& file : replaced) EXPECT_TRUE(old(file)) << file;
    // The record of the unreadable file must outlast the refusal, as the later accepted
    // registration clears it together with the old databases.
    EXPECT_EQ(SettingHelper::getUnreadableUserSettings(), userFile().string());

    // Takes away the 401 route and the name mapping alike, so the mapping has to be set again
    // before the second run.
    cloud().reset();
    cloud().setState(R"({"dns": {"acme": {"PUBLIC_IP": ")" + cloud().host() + R"("}}})");
    auto v = runOnce();
    ASSERT_TRUE(registered());
    // Holds both when the file is gone and when a new one without the marker has taken its place.
    for (const auto& file : replaced) EXPECT_FALSE(old(file)) << file;
    EXPECT_EQ(SettingHelper::getUnreadableUserSettings(), std::nullopt);
    // The new account's data went into the new files.
    EXPECT_EQ(testing::tableNames(files.syncDb).count("SYNC_POLICY"), 1u);
    EXPECT_TRUE(v->startSyncing());
    EXPECT_TRUE(SettingHelper::readCommonDetails());
}

TEST_F(RegistrationRun, AnotherDeviceThenSuccessRegistersWithTheFlagTrue) {
    // The reply is used once, so the second request in the same run gets the fake cloud's normal
    // answer. The run thus retries by itself, with the header firstRegistration going from "false"
    // to "true".
    cloud().setRoutes({{.method = "POST", .path = REGISTER_PATH, .times = 1, .reply = {.status = 409}}});
    runOnce();
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(registered());
    std::vector<std::string> flags;
    for (const auto& r : cloud().requests()) {
        // A request without the header appears as an empty string and fails the comparison below,
        // instead of being passed over.
        if (r.path == REGISTER_PATH) flags.push_back(r.header("firstRegistration").value_or(""));
    }
    EXPECT_EQ(flags, (std::vector<std::string>{"false", "true"}));
    EXPECT_TRUE(logs.contains("Another device is already registered"));
}

TEST_F(RegistrationRun, AnotherDeviceTwiceGivesTheGenericBoxAndTheFormWithLoginEnabled) {
    cloud().setRoutes({{.method = "POST", .path = REGISTER_PATH, .reply = {.status = 409}}});
    runOnce();
    // With 409 as the lasting answer the run sends the first request and one retry, then gives up.
    // A third request would mean it loops.
    EXPECT_EQ(registerRequests(), 2u);
    EXPECT_EQ(boxes(), (std::vector<Box>{{Kind::Warning, whiteLabel.DEVICE_REGISTRATION_ERROR_TITLE,
                                          whiteLabel.DEVICE_REGISTRATION_ERROR_MESSAGE}}));
    EXPECT_EQ(pages.calls(), FAILED_PAGES);
}

TEST_F(RegistrationRun, UnexpectedFailureInTheRunGivesTheGenericBoxAndTheForm) {
    // The exception comes from inside the run, at the policy step. Its text "policy store broken"
    // ends up in the log line, while the box shows only the generic message.
    hooks.loadBackupPolicy = [](const Text&) { throw std::runtime_error("policy store broken"); };
    runOnce();
    EXPECT_TRUE(logs.contains("Exception occurred during connection to cloud policy store broken"));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, whiteLabel.DEVICE_REGISTRATION_ERROR_TITLE);
    const auto calls = pages.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 4], "login enabled");
    EXPECT_EQ(calls.back(), "form");
}

TEST_F(RegistrationRun, CloudNotFoundWithoutVaultDomainIsNotMapped) {
    // The lookup answers but does not list "acme", so the run has no address to register at and
    // sends no register request.
    cloud().setState(R"({"dns": {}})");
    runOnce();
    EXPECT_EQ(registerRequests(), 0u);
    EXPECT_EQ(boxes(), (std::vector<Box>{{Kind::Warning, whiteLabel.DEVICE_REGISTRATION_ERROR_TITLE,
                                          " Cloud name is not mapped for your Account"}}));
    EXPECT_EQ(pages.calls().back(), "form");
}

// The network failing on the way to the cloud is not an unknown cloud: a
// lookup that never answers, an address that refuses connections and a
// registration that never answers all give "Cloud Not Reachable". A lookup
// that answers without the cloud stays "not mapped" (above), a server that
// answers oddly "Unknown cloud" (the refused table).
TEST_F(RegistrationRun, NetworkFailuresOnTheWayToTheCloudSayCloudNotReachable) {
    // The second timeout is cut so that the cases that never answer end soon. TearDown() restores
    // the defaults.
    HttpClient::setDefaultTimeouts(testing::scaled(2000ms), testing::scaled(400ms));
    // With no listener on the port the connection is refused at once, so this case needs no
    // timeout to end.
    const int refusing = testing::closedLoopbackPort();
    const std::string lookupPath = "/DnsAPI/api/cloud/ip/acme";
    struct Case {
        const char* name;
        std::string state;
        std::vector<testing::CloudRoute> routes;
        // Tells how far the run came: 0 means it failed before the registration was sent. In the
        // last case the request did arrive, and the 1 also shows that a missing answer is not
        // retried.
        std::size_t registerRequests;
    };
    const std::string served = R"({"dns": {"acme": {"PUBLIC_IP": ")" + cloud().host() + R"("}}})";
    const std::vector<Case> cases = {
        {"the lookup never answers",
         served,
         {{.method = "GET", .path = lookupPath, .reply = {.neverAnswer = true}}},
         0},
        {"the cloud's address refuses connections",
         R"({"dns": {"acme": {"PUBLIC_IP": "127.0.0.1:)" + std::to_string(refusing) + R"("}}})",
         {},
         0},
        {"the registration never answers",
         served,
         {{.method = "POST", .path = REGISTER_PATH, .reply = {.neverAnswer = true}}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().reset();
        cloud().setState(c.state);
        cloud().setRoutes(c.routes);
        logs.clear();
        RecordingPages fresh;
        EXPECT_EQ(boxesOfARun(fresh, whiteLabel),
                  (std::vector<Box>{{Kind::Warning, "Cloud Not Reachable",
                                     "Unable to connect to the server. Please check the network connection "
                                     "and try again."}}));
        EXPECT_TRUE(logs.contains("Registering device failed: the cloud is not reachable"));
        EXPECT_EQ(registerRequests(), c.registerRequests);
        EXPECT_EQ(fresh.calls().back(), "form");
        EXPECT_FALSE(registered());
    }
}

// The login with the white-label file as shipped (no default vault server)
// and as a deployment with a vault server that does not answer, on a fresh
// profile: a name the lookup answers it does not know is an unknown cloud;
// an address that refuses connections stays "Cloud Not Reachable".
TEST_F(RegistrationRun, AnUnknownNameIsAnUnknownCloudAndARefusingAddressIsNotReachable) {
    const std::filesystem::path shipped = testing::sourceTree() / "resources" / "WL.properties";
    // A deployment's file: a default vault server that does not answer.
    const std::filesystem::path deployed = testing::writeDeployedWhiteLabel(
        dir / "deployed-WL.properties", "127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
    const int refusing = testing::closedLoopbackPort();
    // The comparison covers kind, title and message, so the leading blank in the text counts.
    const Box unknownCloud{Kind::Warning, "Authentication Error: Unknown cloud",
                           " Cloud name is not mapped for your Account"};
    const Box notReachable{Kind::Warning, "Cloud Not Reachable",
                           "Unable to connect to the server. Please check the network connection and try again."};
    struct Case {
        const char* name;
        const std::filesystem::path* whiteLabelFile;
        std::string dns;
        Box box;
    };
    const std::vector<Case> cases = {
        {"shipped, unknown name", &shipped, R"({"dns": {}})", unknownCloud},
        {"shipped, refusing address", &shipped,
         R"({"dns": {"acme": {"PUBLIC_IP": "127.0.0.1:)" + std::to_string(refusing) + R"("}}})", notReachable},
        {"deployed vault silent, unknown name", &deployed, R"({"dns": {}})", unknownCloud},
    };
    HttpClient::setDefaultTimeouts(testing::scaled(2000ms), testing::scaled(400ms));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The property values are already loaded, so the new path takes effect only with the
        // reload. The run below then gets PropertyHelper::values(), because the fixture's own copy
        // has its domain cleared.
        fake.env[PropertyHelperEnv] = c.whiteLabelFile->string();
        PropertyHelper::reloadValues();
        // A fresh profile: no database before the first registration.
        std::filesystem::remove(backupDb());
        cloud().reset();
        cloud().setState(c.dns);
        logs.clear();
        RecordingPages fresh;
        EXPECT_EQ(boxesOfARun(fresh, PropertyHelper::values()), std::vector<Box>{c.box});
        EXPECT_EQ(registerRequests(), 0u);
        EXPECT_EQ(fresh.calls().back(), "form");
        EXPECT_FALSE(registered());
        // With the database file removed, a query on a table nobody has created would show up as
        // this text in the log.
        EXPECT_FALSE(logs.containsFragment("no such table")) << logs.joined();
    }
}

TEST_F(RegistrationRun, TokenThatCannotBeWrittenIsNotMapped) {
    // A plain file cannot have children, so creating the token below it fails for any user, root
    // included; taking away write permission would not stop root.
    testing::writeFile(dir / "plain", "x");
    SettingHelper::setTokenFileUrl(Text((dir / "plain" / "token.cvs").string()));
    runOnce();
    EXPECT_EQ(boxes(), (std::vector<Box>{{Kind::Warning, whiteLabel.DEVICE_REGISTRATION_ERROR_TITLE,
                                          " Cloud name is not mapped for your Account"}}));
    EXPECT_TRUE(logs.containsFragment("Exception in create token file"));
    EXPECT_EQ(pages.calls().back(), "form");
}

TEST_F(RegistrationRun, SilentSuccessWritesTheSettingsWithoutFolderOrPages) {
    silent = true;
    // The hook fails the test if it is called at all. FAIL() returns from the function it stands
    // in, so it works here because the lambda returns nothing.
    hooks.createShortcuts = [](const std::string&) { FAIL() << "no shortcut in silent mode"; };
    runOnce(false);
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(registered());
    EXPECT_TRUE(std::filesystem::exists(userFile()));
    EXPECT_TRUE(std::filesystem::exists(addressFile()));
    EXPECT_EQ(SettingHelper::getCorvanaSyncFolder(), Text(fake.home + "/Corvana"));
    EXPECT_TRUE(logs.contains("Closed registration UI"));
}

// A silent account the server refuses falls back to one login window on the
// user-interface thread; "Registration complete" only when the user did
// register there. Without a display (no window hook) the run ends at once.
TEST_F(RegistrationRun, SilentWrongCredentialsFallBackToTheLoginWindowWhenOneCanShow) {
    // None leaves the loginWindow hook unset, which is how a run learns that no window can be
    // shown. The other two values differ in whether the window leaves a token behind.
    enum class Window { None, ClosedUnregistered, Registers };
    struct Case {
        const char* name;
        Window window;
        const char* logged;
    };
    // The registering case last: it leaves the device registered.
    const Case cases[] = {
        {"no display", Window::None, "No display for the login window: the silent registration ends"},
        {"closed unregistered", Window::ClosedUnregistered, "The login window closed without a registration"},
        {"registers in the window", Window::Registers, "Registration complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        silent = true;
        bool left = false;
        int windows = 0;
        int startUIs = 0;
        bool onUiThread = false;
        // The counter runs on through all cases, so the number of hand-overs in this run is the
        // difference from here.
        const int waitedBefore = ui->waited();
        // The hooks below capture variables of this pass by reference, so the ones from the pass
        // before have to go first. Clearing also leaves loginWindow empty for the case without a
        // display.
        hooks = {};
        hooks.leaveSilentMode = [&] { left = true; };
        hooks.startUI = [&] { ++startUIs; };
        if (c.window != Window::None) {
            hooks.loginWindow = [&] {
                ++windows;
                onUiThread = ui->isUiThread();
                // Plays the user who registers in the window by leaving what the run finds
                // afterwards: token file, cloud name and sync folder.
                if (c.window == Window::Registers) {
                    SettingHelper::createTokenFile("token-of-the-window");
                    SettingHelper::setCloudName(Text("acme"));
                    SettingHelper::setCorvanaSyncFolder(Text(fake.home + "/Corvana"));
                }
            };
        }
        auto v = view(false, {"acme", "alice", "", "PC-01"});  // not a silent account
        v->run();
        ui->drain();
        const bool shown = c.window != Window::None;
        const bool registers = c.window == Window::Registers;
        EXPECT_EQ(left, shown);
        EXPECT_EQ(windows, shown ? 1 : 0);
        EXPECT_EQ(onUiThread, shown);
        // The window is reached through exactly one blocking hand-over, made from the test thread,
        // so the count from the user-interface thread stays 0. Without a window hook nothing is
        // handed over.
        EXPECT_EQ(ui->waited() - waitedBefore, shown ? 1 : 0);
        EXPECT_EQ(ui->fromUiThread(), 0);
        EXPECT_TRUE(boxes().empty());
        EXPECT_TRUE(logs.contains(c.logged)) << logs.joined();
        EXPECT_EQ(logs.contains("Registration complete"), registers) << logs.joined();
        EXPECT_EQ(logs.contains("inside RegView part"), registers);
        EXPECT_EQ(startUIs, registers ? 1 : 0);
        // The reason a deployment script reads when the device stays unregistered.
        ASSERT_TRUE(v->failure().has_value());
        // Checked in each case, so the reason for the failed silent attempt stays readable even
        // when the user then registers in the window.
        EXPECT_NE(v->failure()->find("Invalid credentials"), std::string::npos) << *v->failure();
    }
}

TEST_F(RegistrationRun, BackedUpFoldersBecomeRowsOfCompletePathAndName) {
    struct Case {
        std::string state;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {R"({"base_folders": []})", {}},
        {R"({"base_folders": [{"file-name": "Documents", "file-path": "ROOT/home/alice"},
                              {"file-name": "B\u00fcro", "file-path": "ROOT/home/alice"}]})",
         {"ROOT/home/alice/Documents", "ROOT/home/alice/B\xC3\xBCro"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Rows stored by an earlier case would mix with this one's, so each case starts without
        // the database.
        std::filesystem::remove(backupDb());
        cloud().setState(c.state);
        runOnce();
        // An empty folder list must still create the table, so "no rows" cannot be confused with a
        // table that was never made.
        EXPECT_TRUE(tablesOf(backupDb()).contains("BKFT"));
        std::vector<std::string> rows;
        for (const auto& row :
             BackUpFolderDAOImpl(backupDb()).getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{})) {
            rows.push_back(orEmpty(row.folderPath));
        }
        EXPECT_EQ(rows, c.rows);
    }
}

TEST_F(RegistrationRun, PolicyFlagNotTrueSkipsPolicyTablesLoadAndCertificateCheck) {
    // The hook must return a bool, and FAIL() would not compile in such a function, so the failure
    // is added by hand and a value returned.
    hooks.checkCertificate = [](CloudRegistrationUtility&, const std::string&) -> bool {
        ADD_FAILURE() << "no certificate check";
        return false;
    };
    // The certificate check is switched on, so the policy flag is the one thing that can keep it
    // from running.
    SettingHelper::setDCMEnabled(true);
    backupPolicyOff();
    std::filesystem::remove(backupDb());
    runOnce();
    EXPECT_EQ(SettingHelper::getIsEnableBackupPolicy(), Text("false"));
    EXPECT_EQ(policyLoads, 0);
    EXPECT_FALSE(tablesOf(backupDb()).contains("BACKUP_POLICY"));
    EXPECT_TRUE(registered());
    // The sync policy does not depend on the backup-policy flag, so its table is there although
    // the backup tables are not.
    EXPECT_TRUE(tablesOf(orEmpty(SettingHelper::getSyncdburl())).contains("SYNC_POLICY"));
}

// A fresh profile: nothing was created before the registration, which
// stores the cloud's backup policy at once (replacing it clears the callout
// scripts too), in both modes; the agent's first start is not needed for that.
TEST_F(RegistrationRun, AFreshRegistrationStoresTheBackupPolicy) {
    for (const bool inSilence : {false, true}) {
        SCOPED_TRACE(inSilence ? "silent" : "with the window");
        logs.clear();
        // Both databases go before each mode, so the tables the run needs have to come from the
        // registration itself.
        std::filesystem::remove(backupDb());
        std::filesystem::remove(orEmpty(SettingHelper::getSyncdburl()));
        silent = inSilence;
        // Puts the real loader in place of the counting default from view(), so the policy reaches
        // the database.
        hooks.loadBackupPolicy = PolicyManagementServerHelper::loadBackupPolicyElement;
        runOnce(!inSilence);
        ASSERT_TRUE(registered());
        EXPECT_EQ(SettingHelper::getIsEnableBackupPolicy(), Text("true"));
        EXPECT_FALSE(logs.containsFragment("no such table")) << logs.joined();
        EXPECT_FALSE(logs.containsFragment("SQLException while replacing backup policy")) << logs.joined();
        BackupPolicyDAOImpl stored(backupDb());
        std::vector<std::string> names;
        for (const auto& policy : stored.getBackupPolicyDetails().value_or(std::vector<BackupPolicyTO>{}))
            names.push_back(orEmpty(policy.policyGroupName));
        EXPECT_EQ(names, std::vector<std::string>{"Engineering"});
    }
}

// The check fails in two ways: an empty certificate name fails although the hook answers true, and
// a named certificate fails because the hook answers false. Both give the same box and differ in
// the log line.
TEST_F(RegistrationRun, FailedDeviceCertificateCheckRemovesTheTokenBeforeTheBox) {
    struct Case {
        std::string certName;
        bool check;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"", true, "certAuthentication Error and cert name is empty"},
        {"corp", false, "certAuthentication Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certName);
        logs.clear();
        RecordingMessageService boxes;
        std::string checked;
        // Starts as true, so a run that never shows the box cannot pass for one that removed the
        // token first.
        bool tokenAtBox = true;
        RegistrationProgressView::Hooks h;
        h.certName = [&] { return c.certName; };
        // The flag is raised by the policy load, in the middle of the run, so the run has to look
        // at it after loading and not at its start.
        h.loadBackupPolicy = [](const Text&) { SettingHelper::setDCMEnabled(true); };
        h.checkCertificate = [&](CloudRegistrationUtility&, const std::string& name) {
            checked = name;
            return c.check;
        };
        // Passes the calls on to the recorder and, at the moment of the warning, notes whether a
        // token or a cloud name is still there; looking after the run could not show the order. A
        // local class cannot use the test's variables directly, hence the two pointers set below.
        struct Watching final : MessageService {
            bool* tokenAtBox;
            RecordingMessageService* inner;
            void information(const std::string& t, const std::string& m) override { inner->information(t, m); }
            void warning(const std::string& t, const std::string& m) override {
                *tokenAtBox = SettingHelper::readTokenFromFile().has_value() || SettingHelper::getCloudName();
                inner->warning(t, m);
            }
            bool question(const std::string& t, const std::string& m) override { return inner->question(t, m); }
        } watching;
        watching.tokenAtBox = &tokenAtBox;
        watching.inner = &boxes;
        RecordingPages fresh;
        auto v = std::make_shared<RegistrationProgressView>(&fresh, ui, &watching, &chooser, whiteLabel,
                                                            RegistrationEntries{"acme", "alice", PASSWORD, "PC-01"}, h);
        v->run();
        ui->drain();
        EXPECT_EQ(checked, c.certName);
        EXPECT_TRUE(logs.contains(c.logged));
        EXPECT_EQ(boxes.boxes(), (std::vector<Box>{{Kind::Warning, "DCM Authentication Error",
                                                    "Device authentication failed for your machine.\nPlease "
                                                    "contact administrator"}}));
        EXPECT_FALSE(tokenAtBox);
        EXPECT_FALSE(registered());
        EXPECT_EQ(fresh.calls().back(), "form");
        const auto tables = tablesOf(backupDb());
        // Failing the certificate check takes back the registration but not the tables made for
        // the policy, so these must all exist after the failure.
        for (const char* table : {"BACKUP_POLICY", "NETWORKTHROTTLING", "SCHEDULES", "INCLUSIONS", "GATEWAYLIST",
                                  "BP_DEFAULTFOLDERS", "KDMX", "policyExcludedFolders", "CONTAINERS"}) {
            EXPECT_TRUE(tables.contains(table)) << table;
        }
        // The hook switched the flag on for the whole settings helper, so it is put back before
        // the next case.
        SettingHelper::setDCMEnabled(false);
    }
}

TEST_F(RegistrationRun, FolderPageBrowseAndStartSyncing) {
    const auto chosen = dir / "elsewhere";
    std::filesystem::create_directories(chosen / "Corvana");
    // The answers are used in order: a folder, a cancelled dialog, and the same folder again for
    // the last part of the test.
    RecordingFolderChooser answers({chosen, std::nullopt, chosen});
    auto v = std::make_shared<RegistrationProgressView>(&pages, ui, &messages, &answers, whiteLabel,
                                                        RegistrationEntries{"acme", "alice", PASSWORD, "PC-01"},
                                                        RegistrationProgressView::Hooks{});
    v->browse();
    // The name "Corvana" is added to the folder the user picks, so picking "elsewhere" shows
    // "elsewhere/Corvana".
    EXPECT_EQ(v->shownFolder(), (chosen / "Corvana").string());
    v->browse();  // cancelled: the home folder again
    EXPECT_EQ(v->shownFolder(), fake.home + "/Corvana");
    EXPECT_EQ(pages.calls(),
              (std::vector<std::string>{"shown:" + (chosen / "Corvana").string(), "shown:" + fake.home + "/Corvana"}));
    ASSERT_EQ(answers.asked().size(), 2u);
    EXPECT_EQ(answers.asked()[0].title, "Folder Selection");
    EXPECT_EQ(answers.asked()[0].message, "Please select a folder");
    EXPECT_EQ(answers.asked()[0].start, std::filesystem::path(fake.home));

    // A plain file where the sync folder goes: the box, and the page stays.
    std::filesystem::remove_all(std::filesystem::path(fake.home) / "Corvana");
    // Whatever stood under the name was removed first, because a file cannot be written where a
    // directory exists. With a plain file in the way the folder cannot be created.
    testing::writeFile(std::filesystem::path(fake.home) / "Corvana", "not a folder");
    EXPECT_FALSE(v->startSyncing());
    EXPECT_EQ(messages.boxes(), (std::vector<Box>{{Kind::Information, "Folder creation failed",
                                                   "Failed to create folder, choose a different path"}}));
    EXPECT_NE(pages.calls().back(), "dispose");

    // A chosen folder that already holds "Corvana" passes.
    v->browse();
    // The refused attempt leaves the view usable: another browse() and a second startSyncing()
    // succeed, and only then is the window disposed.
    EXPECT_TRUE(v->startSyncing());
    EXPECT_EQ(pages.calls().back(), "dispose");
    EXPECT_EQ(SettingHelper::getCorvanaSyncFolder(), Text((chosen / "Corvana").string()));
}

TEST_F(RegistrationRun, ShortcutsFollowTheOperatingSystemNameNotTheServerText) {
    struct Case {
        std::string os;
        bool shortcuts;
    };
    // "Linux(win)" is what the server is told; the platform's own name decides.
    for (const auto& c : std::vector<Case>{{"Linux", false}, {"Windows 10", true}}) {
        SCOPED_TRACE(c.os);
        fake.os = c.os;
        // This text contains "win", so a decision taken from it would make shortcuts on Linux as
        // well.
        SettingHelper::setOsName(Text("Linux(win)"));
        std::vector<std::string> made;
        RegistrationProgressView::Hooks h;
        h.createShortcuts = [&](const std::string& folder) { made.push_back(folder); };
        auto v = std::make_shared<RegistrationProgressView>(&pages, ui, &messages, &chooser, whiteLabel,
                                                            RegistrationEntries{"acme", "alice", PASSWORD, "PC-01"}, h);
        // No run comes before this, so startSyncing() works with the folder a new view begins
        // with, "Corvana" under the home directory, and the hook receives that path.
        EXPECT_TRUE(v->startSyncing());
        EXPECT_EQ(made, c.shortcuts ? std::vector<std::string>{fake.home + "/Corvana"} : std::vector<std::string>{});
    }
    fake.os = "Linux";
}

}  // namespace
}  // namespace quillon
