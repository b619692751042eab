// Device, restore, status, cloud, notification, support and container
// documents through CreateXmlObject and Xmlparser.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "XmlTestSupport.h"
#include "model/elements/ObjectUtils.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/XmlRecord.h"
#include "model/xml/Xmlparser.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

// An unknown child costs neither its entry nor the siblings around it: <foo> stands between the
// name and the blocked flag, and both are still read. The second entry gives two other children
// only, so an entry need not be complete either.
TEST(DeviceDocumentsTest, DeviceListKeepsAnEntryWithAnUnknownChild) {
    auto devices = Xmlparser::parseDeviceListResponse(
        "<devices><device-info><device-name>laptop</device-name><foo>bar</foo><is-blocked>true</is-blocked>"
        "</device-info><device-info><device-manufacture>Acme</device-manufacture><device-uuid>u2</device-uuid>"
        "</device-info></devices>");
    ASSERT_TRUE(devices);
    // Asserted, not merely expected, because the next lines index the list and a shorter one would
    // be read past its end.
    ASSERT_EQ(devices->deviceElementList.size(), 2u);
    EXPECT_EQ(devices->deviceElementList[0].deviceName, "laptop");
    EXPECT_TRUE(devices->deviceElementList[0].blocked);
    EXPECT_EQ(devices->deviceElementList[1].deviceManufacturer, "Acme");
    // The device record skips strangers even inside a strict read.
    auto registration = xml::read<DeviceRegistrationElement>(
        xml::XmlDocument::parse(
            "<dev-reg-info><device-info><foo/><device-id>7</device-id></device-info></dev-reg-info>"),
        xml::Mode::Strict);
    ASSERT_TRUE(registration.deviceElement);
    EXPECT_EQ(registration.deviceElement->deviceId, "7");
}

// Flags and sizes in these entries are kept as the text that arrived, with no conversion. The size
// 3000000000, too large for a signed 32-bit integer, comes back digit for digit. An empty entry
// still counts as one, and its members are unset, which callers must keep apart from the text
// "false".
TEST(DeviceDocumentsTest, StoredEntriesKeepEveryValueAsText) {
    auto entries = Xmlparser::parseFolderDeviceListResponse(
        "<backup-files><backup-file><file-name>a.txt</file-name><file-path>/d</file-path><folder>true</folder>"
        "<size>3000000000</size><exists>TRUE</exists><x/></backup-file><backup-file/></backup-files>");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->deviceFolderElementList.size(), 2u);
    EXPECT_EQ(entries->deviceFolderElementList[0].folder, "true");
    EXPECT_EQ(entries->deviceFolderElementList[0].size, "3000000000");
    EXPECT_EQ(entries->deviceFolderElementList[1].folder, std::nullopt);
    // A second entry point reads the same root element, and here too an empty backup-file makes
    // one entry.
    EXPECT_EQ(Xmlparser::parseFolderFileListElementResponse("<backup-files><backup-file/></backup-files>")
                  ->deviceFolderElementList.size(),
              1u);
}

// Goes through three answers in turn: one without a log, one with a log, and one whose time is not
// a number. The first two give a record, the third gives none and leaves a log line.
TEST(DeviceDocumentsTest, BackupStatusReadsItsLogOnlyWhenPresent) {
    auto bare = Xmlparser::parseBackupStatusElementResponse(
        "<backup-status-element><last-crawl-time>1700000000000</last-crawl-time><status>COMPLETED</status>"
        "<full-backup>true</full-backup><batchId>from-body</batchId></backup-status-element>");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->backupLogElement);
    EXPECT_EQ(bare->batchId, std::nullopt);  // filled from a header by the request, never from XML
    // The document holds no response code, so the member stays at 0.
    EXPECT_EQ(bare->responseCode, 0);
    EXPECT_TRUE(bare->isFullBackup);
    // The element is called last-crawl-time, but its value lands in the member for the last
    // successful crawl. It counts milliseconds and needs more than 32 bits.
    EXPECT_EQ(bare->lastSuccessfulCrawlTimeStamp, 1700000000000);

    // In the document the failed files sit inside a wrapper element, failed-files-list, while the
    // record holds them directly as one list. Document order is kept, so index 1 is file "b".
    auto withLog = Xmlparser::parseBackupStatusElementResponse(
        "<backup-status-element><backup-log-element><id>run-1</id><restart-id>4</restart-id>"
        "<failed-files-list><file><file-name>a</file-name></file><file><file-name>b</file-name></file>"
        "</failed-files-list></backup-log-element></backup-status-element>");
    ASSERT_TRUE(withLog && withLog->backupLogElement);
    EXPECT_EQ(withLog->backupLogElement->restartId, 4);
    ASSERT_EQ(withLog->backupLogElement->failedFiles.size(), 2u);
    EXPECT_EQ(withLog->backupLogElement->failedFiles[1].fileName, "b");

    // The capture starts only now, so nothing logged by the two successful reads can satisfy the
    // check below.
    logging::Capture capture;
    // A time that is no number refuses the whole document; it is not read as 0.
    EXPECT_FALSE(Xmlparser::parseBackupStatusElementResponse(
        "<backup-status-element><last-crawl-time>soon</last-crawl-time></backup-status-element>"));
    bool plain = false;
    // A call to rfind with position 0 can match only at the start, so this is a test for a prefix.
    // A line "Exception x" sets the flag, while "Exception : x", the form the crawl and backup
    // answer readers log, does not.
    for (const auto& line : capture.lines())
        plain = plain || (line.text.rfind("Exception ", 0) == 0 && line.text.rfind("Exception :", 0) != 0);
    EXPECT_TRUE(plain) << capture.joined();
}

