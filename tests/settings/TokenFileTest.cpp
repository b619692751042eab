/*
 * Checks how the settings helper keeps the token: createTokenFile encrypts it into one file,
 * readTokenFromFile decrypts it or gives nullopt, and deleteTokenFile removes it. The tests go
 * through that interface but also read the raw bytes on disk and compare them with CipherHelper's
 * own output. Failed writes and unreadable content are expected to show up in the fixture's logs,
 * not as exceptions. Two tests change state of the whole process, the file size limit and the
 * working folder, and put it back before checking results.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "SettingsFixture.h"
#include "settings/CipherHelper.h"

namespace quillon {
namespace {

using testing::readFile;

class TokenFileTest : public testing::SettingsFixture {};

TEST_F(TokenFileTest, RoundTripWithNonAsciiText) {
    // Holds UTF-8 characters of two, three and four bytes. A hex escape runs on while hex digits
    // follow, so a letter from a to f right after one would be swallowed.
    const std::string token = "t\xC3\xA9k\xE4\xB8\xAD-\xF0\x9F\x98\x80-0123456789abcdef";
    SettingHelper::createTokenFile(token);
    EXPECT_EQ(SettingHelper::readTokenFromFile(), token);
    // Bypasses readTokenFromFile, which could hide extra bytes by dropping them while reading.
    EXPECT_EQ(CipherHelper::decryptionCipher().doFinal(readFile(tokenFile())), token) << "nothing but the token";
    struct stat st {};
    ASSERT_EQ(::stat(tokenFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TokenFileTest, AShorterTokenReplacesTheWholeFile) {
    SettingHelper::createTokenFile(std::string(200, 'x'));
    SettingHelper::createTokenFile("short");
    // Comparing cipher text works only while equal input encrypts to equal bytes; a random IV
    // would break this check.
    EXPECT_EQ(readFile(tokenFile()), CipherHelper::encryptionCipher().doFinal("short"));
}

TEST_F(TokenFileTest, MissingFileIsAbsentWithoutALogLine) {
    EXPECT_EQ(SettingHelper::readTokenFromFile(), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
    SettingHelper::deleteTokenFile();  // nothing to delete: no failure
    SettingHelper::createTokenFile("abc123");
    SettingHelper::deleteTokenFile();
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

TEST_F(TokenFileTest, AFileThatDoesNotDecryptIsAbsentAndLogged) {
    testing::writeFile(tokenFile(), "not a cipher stream");
    EXPECT_EQ(SettingHelper::readTokenFromFile(), std::nullopt);
    EXPECT_TRUE(logs.containsFragment("IOException token file url: "));
}

TEST_F(TokenFileTest, AFailedWriteKeepsThePreviousToken) {
    SettingHelper::createTokenFile("first-token");
    const std::string before = readFile(tokenFile());
    // Files may not grow beyond 8 bytes now: the new token's cipher text
    // (longer than that) cannot be written.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    // Only the soft limit drops. The hard limit stays as it was, so the process may raise the soft
    // one again afterwards.
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    SettingHelper::createTokenFile("a-second-and-much-longer-token");
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(logs.contains("IOException CipherOutputStream"));
    EXPECT_EQ(readFile(tokenFile()), before);
    EXPECT_EQ(SettingHelper::readTokenFromFile(), "first-token");
    for (const auto& entry : std::filesystem::directory_iterator(settingsDir())) {
        EXPECT_EQ(entry.path().filename(), "token.cvs") << "no temporary file is left behind";
    }
}

TEST_F(TokenFileTest, AFolderThatCannotBeMadeIsReported) {
    testing::writeFile(dir / "blocker", "a file where a folder should be");
    // A regular file in the middle of the path makes creating the folder fail even for root, which
    // permission bits would not.
    SettingHelper::setTokenFileUrl((dir / "blocker" / "settings" / "token.cvs").string());
    SettingHelper::createTokenFile("abc123");
    EXPECT_TRUE(logs.contains("FileNotFoundException while CipherOutputStream"));
}

// Before the agent has set its file paths, nothing may land in the working
// folder (a file named "null" used to take the settings and the token).
TEST_F(TokenFileTest, WithoutFilePathsNothingIsWrittenToTheWorkingFolder) {
    const auto previous = std::filesystem::current_path();
    const auto cwd = dir / "cwd";
    std::filesystem::create_directories(cwd);
    std::filesystem::current_path(cwd);
    SettingHelper::setSharedPreferencesUrl(std::nullopt);
    SettingHelper::setIpSettingsUrl(std::nullopt);
    SettingHelper::setTokenFileUrl(std::nullopt);
    SettingHelper::setCloudName(Text("acme"));

    const bool addresses = SettingHelper::applyChangesToSharedPreferences(true);
    const bool reset = SettingHelper::resetSharedPreferences();
    SettingHelper::createTokenFile("secret-token");
    std::filesystem::current_path(previous);

    EXPECT_FALSE(addresses);
    EXPECT_FALSE(reset);
    EXPECT_EQ(SettingHelper::readTokenFromFile(), std::nullopt);
    // The message is evaluated only on failure, when the folder has an entry; in an empty folder
    // the iterator could not be dereferenced.
    EXPECT_TRUE(std::filesystem::is_empty(cwd)) << std::filesystem::directory_iterator(cwd)->path();
    EXPECT_TRUE(logs.contains("No token file is set; the token is not stored"));
}

}  // namespace
}  // namespace quillon
