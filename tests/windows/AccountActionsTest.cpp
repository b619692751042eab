// The account page's support request and decouple, against the test cloud's
// support and decouple routes, with the boxes, the desktop's link handler and
// the reset recorded. The page's thread is an event loop of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/CloudFixture.h"
#include "model/PropertyHelper.h"
#include "platform/FakePlatform.h"
#include "platform/ProcessRunner.h"
#include "settings/SettingHelper.h"
#include "settings/WindowsSettingsHelper.h"
#include "status/SupportHelper.h"
#include "windows/model/AccountModel.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using Box = RecordingMessageService::Box;
using Kind = RecordingMessageService::Kind;

// Waits for the condition, polling, at most `bound` (scaled).
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    // The condition is tried before the clock, so one that already holds succeeds whatever the
    // bound. It runs on the calling thread, so what it reads from other threads needs a lock or an
    // atomic.
    const auto end = std::chrono::steady_clock::now() + testing::scaled(bound);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The page's event loop, counting what other threads hand to it.
class CountingDispatcher final : public UiDispatcher {
  public:
    void post(Task task) override {
        // The task is queued before it is counted. A test that sees the count rise can then post
        // an empty task and know that this one ran first; counted the other way round, the empty
        // task could overtake it.
        loop.post(std::move(task));
        ++posted;
    }
    bool postAndWait(Task task, std::stop_token cancel = {}) override {
        // Not counted, because the tests' own onUi() calls come this way and would blur the number
        // of results handed over.
        return loop.postAndWait(std::move(task), cancel);
    }
    bool isUiThread() const override { return loop.isUiThread(); }
    EventLoopDispatcher loop;
    std::atomic<int> posted{0};
};