// A list missing from the document still gives a list object, only an empty one, so a caller can
// loop over restrictedMiniClouds without testing for null first.
TEST(DeviceDocumentsTest, MiniCloudsWithOnlyTheAllowedListHaveAnEmptyRestrictedList) {
    auto clouds = Xmlparser::parseinitiateCrawlXml(
        "<mini-clouds-complete><mini-cloud-allowed><mini-cloud><mini-cloud-id>1</mini-cloud-id>"
        "<mini-cloud-name>Team</mini-cloud-name><creation-time>5</creation-time></mini-cloud></mini-cloud-allowed>"
        "</mini-clouds-complete>");
    ASSERT_TRUE(clouds);
    ASSERT_TRUE(clouds->restrictedMiniClouds);
    EXPECT_TRUE(clouds->restrictedMiniClouds->miniClouds.empty());
    // The entries of mini-cloud-allowed are found under userMiniClouds; the conversion gives one
    // transfer object for the one entry.
    const auto tos = ObjectUtils::convertToMiniCloudTO(clouds->userMiniClouds->miniClouds);
    ASSERT_EQ(tos.size(), 1u);
    EXPECT_EQ(tos[0].miniCloudId, "1");
    EXPECT_EQ(tos[0].miniCloudName, "Team");
}

// Makes a German locale (decimal comma) for the C library, when the system
// can build one.
bool useCommaDecimalLocale(const std::filesystem::path& dir) {
    // The locale is built inside the given directory, so nothing is installed on the system. The
    // quotes keep a path with spaces in one piece, and the output is dropped because failing here
    // is an accepted outcome that the exit status reports.
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    // Any nonzero status counts, be it a missing localedef or missing German sources. The locale
    // is then left as it was.
    if (std::system(command.c_str()) != 0) return false;
    ::setenv("LOCPATH", dir.c_str(), 1);
    // This comes after LOCPATH is set, since the C library looks there for the new locale. Only
    // the number category changes, and a null result means the locale could not be loaded.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) return false;
    // Proof that the comma is in force: with it strtod reads the whole of "1,5" as 1.5, whereas in
    // the C locale it stops at the comma and gives 1, which makes the result false.
    return std::strtod("1,5", nullptr) == 1.5;
}

// The parse runs while the comma locale is active. A reader following that locale would stop at
// the point and take "2.25" for 2, so the right sums show that the locale has no influence. Where
// the locale cannot be built, the test still runs but proves only the plain case. The <quota>
// child is the stranger.
TEST(DeviceDocumentsTest, CloudInformationReadsFloatsInTheCLocaleAndSkipsStrangers) {
    testing::TempDir dir;
    const bool comma = useCommaDecimalLocale(dir.path());
    auto cloud = Xmlparser::parseCloudInformation(
        "<cloud-information><cloud-name>acme</cloud-name><quota>9</quota><folder-list>"
        "<folder-info><folder-name>A</folder-name><size>1.5e3</size><total-files-count>3</total-files-count>"
        "</folder-info><folder-info><size>2.25</size></folder-info></folder-list></cloud-information>");
    // Put back right after the parse and before the first assertion: a failed ASSERT leaves the
    // function at once and would leave the comma in force for later tests in the process.
    std::setlocale(LC_NUMERIC, "C");
    ASSERT_TRUE(cloud);
    ASSERT_EQ(cloud->listFolders->folderListElements.size(), 2u);
    // The exponent form is understood too: 1.5e3 is 1500. The message tells which locale was
    // active, as the result means less without the comma.
    EXPECT_EQ(cloud->listFolders->folderListElements[0].size, 1500.0F) << (comma ? "de_DE" : "C") << " locale";
    EXPECT_EQ(cloud->listFolders->folderListElements[0].fileCount, 3);
    // The folder sizes are added up: 1500 + 2.25 = 1502.25. A float holds these values exactly, so
    // no tolerance is needed. The second folder has neither name nor count and still adds its
    // size.
    EXPECT_EQ(ObjectUtils::converToCloudStorage(*cloud).consumedStorage, 1502.25F);
}

