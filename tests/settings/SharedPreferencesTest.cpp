/*
 * Checks how settings maps reach the disk and come back, encrypted for the user file and plain for
 * the address file. Writing turns the map into the settings text and, for the encrypted form,
 * passes it through the cipher as a whole; reading goes the other way. The public reads turn a
 * failure into an empty map and a log line, while readFromFileAndPutIntoMap beneath them lets the
 * exception through.
 */
#include <sys/stat.h>

#include "SettingsFixture.h"
#include "model/InstallSettings.h"
#include "settings/SharedPreferences.h"

namespace quillon {
namespace {

using testing::readFile;
using testing::writeFile;

class SharedPreferencesTest : public testing::SettingsFixture {
  protected:
    // Decrypts without SharedPreferences, so a mistake made alike in its writing and its reading
    // cannot cancel out.
    std::string decrypt(const std::filesystem::path& file) {
        return CipherHelper::decryptionCipher().doFinal(readFile(file));
    }
};

TEST_F(SharedPreferencesTest, EncryptedFileIsTheSettingsTextAsOneCipherStream) {
    // The date line is part of the text compared below, so both the clock and the zone must be
    // fixed before the write.
    fake.fakeClock.set(1797101196000);  // Sat Dec 12 18:46:36 UTC 2026
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SharedPreferences prefs(userFile());
    ASSERT_TRUE(prefs.setData({{"cloud_name", Text("acme")}, {"user_name", std::nullopt}, {"a=b", Text(" x:y")}}));
    EXPECT_EQ(decrypt(userFile()),
              "#\r\n#Sat Dec 12 18:46:36 UTC 2026\r\na\\=b=\\ "
              "x\\:y\r\ncloud_name=acme\r\nuser_name=null\r\n");
    // An absent value comes back as the text "null", never as absent.
    SettingsMap expected = {{"cloud_name", Text("acme")}, {"user_name", Text("null")}, {"a=b", Text(" x:y")}};
    EXPECT_EQ(prefs.readAllData(), expected);
    struct stat st {};
    ASSERT_EQ(::stat(userFile().c_str(), &st), 0);
    // The mask drops the file type bits; what is left must allow only the owner to read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SharedPreferencesTest, PlainFileRoundTrip) {
    SharedPreferences prefs(addressFile());
    ASSERT_TRUE(prefs.setDataUnencrypted({{"local_ip", Text("10.0.0.1")}, {"http_port", std::nullopt}}));
    // Searches for the entries instead of comparing the whole file, because the clock is not set
    // here and the date line would vary.
    EXPECT_NE(readFile(addressFile()).find("\r\nhttp_port=null\r\nlocal_ip=10.0.0.1\r\n"), std::string::npos)
        << readFile(addressFile());
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(prefs.readAllDataUnencrypted(),
              (SettingsMap{{"local_ip", Text("10.0.0.1")}, {"http_port", Text("null")}}));
}

// An empty map is refused before the file is opened for writing, so the old content survives.
TEST_F(SharedPreferencesTest, AnEmptyMapWritesNothing) {
    writeFile(userFile(), "old bytes");
    EXPECT_FALSE(SharedPreferences(userFile()).setData({}));
    EXPECT_FALSE(SharedPreferences(userFile()).setDataUnencrypted({}));
    EXPECT_EQ(readFile(userFile()), "old bytes");
}

TEST_F(SharedPreferencesTest, AFileThatCannotBeCreatedIsReported) {
    // The parent folder does not exist, and setData does not create it.
    SharedPreferences prefs(dir / "no-such-folder" / "usersettings");
    EXPECT_FALSE(prefs.setData({{"k", Text("v")}}));
    EXPECT_TRUE(logs.contains("Couldnt Create Settings File"));
}

TEST_F(SharedPreferencesTest, UnreadableFilesGiveAnEmptyMapAndALogLine) {
    SharedPreferences prefs(userFile());
    ASSERT_TRUE(prefs.setData({{"cloud_name", Text("acme")}, {"uiVersion", Text("1")}}));
    const std::string good = readFile(userFile());
    // Password and iteration count stay the same, so only the salt makes the derived key differ.
    PbeSalt otherSalt{1, 2, 3, 4, 5, 6, 7, 8};
    PbeCipher otherCipher(PbeCipher::Mode::Encrypt, InstallSettings::get(InstallSettings::SETTINGS_CIPHER_PASSWORD),
                          otherSalt, CipherHelper::ITERATION_COUNT);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The rows fail at different stages. Without its last 8-byte block the stream lacks its
    // padding; the plain text is 20 bytes, not whole blocks; the last row decrypts properly and
    // fails only when the text is parsed.
    const std::vector<Case> cases = {
        {"written with another salt", otherCipher.doFinal("#\r\ncloud_name=acme\r\n")},
        {"truncated to whole blocks", good.substr(0, good.size() - 8)},
        {"plain text of a length that is no multiple of 8", "#\r\ncloud_name=acme\r\n"},
        {"a bad \\u escape inside", CipherHelper::encryptionCipher().doFinal("cloud_name=\\u12\r\n")},
    };
    for (const auto& c : cases) {
        writeFile(userFile(), c.bytes);
        logs.clear();
        EXPECT_TRUE(prefs.readAllData().empty()) << c.name;
        // The same words are logged for each of these causes, so they do not show that the file
        // was missing.
        EXPECT_TRUE(logs.containsFragment("file not found exception")) << c.name;
    }
    std::filesystem::remove(userFile());
    logs.clear();
    EXPECT_TRUE(prefs.readAllData().empty());
    EXPECT_TRUE(logs.lines().empty()) << "a missing file is no failure";
}

TEST_F(SharedPreferencesTest, ReadFromFileAndPutIntoMapFillsTheTableAndTheMap) {
    SharedPreferences prefs(userFile());
    ASSERT_TRUE(prefs.setData({{"cloud_name", Text("acme")}, {"working_cloud_ip", Text("10.1.1.1")}}));
    PropertiesTable properties;
    SettingsMap map = {{"kept", Text("1")}};
    prefs.readFromFileAndPutIntoMap(properties, map, CipherHelper::decryptionCipher());
    EXPECT_EQ(properties, (PropertiesTable{{"cloud_name", "acme"}, {"working_cloud_ip", "10.1.1.1"}}));
    // The entries are added to what the caller's map already holds: one kept and two read.
    EXPECT_EQ(map.size(), 3u);
    // Eight bytes are one whole block, so the length is not what makes this fail. The caller's map
    // must stay empty when the cipher throws.
    writeFile(userFile(), "garbage!");
    SettingsMap untouched;
    EXPECT_THROW(prefs.readFromFileAndPutIntoMap(properties, untouched, CipherHelper::decryptionCipher()),
                 CipherException);
    EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace quillon
