/*
 * Tests the process-wide status holder, which keeps a main and a minor status as one pair and
 * derives the shown text from both. Its state is static and so shared by all tests: a global
 * environment first settles the white-label texts, then the fixture resets the holder before each
 * test. The tests cover the defaults, the table of texts, the typed setters and reads made while
 * other threads write.
 */
#include <gtest/gtest.h>

#include <thread>

#include "model/NotificationHelper.h"
#include "model/PropertyHelper.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using quillon::testing::TempDir;
using quillon::testing::writeFile;

// The holder copies its two white-label texts on its first use, once per
// process, so whichever test of this program first reaches it would fix them
// for all the others. Set up before any test runs, this makes that first use
// with the shipped values, then leaves the white-label file as it was.
class ShippedStatusTexts : public ::testing::Environment {
  public:
    void SetUp() override {
        auto file = writeFile(dir_ / "WL.properties",
                              "Cloud-Unreachable=Cloud Not Reachable\n"
                              "Sync-Finished-Status=File synchronization complete.\n");
        {
            // The variable must be set before the reload, and the reload must come before the
            // first text is asked for.
            testing::ScopedEnv shipped(PropertyHelper::WL_PATH_ENV, file.string());
            PropertyHelper::reloadValues();
            // The returned text is dropped; the call is made for the copy it causes. The next call
            // does the same for the other text.
            NotificationHelper::statusText(NotificationHelper::MAIN_STATUS_QUILLON_IDLE,
                                           NotificationHelper::STATUS_CONNECTION_ERROR);
            NotificationHelper::statusText(NotificationHelper::MAIN_STATUS_QUILLON_IDLE,
                                           NotificationHelper::STATUS_QUILLON_SYNCSUCCESSFUL);
        }
        // Runs after the block has put the variable back, so this reload no longer reads the
        // temporary file.
        PropertyHelper::reloadValues();
    }

  private:
    TempDir dir_;
};
// Registered while globals are initialised, ahead of main. GoogleTest owns the object and deletes
// it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const shippedStatusTexts =
    ::testing::AddGlobalTestEnvironment(new ShippedStatusTexts);

class NotificationHelperTest : public ::testing::Test {
  protected:
    void SetUp() override { NotificationHelper::resetAll(); }
};

TEST_F(NotificationHelperTest, FreshHolder) {
    EXPECT_EQ(NotificationHelper::getCurrentStatus(), "File synchronization complete.");
    EXPECT_EQ(NotificationHelper::getMainStatus(), 100);
    EXPECT_EQ(NotificationHelper::getCurrentActivityState(), 6);
    EXPECT_EQ(NotificationHelper::getUploadCount(), "0");
    EXPECT_EQ(NotificationHelper::getDowloadCount(), "0");
    EXPECT_EQ(NotificationHelper::getBackupStatus(), 1);
    EXPECT_EQ(NotificationHelper::getServerBackupType(), "");
    EXPECT_EQ(NotificationHelper::getFileBeingUploaded(), std::nullopt);
}

TEST_F(NotificationHelperTest, StatusTextTable) {
    struct Case {
        int main;
        int minor;
        const char* text;
    };
    // Under main status 100 a minor status without a text of its own, such as 99 or -3, falls back
    // to the finished text; under another main status, 0 and 12 give "Syncing". The same minor
    // status can differ: 8 is finished under 100 but "Uploading/Downloading" under 101.
    const std::vector<Case> cases = {
        {100, 0, "Sync Failed"},
        {100, 1, "Cloud Not Reachable"},
        {100, 2, "Sync Failed"},
        {100, 3, "Sync Failed"},
        {100, 4, "Sync Failed"},
        {100, 5, "File synchronization complete."},
        {100, 6, "File synchronization complete."},
        {100, 8, "File synchronization complete."},
        {100, 10, "Cloud Space limit reached"},
        {100, 11, "Device Blocked"},
        {100, 12, "File synchronization complete."},
        {100, 14, "Login Credentials Expired"},
        {100, 15, "File synchronization complete."},
        {100, 99, "File synchronization complete."},
        {100, -3, "File synchronization complete."},
        {101, 0, "Syncing"},
        {101, 6, "Scanning Folders"},
        {101, 7, "Scanning Folders"},
        {101, 8, "Uploading/Downloading"},
        {101, 12, "Syncing"},
        {101, 15, "Uploading Media"},
        {0, 7, "Scanning Folders"},  // any main status other than 100 is active
        {102, 8, "Uploading/Downloading"},
    };
    for (const auto& c : cases) {
        NotificationHelper::setCurrentStatus(MainStatus(c.main), MinorStatus(c.minor));
        EXPECT_EQ(NotificationHelper::getCurrentStatus(), c.text) << c.main << "," << c.minor;
    }
}

TEST_F(NotificationHelperTest, BothArgumentOrdersStoreTheSamePair) {
    // The two numbers have distinct types, so swapping the arguments cannot store 12 as the main
    // status.
    NotificationHelper::setCurrentStatus(MinorStatus(12), MainStatus(100));
    EXPECT_EQ(NotificationHelper::getStatusPair(), std::make_pair(100, 12));
    NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
    EXPECT_EQ(NotificationHelper::getStatusPair(), std::make_pair(101, 8));
    NotificationHelper::setCurrentActivityState(9);
    // Setting the activity state replaces the minor status alone; 101 stays from the call before.
    EXPECT_EQ(NotificationHelper::getStatusPair(), std::make_pair(101, 9));
    // The cast picks one overload, as decltype needs a single function type.
    static_assert(
        !std::is_invocable_v<
            decltype(static_cast<void (*)(MinorStatus, MainStatus)>(&NotificationHelper::setCurrentStatus)), int, int>,
        "plain integers must not compile");
}

TEST_F(NotificationHelperTest, ReadersNeverSeeAMixedPair) {
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    auto writer = [&](int main, int minor) {
        while (!stop) NotificationHelper::setCurrentStatus(MainStatus(main), MinorStatus(minor));
    };
    std::thread w1(writer, 101, 8);
    std::thread w2(writer, 100, 12);
    std::thread reader([&] {
        for (int i = 0; i < 200'000; ++i) {
            auto [main, minor] = NotificationHelper::getStatusPair();
            // The pair (100, 6) is what resetAll left, seen until a writer first runs. A torn read
            // would give (101, 12) or (100, 8).
            if (!((main == 101 && minor == 8) || (main == 100 && minor == 12) || (main == 100 && minor == 6))) ++mixed;
            std::string text = NotificationHelper::getCurrentStatus();
            // A mixed (101, 12) would read "Syncing". A mixed (100, 8) has the finished text, so
            // only the pair check above can catch it.
            if (text != "Uploading/Downloading" && text != "File synchronization complete.") ++mixed;
        }
        // The writers loop until this is set, so the reader has to finish before they can be
        // joined.
        stop = true;
    });
    reader.join();
    w1.join();
    w2.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST_F(NotificationHelperTest, WhiteLabelTextsAreCopiedOnce) {
    NotificationHelper::setCurrentStatus(MainStatus(100), MinorStatus(12));
    EXPECT_EQ(NotificationHelper::getCurrentStatus(), "File synchronization complete.");
    TempDir other;
    auto file = writeFile(other / "WL.properties", "Sync-Finished-Status=Changed\n");
    ::setenv(PropertyHelper::WL_PATH_ENV, file.c_str(), 1);
    EXPECT_EQ(NotificationHelper::getCurrentStatus(), "File synchronization complete.");
}

}  // namespace
}  // namespace quillon