// Both timestamps come from the platform clock, which the test holds at one value, so the document
// can be compared as a whole and the order of its children is checked with it. The caller passes
// no blocked flag, yet it is written as false.
TEST(DeviceDocumentsTest, RegistrationDocumentHasItsChildrenInOrder) {
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    fake.fakeClock.set(1700000123456);
    // Declared after the fake, so it is destroyed first, while the fake platform it refers to
    // still exists.
    platform::ScopedPlatform scoped(fake);
    EXPECT_EQ(CreateXmlObject::createXmlStringForDeviceRegistration("laptop", "uuid-1", "Linux", "6.1"),
              "<device-info><device-name>laptop</device-name><is-blocked>false</is-blocked>"
              "<modified-timestamp>1700000123456</modified-timestamp><device-os-type>Linux</device-os-type>"
              "<device-os-version>6.1</device-os-version>"
              "<device-created-timestamp>1700000123456</device-created-timestamp>"
              "<device-uuid>uuid-1</device-uuid></device-info>");
}

TEST(DeviceDocumentsTest, RestoreRequestNeedsItsRequiredValues) {
    RestoreElement restore;
    restore.cloudName = "acme";
    restore.restoreBatchId = "b1";
    restore.deviceUUid = "u1";
    restore.destinationPath = "/restore/here";  // in memory only
    logging::Capture capture;
    // One missing required value refuses the whole document. The log names the element, backupId,
    // and not the member, which is called fileBackupId.
    EXPECT_FALSE(CreateXmlObject::createXmlForRestoreElement(restore));  // no backupId
    EXPECT_TRUE(capture.containsFragment("<backupId>"));
    restore.fileBackupId = "42";
    restore.restoreAllVersions = true;
    // The same record is written once its id is set. The destination path, though filled in,
    // leaves no trace in the text.
    EXPECT_EQ(CreateXmlObject::createXmlForRestoreElement(restore),
              "<restore><cloud-name>acme</cloud-name><restoreBatchId>b1</restoreBatchId><deviceUUID>u1</deviceUUID>"
              "<backupId>42</backupId><downloadAllVersions>true</downloadAllVersions></restore>");
}

// Each text form has to pass two checks: the secret is absent and the mask is present. A form that
// simply dropped the field would fail the second.
TEST(DeviceDocumentsTest, TextFormsNeverShowSecrets) {
    DeviceCertElement cert;
    cert.certAuthString = "CERT-SECRET-TEXT";
    DeviceContainerElement container;
    container.password = "container-pass";
    container.username = "bob";
    Schedule schedule;
    schedule.oauth2Token = "token-value-1";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {toString(cert), "CERT-SECRET-TEXT"},
        {toString(container), "container-pass"},
        {toString(schedule), "token-value-1"},
    };
    for (const auto& [text, secret] : cases) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_NE(text.find("****"), std::string::npos) << text;
    }
    // Masking covers the password alone; the user name stays readable so that the text is still of
    // use in a log.
    EXPECT_NE(toString(container).find("bob"), std::string::npos);
    // The secret itself still travels in the document written for the server.
    EXPECT_EQ(CreateXmlObject::createXmlStringForDeviceCertAuthentication("CERT-SECRET-TEXT"),
              "<device-cert-info><certAuthString>CERT-SECRET-TEXT</certAuthString></device-cert-info>");
}