// The mount tool: records what it is asked to start, as a decouple step.
class RecordingMountTool final : public platform::ProcessRunner {
  public:
    explicit RecordingMountTool(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
    // Reports exit code 0 with no output, so the caller goes on as if the command had worked,
    // although no process is started.
    platform::ProcessResult run(const std::vector<std::string>& command, const std::string&) override {
        note_("run " + join(command));
        return {0, "", ""};
    }
    void start(const std::vector<std::string>& command) override { note_("start " + join(command)); }

  private:
    // Joins with single blanks and none in front, so a test can check how the command line ends.
    static std::string join(const std::vector<std::string>& words) {
        std::string out;
        for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
        return out;
    }
    std::function<void(const std::string&)> note_;
};

// Runs the real requests against the test cloud and records what the user would see. Settings and
// support state are static and shared by the whole process, so they are reset both before and
// after each test.
class AccountActionsTest : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // Shorter than the 20 seconds waitUntil() allows before scaling, so a request that hangs
        // ends as a failed request before the test gives up on it.
        HttpClient::setDefaultTimeouts(std::chrono::seconds(15), std::chrono::seconds(15));
        stdfs::create_directories(product);
        // Comes before the setters below, which it would otherwise undo.
        SettingHelper::restoreInitialValues();
        SettingHelper::setCorvanaQuillonAppDataFolderUrl(Text(product.string()));
        SettingHelper::setKeystorePath(Text(keystore));
        SettingHelper::setCurrentCloudIpAddress(Text(host()));
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setUserName(Text("alice"));
        SettingHelper::setDeviceName(Text("alice-laptop"));
        SettingHelper::setDeviceUUId(Text("dev-1"));
        // The path has to be set first, as createTokenFile() is given only the token. The decouple
        // test expects this token in its request header.
        SettingHelper::setTokenFileUrl(Text((dir / "token").string()));
        SettingHelper::createTokenFile("tok-1");
        SupportHelper::resetClient();
        SupportHelper::setSupportRequestId(std::nullopt);
        // Gives the log archive something to hold; the support test looks for this name among the
        // zip entries.
        testing::writeFile(product / "Quillon.debug", "a debug line\n");
    }
    void TearDown() override {
        // The actions go first and on the page's thread, where they were made, while the settings
        // and the cloud they use are still there.
        onUi([&] { actions.reset(); });
        SupportHelper::resetClient();
        SupportHelper::setSupportRequestId(std::nullopt);
        SettingHelper::restoreInitialValues();
        // Drops the recording mount tool, whose callback points into this fixture.
        WindowsSettingsHelper::setProcessRunner(nullptr);
        CloudFixture::TearDown();
    }

    // Runs the task on the page's thread and returns when it is done, so tasks may capture locals
    // by reference. With an empty task it serves as a barrier: whatever was posted earlier has run
    // by the time it returns.
    void onUi(std::function<void()> task) { ASSERT_TRUE(ui->postAndWait(std::move(task))); }

    // The page's actions with recording seams; the decouple's request is the
    // real one, the drive, the refresh and the reset are recorded in order.
    void makeActions(bool realDrive = false) {
        AccountActions::Seams seams;
        seams.boxes = boxes;
        seams.ui = ui;
        seams.links = links;
        seams.setBusy = [this](bool busy) {
            std::lock_guard lock(mutex);
            busyCalls.push_back(busy);
        };
        // Just two of the real steps are used: the request, and the drive when a test asks for it.
        // The refresh and the reset are replaced in every case.
        DecoupleSteps real = realDecoupleSteps({});
        seams.decouple.sendRequest = [this, send = real.sendRequest] {
            // The step is noted after the call returns, so the note carries the status: 200 for an
            // accepted request, 0 when no answer came.
            int status = send();
            note("request " + std::to_string(status));
            return status;
        };
        seams.decouple.disconnectDrive = realDrive ? real.disconnectDrive : [this] { note("drive"); };
        seams.decouple.refreshFileManager = [this] { note("refresh"); };
        // Records the thread along with the step, as the reset is expected on the page's own
        // thread.
        seams.decouple.changeAccount = [this] { note(ui->isUiThread() ? "reset on ui" : "reset elsewhere"); };
        onUi([&] { actions = std::make_unique<AccountActions>(std::move(seams)); });
    }
    // Steps may come from the page's thread or from another one while the test polls, so the list
    // is written under the lock and stepsSoFar() returns a copy.
    void note(const std::string& step) {
        std::lock_guard lock(mutex);
        steps.push_back(step);
    }
    std::vector<std::string> stepsSoFar() {
        std::lock_guard lock(mutex);
        return steps;
    }
    std::vector<bool> busySoFar() {
        std::lock_guard lock(mutex);
        return busyCalls;
    }
    std::vector<testing::RecordedRequest> requestsTo(const std::string& prefix) {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : cloud().requests()) {
            if (r.path.starts_with(prefix)) out.push_back(r);
        }
        return out;
    }
    // Builds the expected link. The subject is added as it is, so callers pass it already
    // percent-encoded.
    static std::string mail(const std::string& subject) {
        return PropertyHelper::values().HELP_LINK_SEND_MAIL + "?subject=" + subject;
    }

    stdfs::path product = dir / "product";
    // Declared before the member that installs it. Members are destroyed in reverse order, so the
    // platform is uninstalled before the fake goes away.
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    // Answers questions with Yes unless a test calls setAnswer(false).
    std::shared_ptr<RecordingMessageService> boxes = std::make_shared<RecordingMessageService>(true);
    std::shared_ptr<RecordingLinkOpener> links = std::make_shared<RecordingLinkOpener>();
    std::shared_ptr<CountingDispatcher> ui = std::make_shared<CountingDispatcher>();
    // Can be emptied in the middle of a test, which is how a closed page is played.
    std::unique_ptr<AccountActions> actions;
    std::mutex mutex;
    std::vector<std::string> steps;
    std::vector<bool> busyCalls;
};

const Box SUPPORT_QUESTION{Kind::Question, "Support request", "Do you want to add end point logs with request"};

