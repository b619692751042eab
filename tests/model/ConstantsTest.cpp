/*
 * Pins the numbers, texts and paths in the constant classes to exact values, so that an edit to
 * one of them fails a test that names it. Most tests build a table of name, actual and expected
 * value and hand it to an expectAll overload, which checks every row. The rest look at what a
 * table can't show: numbers shared by two names, the order of values, text that converts to no
 * state, and paths that change with the separator. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NamedTexts.h"
#include "model/AdapterResponseCodes.h"
#include "model/BackupLifeCycle.h"
#include "model/BackupLiterals.h"
#include "model/GeneralHelperConstant.h"
#include "model/HttpHeaderCodes.h"
#include "model/HttpStatusCodes.h"
#include "model/OssoryClientConstants.h"
#include "model/StringLiterals.h"
#include "model/SyncConstants.h"

namespace quillon {
namespace {

// Both values are long long so that int and 64-bit constants fit the same table. The widening
// hides the constant's own type, so a check on its size has to be made separately.
struct NamedInt {
    const char* name;
    long long actual;
    long long expected;
};

// EXPECT_EQ is used rather than ASSERT_EQ, so a wrong row is reported by name and the rows after
// it are still checked. The using declaration below adds the overloads from testing beside this
// one, and the type of the rows decides which is called. Rows of std::string can't choose this
// one, since a string doesn't convert to long long.
void expectAll(const std::vector<NamedInt>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}
using testing::expectAll;

// The # operator turns the argument into text exactly as it is written, so the label shows the
// alias and not the class. QN_INT(H, HTTP_OK, 200) gives the name "H.HTTP_OK", the actual value
// H::HTTP_OK and the expected value 200. An alias must therefore be in scope where the macro is
// used, and a failure under "A" or "O" has to be read with the using lines of that test.
#define QN_INT(cls, n, v)      \
    NamedInt {                 \
#cls "." #n, cls::n, v \
    }
TEST(HttpStatusCodesTest, EveryStatusHasTheServersNumber) {
    using H = HttpStatusCodes;
    // Some names don't carry the meaning standard HTTP gives their number. 502 is Bad Gateway in
    // the standard but overload here, and 600 to 602 lie above the standard's last class, 5xx. A
    // general table of HTTP statuses can't replace these constants. The rows aren't sorted either,
    // so look for a second use of a number before changing one: 425 stands in two rows that are
    // far apart.
    expectAll({
        QN_INT(H, HTTP_OK, 200),
        QN_INT(H, HTTP_CREATED, 201),
        QN_INT(H, HTTP_ACCEPTED, 202),
        QN_INT(H, HTTP_NO_RESPONSE, 204),
        QN_INT(H, HTTP_PARTIAL_CONTENT, 206),
        QN_INT(H, HTTP_REDIRECTION_MOVED, 301),
        QN_INT(H, HTTP_BAD_REQUEST, 400),
        QN_INT(H, HTTP_UNAUTHORIZED, 401),
        QN_INT(H, HTTP_FORBIDDEN, 403),
        QN_INT(H, HTTP_NOT_FOUND, 404),
        QN_INT(H, HTTP_REQUEST_TIMEOUT, 408),
        QN_INT(H, HTTP_CONFLICT, 409),
        QN_INT(H, HTTP_PRECONDITION_FAILED, 412),
        QN_INT(H, HTTP_UNSUPPORTED_MEDIA_TYPE, 415),
        QN_INT(H, HTTP_USERDEVICE_BLOCKED, 420),
        QN_INT(H, HTTP_DEVICE_SESSION_EXPIRED, 421),
        QN_INT(H, HTTP_USER_NOCLOUDS_ATTACHED, 422),
        QN_INT(H, HTTP_MULTIPLE_USER_LOGIN, 424),
        QN_INT(H, HTTP_IN_PROGRESS, 425),
        QN_INT(H, HTTP_CONFLICTING_DEVICE, 426),
        QN_INT(H, HTTP_ATTACHED_STORAGE_NOTFOUND, 427),
        QN_INT(H, HTTP_AUTO_SYNC_BACKUP_DISABLED, 425),
        QN_INT(H, HTTP_INTERNAL_ERROR, 500),
        QN_INT(H, HTTP_NOT_IMPLEMENTED, 501),
        QN_INT(H, HTTP_SERVER_OVERLOAD, 502),
        QN_INT(H, HTTP_FILE_NOT_FOUND, 507),
        QN_INT(H, HTTP_SERVER_DISKFULL, 507),
        QN_INT(H, HTTP_FILE_FOUND, 302),
        QN_INT(H, HTTP_ODB_TOKEN_EXPIRED, 204),
        QN_INT(H, HTTP_SERVER_DOWN, 503),
        QN_INT(H, HTTP_BACKUP_RUNNING, 600),
        QN_INT(H, HTTP_RESTORE_RUNNNG, 601),
        QN_INT(H, HTTP_INVALID_PATH, 602),
        QN_INT(H, HTTP_STORAGE_EXCEED_FOR_USER, 449),
    });
}

// The server gives two meanings to 425, 507 and 204; a status of 425 is both
// "in progress" and "sync and backup disabled", so callers must tell them
// apart by the request they made, not by the number.
TEST(HttpStatusCodesTest, SharedNumbersMatchBothNames) {
    // The pairs have equal values, so a switch can't have a case for both names: duplicate case
    // labels don't compile. In a chain of ifs the first name tested takes the answer and the
    // second is never reached.
    constexpr int answered425 = 425;
    EXPECT_EQ(answered425, HttpStatusCodes::HTTP_IN_PROGRESS);
    EXPECT_EQ(answered425, HttpStatusCodes::HTTP_AUTO_SYNC_BACKUP_DISABLED);
    constexpr int answered507 = 507;
    EXPECT_EQ(answered507, HttpStatusCodes::HTTP_FILE_NOT_FOUND);
    EXPECT_EQ(answered507, HttpStatusCodes::HTTP_SERVER_DISKFULL);
    constexpr int answered204 = 204;
    EXPECT_EQ(answered204, HttpStatusCodes::HTTP_NO_RESPONSE);
    EXPECT_EQ(answered204, HttpStatusCodes::HTTP_ODB_TOKEN_EXPIRED);
}

TEST(HttpHeaderCodesTest, EveryHeaderHasItsWireName) {
    using H = HttpHeaderCodes;
    // Two spellings live side by side and aren't interchangeable: HEADER_KEY_FILENAME is
    // "file-name" while HEADER_KEY_FILE_NAME is "fileName", and HEADER_KEY_FILEPATH is "file-path"
    // while HEADER_KEY_FILE_PATH is "filePath". HTTP ignores case in header names but not a
    // hyphen, so picking the wrong constant sends a different header. HEADER_USERNAME and
    // HEADER_KEY_USER_NAME do share one text, "userName", so a request has room for just one of
    // them. HEADER_VALUE_APPLICATION_XML is a header's value, not a name.
    expectAll({
        QN_TEXT(H, HEADER_MINI_CLOUD_ID, "multi-cloud-id"),
        QN_TEXT(H, HEADER_USERNAME, "userName"),
        QN_TEXT(H, HEADER_PASSWORD, "password"),
        QN_TEXT(H, HEADER_KEY_RELATIVEPATH, "relative-path"),
        QN_TEXT(H, HEADER_KEY_FILENAME, "file-name"),
        QN_TEXT(H, HEADER_KEY_EXTENSION, "extension"),
        QN_TEXT(H, HEADER_KEY_MEIDATYPE, "media-type"),
        QN_TEXT(H, HEADER_KEY_FILEPATH, "file-path"),
        QN_TEXT(H, HEADER_KEY_FILEMD5, "fileMD5"),
        QN_TEXT(H, HEADER_KEY_FILESIZE, "file-size"),
        QN_TEXT(H, HEADER_KEY_FILEMODIFIEDTIMESTAMP, "modified"),
        QN_TEXT(H, HEADER_KEY_FILEMETADATA, "meta-data"),
        QN_TEXT(H, HEADER_KEY_IS_BASE_FOLDER, "is-base-folder"),
        QN_TEXT(H, HEADER_KEY_FILEISFOLDER, "is-folder"),
        QN_TEXT(H, HEADER_KEY_FILEISEXIST, "is-exists"),
        QN_TEXT(H, HEADER_KEY_TOKEN, "token"),
        QN_TEXT(H, HEADER_KEY_FIRST_TIME_REGISTRATION, "firstRegistration"),
        QN_TEXT(H, HEADER_KEY_SYNCENABLED, "sync-enabled"),
        QN_TEXT(H, HEADER_KEY_BACKUPENABLED, "backup-enabled"),
        QN_TEXT(H, HEADER_KEY_PAGESTART, "start"),
        QN_TEXT(H, HEADER_KEY_PAGEROWSREQUIRED, "rows"),
        QN_TEXT(H, HEADER_KEY_CURRENT_MINOR_VERSION, "version-type"),
        QN_TEXT(H, HEADER_KEY_CURRENT_VERSION, "current-version"),
        QN_TEXT(H, HEADER_KEY_FIRST_TIME_BACKUP, "complete-backup"),
        QN_TEXT(H, HEADER_UPLOAD_CONFLICT, "upload-conflict"),
        QN_TEXT(H, HEADER_KEY_GATEWAY_NAME, "gatewayName"),
        QN_TEXT(H, HEADER_KEY_DEVICE_UUID, "deviceUUID"),
        QN_TEXT(H, HEADER_KEY_BACKUP_ID, "backupId"),
        QN_TEXT(H, HEADER_KEY_CLOUD_NAME, "cloudName"),
        QN_TEXT(H, HEADER_KEY_USER_NAME, "userName"),
        QN_TEXT(H, HEADER_KEY_FILE_PATH, "filePath"),
        QN_TEXT(H, HEADER_KEY_FILE_NAME, "fileName"),
        QN_TEXT(H, HEADER_KEY_BATCHID, "batchId"),
        QN_TEXT(H, HEADER_KEY_DEVICE_NAME, "deviceName"),
        QN_TEXT(H, HEADER_KEY_CONTENT_TYPE, "content-type"),
        QN_TEXT(H, HEADER_VALUE_APPLICATION_XML, "application/xml"),
        QN_TEXT(H, HEADER_KEY_FILE_CHUNK_NAMES, "fileChunkNames"),
        QN_TEXT(H, HEADER_KEY_OS_TYPE, "osType"),
        QN_TEXT(H, HEADER_KEY_MAX_VERSIONS, "maxVersions"),
        QN_TEXT(H, HEADER_KEY_PRE_GATEWAY_NAME, "prevGatewayName"),
        QN_TEXT(H, HEADER_KEY_BATCHID_FOR_BACKUP, "batchIdForBackup"),
    });
}

TEST(ResultCodesTest, EveryCodeHasItsNumber) {
    using A = AdapterResponseCodes;
    using O = OssoryClientConstants;
    using B = BackupLiterals;
    // The same name can also have different numbers in two classes: NULL_RESPONSE is 1002 in
    // AdapterResponseCodes and 80 in OssoryClientConstants. A result must be compared with the
    // constants of the class it was made from. In the upload and download families 1 and 2 are
    // failures and success comes later, so a test for zero or for "not 1" doesn't find success.
    expectAll({
        QN_INT(A, DEVICE_ERROR, 0),
        QN_INT(A, DEVICE_CONFLICT, 1),
        QN_INT(A, DEVICE_UNIQUE, 2),
        QN_INT(A, DEVICE_UNAUTHORIZED_CONNECTION, 3),
        QN_INT(A, FILE_UPLOAD_RESPONSE_NULL, 1),
        QN_INT(A, FILE_UPLOAD_RESPONSE_FAILED, 2),
        QN_INT(A, FILE_UPLOAD_SUCCESS, 3),
        QN_INT(A, FILE_UPLOAD_CONFLICT, 4),
        QN_INT(A, FILE_DOWNLOAD_RESPONSE_NULL, 1),
        QN_INT(A, FILE_DOWNLOAD_RESPONSE_FAILED, 2),
        QN_INT(A, FILE_DOWNLOAD_INTERNAL_ERROR, 3),
        QN_INT(A, FILE_DOWNLOAD_SUCESS, 4),
        QN_INT(A, FILE_DOWNLOAD_FILE_NOT_FOUND, 5),
        QN_INT(A, NULL_RESPONSE, 1002),
        QN_INT(A, FILE_TOO_LARGE_FOR_CLOUD_DISK_FULL, 1007),
        QN_INT(A, AUTH_TOKEN_ERROR, 1008),
        QN_INT(A, DEVICE_BLOCKED, 1009),
        QN_INT(A, OPERATION_UNAUTHORIZED_FOR_FILE, 1010),
        QN_INT(A, USER_STORAGE_EXCEEDED, 1011),
        QN_INT(A, SERVER_DOWN, 1012),
        QN_INT(O, USERNAME_PASSWORD_AUTHENTHICATION_FAILED, 8),
        QN_INT(O, CONFLICT_RESPONSE, 10),
        QN_INT(O, INTERNAL_ERROR, 20),
        QN_INT(O, CREATED_RESPONSE, 30),
        QN_INT(O, NULL_RESPONSE, 80),
        QN_INT(O, USER_NO_CLOUDS_ATTACHED, 120),
        QN_INT(O, USER_DEVICE_ALREADY_REGISTERED, 409),
        QN_INT(B, NETWORK_ERROR_WHILE_BKUP_CODE, 909),
        QN_INT(B, USER_EXIT_WHILE_BKUP_CODE, 911),
        QN_INT(B, MACHINE_UTIL_EXCEED_BKUP_CODE, 912),
        QN_INT(B, NETWORK_ERROR_BKUP_DEFERRED_CODE, 913),
        QN_INT(B, USER_LIMIT_EXCEED_BKUP_CODE, 1981),
        QN_INT(B, USER_FORCED_STOP_BKUP_CODE, 1992),
        QN_INT(B, SERVER_OVERLOAD_ERROR_CODE, 1996),
        QN_INT(B, SERVER_ERROR_BKUP_FAIL_CODE, 2304),
    });
}

// Numbers repeat between families: each family is read on its own.
TEST(ResultCodesTest, FamiliesReadTheSameNumberDifferently) {
    // For an upload 3 means success, for a download it means an internal error, and a successful
    // download is 4. Code that handles both kinds of transfer has to know which one gave the
    // number before it compares.
    constexpr int result = 3;
    EXPECT_EQ(result, AdapterResponseCodes::FILE_UPLOAD_SUCCESS);
    EXPECT_EQ(result, AdapterResponseCodes::FILE_DOWNLOAD_INTERNAL_ERROR);
    EXPECT_NE(result, AdapterResponseCodes::FILE_DOWNLOAD_SUCESS);
    // Not in the order of the names: storage exceeded is 1011, server down 1012.
    EXPECT_EQ(1012, AdapterResponseCodes::SERVER_DOWN);
    EXPECT_EQ(1011, AdapterResponseCodes::USER_STORAGE_EXCEEDED);
}

TEST(StringLiteralsTest, NamesAndDefaultsAreExact) {
    using S = StringLiterals;
    // The texts are compared character by character, so unusual spellings are part of the value:
    // "SycnDB" stays as it is, and "device-name" has a hyphen where its neighbours have
    // underscores. The quote and bracket pieces are easy to mix up, since they differ by one
    // character or a blank. Joined around two values, "('" then a then "', '" then b then "')"
    // gives ('a', 'b'). Expected values with a double quote are written as lists of characters,
    // one char for each element, which avoids escapes.
    expectAll({
        QN_TEXT(S, CONSTANTS_DATABASE_FOLDERSYNC, "FolderSync"),
        QN_TEXT(S, CONSTANTS_DATABASE_SYNCEDFILES, "SyncedFiles"),
        QN_TEXT(S, CONSTANTS_DATABASE_IMAGETABLEHISTORY, "ImageTableHistory"),
        QN_TEXT(S, CONSTANTS_DATABASE_ACTIVITYTABLE, "ActivityTable"),
        QN_TEXT(S, CONSTANTS_DATABASE_DODTABLE, "DodTable"),
        QN_TEXT(S, CONSTANTS_DATABASE_DOWNLOADTABLE, "DownloadTable"),
        QN_TEXT(S, CONSTANTS_DATABASE_UPLOADTABLE, "UploadTable"),
        QN_TEXT(S, CONSTANTS_DATABASE_CONSOLIDATED_BACKUPDB, "BackupDB"),
        QN_TEXT(S, CONSTANTS_DATABASE_CONSOLIDATED_MEDIADB, "MediaDB"),
        QN_TEXT(S, CONSTANTS_DATABASE_CONSOLIDATED_CRAWL_BACKUPDB, "BackupCrawlDB"),
        QN_TEXT(S, CONSTANTS_DATABASE_CONSOLIDATED_SYNCDB, "SycnDB"),
        QN_TEXT(S, CONSTANTS_SETTINGS_SHAREDPREFERENCES, "usersettings"),
        QN_TEXT(S, CONSTANTS_SETTINGS_IPPREFERENCES, "ipsettings"),
        QN_TEXT(S, CONSTANTS_FOLDER_SETTINGS, "settings"),
        QN_TEXT(S, CONSTANTS_FOLDER_DATABASE, "databases"),
        QN_TEXT(S, CONSTANTS_FOLDER_LOGS, "logs"),
        QN_TEXT(S, CONSTANT_FOLDER_SCRIPTS, "Scripts"),
        QN_TEXT(S, CONSTANTS_PRODUCT_NAME, "Quillon"),
        QN_TEXT(S, RESOURCE, "resource"),
        QN_TEXT(S, MAC_ROOT, "Macintosh"),
        QN_TEXT(S, CONSTANTS_SETTINGS_ENBLEQUILLON_NAME, "enable_quillon"),
        QN_TEXT(S, CONSTANTS_SETTINGS_SYNCSYSTEMFOLDERS_NAME, "enable_system_folder_sync"),
        QN_TEXT(S, CONSTANTS_SETTINGS_SELECTIVESYNC_NAME, "enable_selective_sync"),
        QN_TEXT(S, CONSTANTS_SETTINGS_ENABLEDOD_NAME, "enable_dod"),
        QN_TEXT(S, CONSTANTS_SETTINGS_OSSORYUPDATETIMER_NAME, "timer_count"),
        QN_TEXT(S, CONSTANTS_SETTINGS_USERNAME_NAME, "user_name"),
        QN_TEXT(S, CONSTANTS_SETTINGS_CLOUDNAME_NAME, "cloud_name"),
        QN_TEXT(S, CONSTANTS_SETTINGS_DEVICE_NAME, "device-name"),
        QN_TEXT(S, CONSTANTS_SETTINGS_REGID_NAME, "reg_id"),
        QN_TEXT(S, CONSTANTS_SETTINGS_LOCALIP_NAME, "local_ip"),
        QN_TEXT(S, CONSTANTS_SETTINGS_GAE_LOCALIP_NAME, "gae_local_ip"),
        QN_TEXT(S, CONSTANTS_SETTINGS_PUBLICIP_NAME, "public_ip"),
        QN_TEXT(S, CONSTANTS_SETTINGS_HTTP_PORT_NAME, "http_port"),
        QN_TEXT(S, CONSTANTS_SETTINGS_HTTPS_PORT_NAME, "https_port"),
        QN_TEXT(S, CONSTANTS_SETTINGS_CURRENT_WORKINGIP_NAME, "working_cloud_ip"),
        QN_TEXT(S, CONSTANTS_SETTINGS_BACK_UP_INTERVAL, "backup_interval"),
        QN_TEXT(S, CONSTANTS_SETTINGS_AUTOMATIC_BACKUP_ON, "auto_back"),
        QN_TEXT(S, CONSTANTS_SETTINGS_MEDIAHUB_USER, "media_user_name"),
        QN_TEXT(S, CONSTANTS_SETTINGS_MEDIAHUB_PASSWROD, "media_password"),
        QN_TEXT(S, CONSTANTS_SETTINGS_UI_VERSION, "uiVersion"),
        QN_TEXT(S, CONSTANTS_MUSIC_MEDIA, "music"),
        QN_TEXT(S, CONSTANTS_PICTURES_MEDIA, "picture"),
        QN_TEXT(S, CONSTANTS_VIDEOS_MEDIA, "video"),
        QN_TEXT(S, MEDIAHUB_DRIVE, "mediaHubDrive"),
        QN_TEXT(S, MEDIAHUB, "mediaHub"),
        QN_TEXT(S, CONSTANTS_FILTER_TYPE_INCLUSION, "inclusion"),
        QN_TEXT(S, CONSTANTS_FILTER_TYPE_EXCLUSION, "exclusion"),
        QN_TEXT(S, CONSTANT_PG_SORT_ALGORITHM_NEAREST, "NEAREST"),
        QN_TEXT(S, CONSTANT_PG_SORT_ALGORITHM_PRIORITY_BASED, "PRIORITY"),
        QN_TEXT(S, CONSTANTS_COMMA, ","),
        QN_TEXT(S, CONSTANTS_COMMA_WITHOPENQUOTES, ", '"),
        QN_TEXT(S, CONSTANTS_COMMA_WITHCLOSE_AND_OPENQUOTES, "', '"),
        QN_TEXT(S, CONSTANTS_COMMA_WITHOPENDOUBLEQUOTES, std::string{',', ' ', '"'}),
        QN_TEXT(S, CONSTANTS_COMMA_WITHCLOSE_AND_OPENDOUBLEQUOTES, std::string{'"', ',', ' ', '"'}),
        QN_TEXT(S, CONSTANTS_SEMICOLON, ";"),
        QN_TEXT(S, CONSTANTS_OPEN_BRACES, "("),
        QN_TEXT(S, CONSTANTS_OPEN_BRACES_WITHOPENQUOTES, "('"),
        QN_TEXT(S, CONSTANTS_CLOSE_BRACES_WITHCLOSEQUOTES, "')"),
        QN_TEXT(S, CONSTANTS_CLOSE_BRACES, ")"),
        QN_TEXT(S, CONSTANTS_OPENORCLOSEQUOTES, "'"),
        QN_TEXT(S, CONSTANTS_OPENORCLOSE_DOUBLEQUOTES, std::string{'"'}),
        QN_TEXT(S, CONSTANTS_OPEN_BRACES_WITHOPENDOUBLEQUOTES, std::string{'(', '"'}),
        QN_TEXT(S, CONSTANTS_CLOSE_BRACES_WITHCLOSEDOUBLEQUOTES, std::string{'"', ')'}),
    });
    // For most settings the constant ending in _NAME holds the key and the one without it holds
    // the number: CONSTANTS_SETTINGS_ENABLEDOD_NAME is "enable_dod" and
    // CONSTANTS_SETTINGS_ENABLEDOD is 0. The backup interval and automatic backup go the other way
    // round. There the plain constant is the key, such as "backup_interval", and the one with
    // VALUE in its name is the number, here 60.
    expectAll({
        QN_INT(S, CONSTANTS_SETTINGS_ENBLEQUILLON, 1),
        QN_INT(S, CONSTANTS_SETTINGS_SYNCSYSTEMFOLDERS, 0),
        QN_INT(S, CONSTANTS_SETTINGS_SELECTIVESYNC, 0),
        QN_INT(S, CONSTANTS_SETTINGS_ENABLEDOD, 0),
        QN_INT(S, CONSTANTS_SETTINGS_VALUE_BACK_UP_INTERVAL, 60),
        QN_INT(S, CONSTANTS_SETTINGS_VALUE_AUTOMATIC_BACKUP_ON, 0),
        QN_INT(S, CONSTANTS_SETTINGS_OSSORYUPDATETIMER, 5),
        QN_INT(S, MIN_CRAWL_SCHEDULE_INTERVAL, 10000),
    });
    // The interval and the schedule limit are 64-bit values.
    static_assert(sizeof(S::CONSTANTS_SETTINGS_VALUE_BACK_UP_INTERVAL) == 8);
    // These are checked by the compiler because the table above can't see the width: an int of
    // 10000 widened to long long would pass there just the same.
    static_assert(sizeof(S::MIN_CRAWL_SCHEDULE_INTERVAL) == 8);
}

TEST(BackupLifeCycleTest, NamesConvertBothWays) {
    // One table drives both directions, so each state has to turn into its text and that text back
    // into the same state. A new state needs a row here, as nothing else in the test would notice
    // that it is missing.
    const std::vector<std::pair<BackupLifeCycle, std::string>> cases = {
        {BackupLifeCycle::STARTED, "STARTED"},
        {BackupLifeCycle::FAILED, "FAILED"},
        {BackupLifeCycle::COMPLETED, "COMPLETED"},
    };
    for (const auto& [state, text] : cases) {
        // Wrapping the result in std::string makes this a comparison of characters, whatever kind
        // of text the function returns.
        EXPECT_EQ(std::string(name(state)), text);
        EXPECT_EQ(std::string(toString(state)), text);
        // The conversion returns an optional, which equals the state only if it holds a value and
        // that value matches. A text that isn't recognised therefore fails here without the empty
        // optional being read.
        EXPECT_EQ(backupLifeCycleFromName(text), state) << text;
    }
}

TEST(BackupLifeCycleTest, OtherStoredTextsAreNoState) {
    // Matching is exact: case isn't folded and blanks aren't trimmed, so "started" and "FAILED "
    // give no state although they are close to real names. Empty text and the word "null" give
    // none either, so a caller has to handle the empty result for stored text.
    for (const char* text : {"ABORTED", "started", "Started", "FAILED ", " COMPLETED", "", "null"}) {
        // The quotes in the message make a leading or trailing blank, or an empty text, visible
        // when a row fails.
        EXPECT_EQ(backupLifeCycleFromName(text), std::nullopt) << '"' << text << '"';
    }
}

// Only the relative order is fixed, not the numbers themselves. FAILED lies between STARTED and
// COMPLETED, so "greater than STARTED" means ended in either way, not ended well. Inserting a
// value between two states passes, swapping two of them doesn't.
TEST(BackupLifeCycleTest, ValuesKeepTheirOrder) {
    EXPECT_LT(static_cast<int>(BackupLifeCycle::STARTED), static_cast<int>(BackupLifeCycle::FAILED));
    EXPECT_LT(static_cast<int>(BackupLifeCycle::FAILED), static_cast<int>(BackupLifeCycle::COMPLETED));
}

TEST(GeneralHelperConstantTest, ExtensionListsAreExactAndInOrder) {
    using G = GeneralHelperConstant;
    // The three lists have different lengths, so they are copied into vectors of one type that can
    // be compared with a written-out list. The views own no characters and just point at the text
    // of the lists.
    const std::vector<std::string_view> music(G::supportedExtensionsForMusic.begin(),
                                              G::supportedExtensionsForMusic.end());
    const std::vector<std::string_view> videos(G::supportedExtensionsForVideos.begin(),
                                               G::supportedExtensionsForVideos.end());
    const std::vector<std::string_view> pictures(G::supportedExtensionsForPictures.begin(),
                                                 G::supportedExtensionsForPictures.end());
    // The sizes are checked first because a wrong count, say 10 instead of 9, is easier to read
    // than two long lists printed side by side.
    EXPECT_EQ(music.size(), 9u);
    EXPECT_EQ(videos.size(), 13u);
    EXPECT_EQ(pictures.size(), 22u);
    // Vectors are equal only if the elements match place by place, so moving an entry fails as
    // surely as removing one. An extension added to a list needs both its size above and its text
    // here changed.
    EXPECT_EQ(music, (std::vector<std::string_view>{"mp3", "acc", "mp1", "mp2", "wma", "pcm", "wav", "raw", "mpc"}));
    EXPECT_EQ(videos, (std::vector<std::string_view>{"flv", "avi", "3gp", "gif", "dat", "mkv", "wmv", "mpg", "mpeg",
                                                     "mp4", "mov", "ogg", "fla"}));
    // Both "jpeg" and "jpg" are entries, since a lookup compares whole texts and neither spelling
    // finds the other. "tiff" stands alone, so "tif" is not in the list.
    EXPECT_EQ(pictures, (std::vector<std::string_view>{"jpeg", "yuv", "gif",  "bmp", "pix", "dpx", "exr", "jpg",
                                                       "pam",  "pbm", "pcx",  "pgm", "pic", "png", "ppm", "ptx",
                                                       "sgi",  "ras", "tiff", "tga", "xbm", "xwd"}));
}

TEST(GeneralHelperConstantTest, ExtensionListQuirksAreKept) {
    using G = GeneralHelperConstant;
    // A generic lambda, so that one search works on lists whose types may differ in length. It
    // compares whole entries: "mp" doesn't match "mp3".
    auto contains = [](const auto& list, std::string_view ext) {
        return std::find(list.begin(), list.end(), ext) != list.end();
    };
    // With "gif" in both lists, the extension alone doesn't settle whether a file is a picture or
    // a video. Code that asks the lists in turn gets the answer of whichever it asks first.
    EXPECT_TRUE(contains(G::supportedExtensionsForVideos, "gif"));
    EXPECT_TRUE(contains(G::supportedExtensionsForPictures, "gif"));
    // The music list holds "acc" and not "aac", so a name ending in .aac isn't found in it.
    // Changing the entry would change which files count as music, and this test makes that a
    // deliberate step.
    EXPECT_TRUE(contains(G::supportedExtensionsForMusic, "acc"));
    EXPECT_FALSE(contains(G::supportedExtensionsForMusic, "aac"));
    // Lower case, no dots.
    auto plain = [](std::string_view ext) {
        // Only dots and the letters A to Z are refused. Since entries have this form, an extension
        // must be lowered and stripped of its dot before the lookup: ".MP3" equals no entry, "mp3"
        // does.
        return std::none_of(ext.begin(), ext.end(), [](char ch) { return ch == '.' || (ch >= 'A' && ch <= 'Z'); });
    };
    EXPECT_TRUE(std::all_of(G::supportedExtensionsForMusic.begin(), G::supportedExtensionsForMusic.end(), plain));
    EXPECT_TRUE(std::all_of(G::supportedExtensionsForVideos.begin(), G::supportedExtensionsForVideos.end(), plain));
    EXPECT_TRUE(std::all_of(G::supportedExtensionsForPictures.begin(), G::supportedExtensionsForPictures.end(), plain));
}

TEST(GeneralHelperConstantTest, NamesAndPrefixesAreExact) {
    using G = GeneralHelperConstant;
    // Picture is 0, so a variable that is merely zeroed reads as a picture and not as unknown,
    // which is 3.
    expectAll({
        QN_INT(G, MEDIA_TYPE_PICTURE, 0),
        QN_INT(G, MEDIA_TYPE_VIDEO, 1),
        QN_INT(G, MEDIA_TYPE_MUSIC, 2),
        QN_INT(G, MEDIA_TYPE_UNKNOWN, 3),
    });
    // The FOLDER_ and SYNC_ names agree for music only: pictures are "Pictures" against "Picture",
    // and videos are "videos" against "Video". The lower-case "videos" matters on Linux, where
    // file names are normally case-sensitive and "Videos" would be another folder. The Windows
    // separator is built by count and character, which gives one backslash.
    expectAll({
        QN_TEXT(G, EXCEPTION, "Exception"),
        QN_TEXT(G, IOEXCEPTION, "IOException"),
        QN_TEXT(G, ILLEGALTHREADSTATEEXCEPTION, "IllegalThreadStateException"),
        QN_TEXT(G, INTERRUPTEDEXCEPTION, "InterruptedException"),
        QN_TEXT(G, FOLDER_MUSIC, "Music"),
        QN_TEXT(G, FOLDER_VIDEOS, "videos"),
        QN_TEXT(G, FOLDER_PICTURES, "Pictures"),
        QN_TEXT(G, FOLDER_CORVANA, "Corvana"),
        QN_TEXT(G, SYNC_MUSIC, "Music"),
        QN_TEXT(G, SYNC_PICTURES, "Picture"),
        QN_TEXT(G, SYNC_VIDEOS, "Video"),
        QN_TEXT(G, PATH_SEPARATOR_ANDROID, "/"),
        QN_TEXT(G, PATH_SEPARATOR_WINDOWS, std::string(1, '\\')),
        QN_TEXT(G, CLOUD_NAME_FILE, "cloudName"),
        QN_TEXT(G, CORVANA_TEMP_FILENAME, ".cvsdn"),
        QN_TEXT(G, CORVANA_CHUNK_FOLDERNAME, "cvchnkz"),
        QN_TEXT(G, CORVANA_OLD_CHUNK_FOLDERNAME, "CHUNK"),
        QN_TEXT(G, APP_DATA, "AppData"),
        QN_TEXT(G, ROAMING, "Roaming"),
        QN_TEXT(G, SILENT, "silent"),
    });
}

TEST(SyncConstantsTest, FixedNamesAreExact) {
    using S = SyncConstants;
    // The names are close enough to be confused: creq and cres are the crawl request and response,
    // breq and bres those of the backup. The two temporary folders differ in their first letter's
    // case, "TempUploadFolder" and "tempDownloadFolder", so one can't be derived from the other by
    // swapping a word. The folder "resource" exists under two constants, and both must change
    // together.
    expectAll({
        QN_TEXT(S, LOGGING_CONFIGURATION_FILE, "logging.properties"),
        QN_TEXT(S, CORVANA_ERROR_LOG, "Quillon.error"),
        QN_TEXT(S, CORVANA_DEBUG_LOG, "Quillon.debug"),
        QN_TEXT(S, CORVANA_INFO_LOG, "Quillon.info"),
        QN_TEXT(S, CORVANA_WARN_LOG, "Quillon.warn"),
        QN_TEXT(S, KEY_CORVANA_SYNC_FOLDER, "corvana-folder"),
        QN_TEXT(S, IMG, "img"),
        QN_TEXT(S, CONSTANTS_RESOURCE_FOLDER, "resource"),
        QN_TEXT(S, RESOURCE, "resource"),
        QN_TEXT(S, CRAWL_REQUEST_GZIP_FILENAME, "creq.cvz"),
        QN_TEXT(S, CRAWL_RESPONSE_GZIP_FILENAME, "cres.cvz"),
        QN_TEXT(S, BACKUP_REQUEST_GZIP_FILENAME, "breq.cvz"),
        QN_TEXT(S, BACKUP_RESPONSE_GZIP_FILENAME, "bres.cvz"),
        QN_TEXT(S, CRAWL_GZIP_FOLDERNAME, "requestdata"),
        QN_TEXT(S, TEMPRORY_UPLOAD_FOLDER_NAME, "TempUploadFolder"),
        QN_TEXT(S, TEMPRORY_DOWNLOAD_FOLDER_NAME, "tempDownloadFolder"),
        QN_TEXT(S, TOKEN_FILE_NAME, "token.cvs"),
        QN_TEXT(S, FILE_VERSION_DETAIL, "cvs.ini"),
        QN_TEXT(S, VERSION_KEY, "version"),
        QN_TEXT(S, UPDATE_DOWNLOAD_FOLDER, "updates"),
        QN_TEXT(S, UPDATE_FILE_NAME, "qnupdate.exe"),
    });
    // The first three are outcomes in which 0 is not success: it means too few details, and 2 is
    // success. The throttle limit is also 2 but has nothing to do with them.
    expectAll({
        QN_INT(S, DETAILS_INSUFFICIENT, 0),
        QN_INT(S, LOG_REQUEST_FAILED, 1),
        QN_INT(S, LOG_REQUEST_SUCCESSFUL, 2),
        QN_INT(S, DEFAULT_NETWORK_THROTTLE_LIMIT, 2),
    });
}

// Resource paths are joined with whatever separator the platform uses: the
// same agent code builds "resource\img\Tray.png" when playing Windows and
// "resource/img/Tray.png" on Linux.
class SyncConstantsPathTest : public ::testing::TestWithParam<std::string> {
  protected:
    // Fills the five branding fields that the path functions below are checked against. Each has a
    // different text, so a path built from the wrong one of them shows up as a wrong file name.
    static WhiteLabel brandedPictures() {
        WhiteLabel wl;
        wl.SYS_TRAY_ICON = "Tray.png";
        wl.SYS_TRAY_CURRENT_SYNCING_ICON = "SyncLoading.gif";
        wl.TASK_BAR_ICON = "Corvana_3_New.png";
        wl.NO_INTERNET_ICON = "NoInternetConnection.png";
        wl.SHORTCUT_FOLDER_IMAGE = "folder_icon.ico";
        return wl;
    }
};

// Runs once for each separator in the instantiation below, and GetParam returns the one for this
// run.
TEST_P(SyncConstantsPathTest, PathsJoinTheirPartsWithTheSeparator) {
    const std::string sep = GetParam();
    const WhiteLabel wl = brandedPictures();
    // Most expected paths start with this prefix; with "/" it is "resource/img/". About.txt and
    // keystore.jks lie directly in resource, so their rows leave the prefix out.
    const std::string img = "resource" + sep + "img" + sep;
    // The arguments show where a name comes from. Functions that take only the separator have a
    // fixed file name, those that also take the white label use a branded one. FOLDER_ICON_NAME
    // takes no separator because it returns a bare file name without a folder. SYNCING_IMAGE and
    // CORVANA_IMAGE both use the tray icon, so rebranding that one field changes both.
    expectAll({
        {"ABOUT_CORVANA_FILE", SyncConstants::ABOUT_CORVANA_FILE(sep), "resource" + sep + "About.txt"},
        {"VALIDATE_IMAGE", SyncConstants::VALIDATE_IMAGE(sep), img + "CorvanaValidate.png"},
        {"CONSTANTS_TICK_IMAGE_URL", SyncConstants::CONSTANTS_TICK_IMAGE_URL(sep), img + "gt.png"},
        {"CONSTANTS_KEYSTORE", SyncConstants::CONSTANTS_KEYSTORE(sep), "resource" + sep + "keystore.jks"},
        {"CORVANA_FOLDER_ICON", SyncConstants::CORVANA_FOLDER_ICON(sep), img + "folder.png"},
        {"SYNCING_IMAGE", SyncConstants::SYNCING_IMAGE(sep, wl), img + "Tray.png"},
        {"CORVANA_IMAGE", SyncConstants::CORVANA_IMAGE(sep, wl), img + "Tray.png"},
        {"CURRENTLY_SYNCING_IMAGE", SyncConstants::CURRENTLY_SYNCING_IMAGE(sep, wl), img + "SyncLoading.gif"},
        {"CORVANA_NAMED_IMAGE", SyncConstants::CORVANA_NAMED_IMAGE(sep, wl), img + "Corvana_3_New.png"},
        {"CORVANA_NOINTERNET_ICON", SyncConstants::CORVANA_NOINTERNET_ICON(sep, wl), img + "NoInternetConnection.png"},
        {"FOLDER_ICON_NAME", SyncConstants::FOLDER_ICON_NAME(wl), "folder_icon.ico"},
    });
}

// The lambda supplies the suffix of each test's name, because GoogleTest accepts only letters,
// digits and underscores there, not the separator itself. Whatever isn't "/" is called Backslash,
// so a third separator needs its own name: GoogleTest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(Separators, SyncConstantsPathTest, ::testing::Values(std::string("\\"), std::string("/")),
                         [](const auto& p) { return p.param == "/" ? "Slash" : "Backslash"; });

}  // namespace
}  // namespace quillon