TEST(DeviceDocumentsTest, NotificationsAndContainersAreRead) {
    auto notes = Xmlparser::parsePushNotificationListElementResponse(
        "<push-notification-list><push-notification-element><action-by-user>bob</action-by-user><action>3</action>"
        "<timestamp>9</timestamp><display-msg>shared</display-msg></push-notification-element>"
        "</push-notification-list>");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->pushNotificationListElements.size(), 1u);
    // The action is read as a number, whereas the container's port further down stays text.
    EXPECT_EQ(notes->pushNotificationListElements[0].action, 3);
    auto containers = Xmlparser::parseContainerListElementResponse(
        "<device-container-list-element><device-container><containerName>c1</containerName><port>445</port>"
        "<password>p</password></device-container></device-container-list-element>");
    ASSERT_TRUE(containers);
    ASSERT_EQ(containers->deviceContainerElement.size(), 1u);
    EXPECT_EQ(containers->deviceContainerElement[0].port, "445");
    // The root is the same device-info that the device list uses for its entries, here standing
    // alone and carrying the owner's name.
    auto owner = Xmlparser::parseDeviceResponse("<device-info><userName>alice</userName></device-info>");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->userName, "alice");
}

// Every document is stored in a file and read by a second reader, so a mistake shared by the
// project's own writer and parser cannot cancel itself out.
TEST(DeviceDocumentsTest, WrittenDocumentsParseInAnIndependentReader) {
    NewSupportElement support;
    support.userName = "alice";
    // The list is used without being created first, so a new support record must come with it in
    // place. The same holds for the status record below.
    support.fileElementList->logFiles.emplace_back();
    support.fileElementList->logFiles.back().filename = "Quillon.error";
    support.fileElementList->logFiles.back().size = "12";
    BackupStatElement stat;
    stat.batchId = "b1";
    BackUpStatFileTO statFile;
    statFile.fileName = "a.txt";
    // Larger than 32 bits can hold; the expected leaf "5000000000" would show any narrowing on the
    // way through the copy and the writer.
    statFile.size = 5000000000;
    statFile.fileStatus = "FAILED";
    // The call to emplace_back hands back the new entry itself, so the copy fills it where it
    // stands in the list.
    ObjectUtils::copyBackupStatTOtoBackupStatElement(statFile, stat.fileElementList->fileElementList.emplace_back());
    FolderDeviceElement stored;
    stored.fileName = "a.txt";
    stored.gatewayName = "pg1";
    DeviceElement device;
    device.deviceManufacturer = "Acme";
    RestoreElement restore;
    restore.cloudName = "c";
    restore.restoreBatchId = "b";
    restore.deviceUUid = "u";
    restore.fileBackupId = "1";

    // One expected document: its root, its text, and a leaf given as a path from the root together
    // with its value.
    struct Case {
        const char* root;
        Text xml;
        std::string leaf;
        std::string value;
    };
    // The restore row expects a value that was not set: the flag for all versions is left alone
    // and still appears as false. Two rows share the root device-info, so the root cannot serve as
    // a file name here.
    const std::vector<Case> cases = {
        {"support", CreateXmlObject::createXmlForSupportElement(support), "support/logFilesList1/logFilesList/fileName",
         "Quillon.error"},
        {"bkp-batch-element", CreateXmlObject::createXmlForBackupStatElement(stat),
         "bkp-batch-element/backupHistoryFileElementList/backupHistoryFileElements/size", "5000000000"},
        {"backup-file", CreateXmlObject::createXmlForFolderDeviceElement(stored), "backup-file/gatewayName", "pg1"},
        {"device-info", CreateXmlObject::createXmlForDeviceElement(device), "device-info/device-manufacture", "Acme"},
        {"restore", CreateXmlObject::createXmlForRestoreElement(restore), "restore/downloadAllVersions", "false"},
        {"device-cert-info", CreateXmlObject::createXmlStringForDeviceCertAuthentication("c"),
         "device-cert-info/certAuthString", "c"},
        {"device-info", CreateXmlObject::createXmlStringForDeviceRegistration("n", "u", "Linux", "6"),
         "device-info/device-uuid", "u"},
    };
    testing::TempDir dir;
    std::vector<std::filesystem::path> written;
    for (const auto& c : cases) {
        // Checked before the text is dereferenced on the next line. Stopping here also keeps files
        // and cases in step, which the index below relies on.
        ASSERT_TRUE(c.xml) << c.root;
        // The number of files written so far makes each name different: doc0.xml, doc1.xml and so
        // on.
        written.push_back(testing::writeFile(dir / ("doc" + std::to_string(written.size()) + ".xml"), *c.xml));
    }
    const auto reads = testing::readIndependently(written);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(*cases[i].xml);
        EXPECT_EQ(reads[i].error, "");
        EXPECT_EQ(reads[i].root, cases[i].root);
        bool found = false;
        // Path and value must match in the same leaf; a right path with another value does not
        // count.
        for (const auto& leaf : reads[i].leaves) found = found || leaf == std::make_pair(cases[i].leaf, cases[i].value);
        EXPECT_TRUE(found);
    }
}

}  // namespace
}  // namespace quillon