// The whole path on Yes: the request is raised and gets the id SR-1, the logs are uploaded, the
// success box is shown and the mail is opened with that id.
TEST_F(AccountActionsTest, YesWithTheLogsAcceptedRaisesTheRequestThenOpensTheMailWithItsId) {
    makeActions();
    onUi([&] { actions->supportRequest(); });
    // The wait is for the link because it is the last step: the boxes, the requests and the busy
    // calls checked below are expected to be complete by then.
    ASSERT_TRUE(waitUntil([&] { return !links->links().empty(); }));

    EXPECT_EQ(boxes->boxes(),
              (std::vector<Box>{SUPPORT_QUESTION,
                                {Kind::Information, "Support Request Raised Successfully",
                                 "Thank you for contacting Corvana Support.\nClick Ok to open mail."}}));
    EXPECT_EQ(links->links(), std::vector<std::string>{mail("SR-1")});
    EXPECT_EQ(requestsTo("/support/message/").size(), 1u);
    auto uploads = requestsTo("/support/save/logs");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].notes.at("zip_entries").find("Quillon.debug"), std::string::npos);
    // The id is used up by the mail, so a later request does not reuse it.
    EXPECT_EQ(SupportHelper::getSupportRequestId(), std::nullopt);
    // The window took no input while the request ran, and takes it again.
    EXPECT_EQ(busySoFar(), (std::vector<bool>{true, false}));
}

TEST_F(AccountActionsTest, ARefusedArchiveReportsFailureAndStillOpensTheMailWithTheIssuedId) {
    // Replaces the log upload alone. The request itself still succeeds and issues SR-1, which is
    // why the mail can carry an id although the upload failed.
    cloud().setRoutes({{.method = "POST", .path = "/support/save/logs", .prefix = true, .reply = {.status = 500}}});
    makeActions();
    onUi([&] { actions->supportRequest(); });
    ASSERT_TRUE(waitUntil([&] { return !links->links().empty(); }));

    EXPECT_EQ(boxes->boxes(),
              (std::vector<Box>{SUPPORT_QUESTION, {Kind::Warning, "Request Failed", "Failed to send logs.\n"}}));
    EXPECT_EQ(links->links(), std::vector<std::string>{mail("SR-1")});
    EXPECT_EQ(SupportHelper::getSupportRequestId(), std::nullopt);
}

TEST_F(AccountActionsTest, YesWhileARequestIsInProgressDoesNothingAtAll) {
    makeActions();
    // Stands in for a first request still running. The question is still asked, but Yes leads to
    // no request, no busy state and no mail.
    SupportHelper::setSupportRequestInitiated(true);
    onUi([&] { actions->supportRequest(); });
    // Cleared once onUi() has returned, so the action has already seen it set. The flag is static
    // and would otherwise block the tests that follow.
    SupportHelper::setSupportRequestInitiated(false);
    onUi([] {});  // anything the action posted has run

    EXPECT_EQ(boxes->boxes(), std::vector<Box>{SUPPORT_QUESTION});
    EXPECT_TRUE(links->links().empty());
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_TRUE(busySoFar().empty());
}

TEST_F(AccountActionsTest, NoOpensOnlyTheMailWithTheLastIdThenWithAnEmptySubject) {
    boxes->setAnswer(false);
    // The blank and the plus sign show that the id is encoded for the link: "SR 7+" becomes
    // "SR%207%2B".
    SupportHelper::setSupportRequestId(Text("SR 7+"));
    makeActions();
    onUi([&] { actions->supportRequest(); });
    // The first call used up the id, so the second opens the mail with an empty subject. No
    // waiting is needed: on No, the link is opened before the action returns.
    onUi([&] { actions->supportRequest(); });

    EXPECT_EQ(links->links(), (std::vector<std::string>{mail("SR%207%2B"), mail("")}));
    EXPECT_EQ(boxes->boxes(), (std::vector<Box>{SUPPORT_QUESTION, SUPPORT_QUESTION}));
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(AccountActionsTest, AResultArrivingAfterThePageIsGoneShowsNoBoxAndOpensNoMail) {
    // The delay of 300 ms leaves time to remove the page before the answer arrives.
    cloud().setRoutes({{.method = "POST",
                        .path = "/support/message/",
                        .prefix = true,
                        .reply = {.status = 200, .headers = {{"request-id", "SR-9"}}, .delayMs = 300}}});
    makeActions();
    onUi([&] { actions->supportRequest(); });
    onUi([&] { actions.reset(); });
    // The result is posted even though the page is gone. Waiting for exactly that post, and then
    // for an empty task, makes sure it has run; otherwise the checks could pass just because
    // nothing had arrived yet.
    ASSERT_TRUE(waitUntil([&] { return ui->posted.load() == 1; }));
    onUi([] {});  // the result has been handed over

    EXPECT_EQ(boxes->boxes(), std::vector<Box>{SUPPORT_QUESTION});
    EXPECT_TRUE(links->links().empty());
}

const Box DECOUPLE_QUESTION{Kind::Question, "Decouple Device", "Are you sure you want to decouple this computer?"};

// The request path is built from the cloud name and device id set in SetUp, and its token comes
// from the token file. The four steps must come in this order, with the reset on the page's
// thread.
TEST_F(AccountActionsTest, DecoupleSendsTheRequestThenDisconnectsRefreshesAndResetsOnTheUiThread) {
    makeActions();
    onUi([&] { actions->decouple(); });
    ASSERT_TRUE(waitUntil([&] { return stepsSoFar().size() == 4; }));

    EXPECT_EQ(stepsSoFar(), (std::vector<std::string>{"request 200", "drive", "refresh", "reset on ui"}));
    auto posts = requestsTo("/ossory/cloud/acme/device/dev-1/decoupled/");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].header("token"), "tok-1");
    EXPECT_EQ(boxes->boxes(), std::vector<Box>{DECOUPLE_QUESTION});
    // Busy is switched on and not off again: after a decouple the page is reset, not handed back
    // to the user.
    EXPECT_EQ(busySoFar(), std::vector<bool>{true});
}

