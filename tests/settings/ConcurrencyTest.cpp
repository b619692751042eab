/*
 * Runs two committing threads against three reading threads on the same settings, then checks that
 * no commit failed, that no token read gave a different text and that the saved files can still be
 * read. The committers do a fixed number of rounds, while the readers go on until stop is set.
 */
#include <atomic>
#include <thread>

#include "SettingsFixture.h"
#include "settings/SharedPreferences.h"

namespace quillon {
namespace {

using H = SettingHelper;

class ConcurrencyTest : public testing::SettingsFixture {};

TEST_F(ConcurrencyTest, CommitsReadersAndTokenReadsDoNotInterfere) {
    ASSERT_TRUE(H::resetSharedPreferences());
    H::setCloudName(Text("acme"));
    H::createTokenFile("token-of-the-device");
    constexpr int COMMITS = 25;
    std::atomic<bool> stop{false};
    std::atomic<int> failedCommits{0};
    std::atomic<int> badTokens{0};
    std::atomic<long> reads{0};

    auto committer = [&](int id) {
        for (int i = 0; i < COMMITS; ++i) {
            // The id keeps the threads' values apart: thread 2 in round 3 sets 2003 and 10.0.2.3.
            H::setTempBackUpIntervalInMins(id * 1000 + i);
            H::setCurrentCloudIpAddress(Text("10.0." + std::to_string(id) + "." + std::to_string(i)));
            // Even and odd rounds pass different flags, so both kinds of commit meet the readers.
            if (!H::applyChangesToSharedPreferences(i % 2 == 0)) ++failedCommits;
        }
    };
    auto reader = [&] {
        while (!stop) {
            (void)H::getCloudName();
            (void)H::getBackUpIntervalInMins();
            (void)H::isEnableAutomaticBackUp();
            (void)H::getCurrentCloudIpAddress();
            (void)H::isDeviceBlocked();
            if (H::readTokenFromFile() != "token-of-the-device") ++badTokens;
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
    std::thread first(committer, 1);
    std::thread second(committer, 2);
    first.join();
    second.join();
    // Set after both committers are joined, so the readers are not told to stop before the last
    // commit.
    stop = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(failedCommits, 0);
    EXPECT_EQ(badTokens, 0);
    // Zero bad tokens would mean nothing if no read had taken place.
    EXPECT_GT(reads, 0);
    SettingsMap user = SharedPreferences(userFile()).readAllData();
    EXPECT_EQ(user["cloud_name"], "acme") << "the user file still decrypts";
    EXPECT_FALSE(SharedPreferences(addressFile()).readAllDataUnencrypted().empty());
    EXPECT_EQ(H::readTokenFromFile(), "token-of-the-device");
    EXPECT_TRUE(H::readCommonDetails());
}

}  // namespace
}  // namespace quillon