TEST_F(AccountActionsTest, DecoupleUnmountsTheMediaHubDriveThroughTheMountToolBeforeTheReset) {
    // Installed before the decouple starts, so the real drive step reaches this tool and its
    // command lands in the same list as the other steps.
    WindowsSettingsHelper::setProcessRunner(
        std::make_shared<RecordingMountTool>([this](const std::string& step) { note(step); }));
    SettingHelper::setWebdevDrive(Text("dav://127.0.0.1/acme/mediahub/"));
    SettingHelper::setMediaHubEnabled(true);
    makeActions(true);
    onUi([&] { actions->decouple(); });
    // Waits for the reset and not for a number of steps, since the real drive step might run more
    // than one command. The size check afterwards then demands exactly one.
    ASSERT_TRUE(waitUntil([&] {
        auto s = stepsSoFar();
        return !s.empty() && s.back().starts_with("reset");
    }));

    auto s = stepsSoFar();
    ASSERT_EQ(s.size(), 4u) << ::testing::PrintToString(s);
    EXPECT_EQ(s[0], "request 200");
    // Only the end of the command is fixed, so the test does not depend on which tool is called or
    // with which options.
    EXPECT_TRUE(s[1].ends_with("dav://127.0.0.1/acme/mediahub/")) << s[1];
    EXPECT_EQ(s[2], "refresh");
    EXPECT_EQ(s[3], "reset on ui");
    // Disconnecting also clears the stored drive address and switches the media hub off, so the
    // settings no longer refer to the removed mount.
    EXPECT_EQ(SettingHelper::getWebdevDrive(), std::nullopt);
    EXPECT_FALSE(SettingHelper::isMediaHubEnabled());
}

TEST_F(AccountActionsTest, DecoupleGoesAheadInTheSameOrderWhenTheServerIsDown) {
    // The connection is closed before a status is sent, which the request reports as 0. The
    // decouple does not stop there: the remaining steps follow as they do after a 200.
    cloud().setRoutes({{.path = "/ossory/cloud/acme/device/dev-1/decoupled/", .reply = {.close = "before-status"}}});
    makeActions();
    onUi([&] { actions->decouple(); });
    ASSERT_TRUE(waitUntil([&] { return stepsSoFar().size() == 4; }));

    EXPECT_EQ(stepsSoFar(), (std::vector<std::string>{"request 0", "drive", "refresh", "reset on ui"}));
}

TEST_F(AccountActionsTest, NoToTheDecoupleQuestionLeavesEverythingAsItWas) {
    boxes->setAnswer(false);
    makeActions();
    onUi([&] { actions->decouple(); });
    // Lets anything the action might have posted run first, so the empty lists below mean that
    // nothing was started.
    onUi([] {});

    EXPECT_TRUE(stepsSoFar().empty());
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_EQ(boxes->boxes(), std::vector<Box>{DECOUPLE_QUESTION});
    EXPECT_TRUE(busySoFar().empty());
}

}  // namespace
}  // namespace quillon
