// Every request of the control-plane adapters reaches the test cloud with
// exactly its header list, in order, over HTTP/1.1, with nothing added but the
// transport's own headers.
#include <functional>

#include "CloudFixture.h"
#include "api/BackupAdapter.h"
#include "api/CloudAdapter.h"
#include "api/MediaAdapter.h"
#include "api/NotificationAdapter.h"
#include "api/SearchAdapter.h"
#include "api/SupportAdapter.h"
#include "api/UpdateAdapter.h"

namespace quillon {
namespace {

struct Adapters {
    BackupAdapter backup;
    MediaAdapter media;
    SearchAdapter search;
    CloudAdapter cloud;
    UpdateAdapter update;
    SupportAdapter support;
    NotificationAdapter notification;
    explicit Adapters(const std::string& keystore)
        : backup("acme", keystore),
          media("acme", keystore),
          search("acme", keystore),
          cloud("acme", keystore),
          update("acme", keystore),
          support(keystore),
          notification("acme", keystore) {}
};

struct HeaderCase {
    const char* name;
    std::function<void(Adapters&, const std::string& archive)> call;
    const char* method;
    std::string target;
    testing::HeaderPairs headers;
};

ContainerBackupStatusTo container() {
    ContainerBackupStatusTo c;
    c.containerName = "C:";
    c.containerType = "drive";
    c.status = "RUNNING";
    c.processId = "42";
    c.currentStep = 3;
    c.totalSteps = "7";
    c.backupJobType = "full";
    c.backupSizeOnDiskInMB = "512";
    c.startTime = "1700000000000";
    c.endTime = "1700000100000";
    return c;
}

BackupOrRestoreStatusTo batch(const std::string& ip) {
    BackupOrRestoreStatusTo b;
    b.ip = ip;
    b.token = "tok";
    b.status = "COMPLETED";
    b.batchId = "B-1";
    b.jobType = "backup";
    b.deviceName = "laptop";
    b.totalCount = 12;
    b.errorCode = 0;
    b.deviceUUID = "dev-1";
    b.totalUploadSize = 5000000000LL;
    b.totalUploadedCount = "11";
    b.crawlCount = 14;
    b.crawlTimeStamp = "1700000000000";
    b.isFullBackup = true;
    b.diskSpaceDetails = "C:=10/20";
    b.policyConfiguredFolders = "C:\\Users\\alice";
    return b;
}

class HeaderOrder : public CloudFixture {};

TEST_F(HeaderOrder, EachRequestSendsItsHeadersInOrder) {
    const std::string h = host();
    const int p = port();
    const std::string cloudPath = "/ossory/cloud/acme";
    const std::vector<HeaderCase> cases = {
        {"getGroupPolicyElement for the device",
         [&](Adapters& a, auto&) { a.backup.getGroupPolicyElement(h, "laptop", "tok", "dev-1", "alice", "true"); },
         "GET",
         cloudPath + "/get/deviceBackupPolicy/",
         {{"Content-Type", "text/xml"},
          {"deviceName", "laptop"},
          {"token", "tok"},
          {"deviceUUID", "dev-1"},
          {"userName", "alice"}}},
        {"getGroupPolicyElement for the group",
         [&](Adapters& a, auto&) { a.backup.getGroupPolicyElement(h, "laptop", "tok", "dev-1", "alice", "false"); },
         "GET",
         cloudPath + "/groupPolicy",
         {{"Content-Type", "text/xml"},
          {"deviceName", "laptop"},
          {"token", "tok"},
          {"deviceUUID", "dev-1"},
          {"userName", "alice"}}},
        {"getBackupId",
         [&](Adapters& a, auto&) {
             BackupTO file;
             file.fileName = "Bericht \xC3\xBC.txt";
             file.abstractFilePath = "ROOT/home/alice";
             a.backup.getBackupId(h, "dev-1", file, "tok", "B-1");
         },
         "GET",
         cloudPath + "/files/chunk/",
         {{"fileName", "Bericht \xC3\xBC.txt"},
          {"filePath", "ROOT/home/alice"},
          {"token", "tok"},
          {"deviceUUID", "dev-1"},
          {"batchIdForBackup", "B-1"}}},
        {"getBackupStatus",
         [&](Adapters& a, auto&) { a.backup.getBackupStatus(h, "tok", "BACKUP", "laptop", "dev-1", "alice"); },
         "GET",
         cloudPath + "/get/backupstatus",
         {{"token", "tok"},
          {"jobType", "BACKUP"},
          {"deviceName", "laptop"},
          {"userName", "alice"},
          {"deviceUUID", "dev-1"}}},
        {"getContainerDetails",
         [&](Adapters& a, auto&) { a.backup.getContainerDetails(h, "dev-1", "alice"); },
         "POST",
         cloudPath + "/getContainer/",
         {{"userName", "alice"}, {"deviceUUID", "dev-1"}}},
        {"getUserForDevice",
         [&](Adapters& a, auto&) { a.backup.getUserForDevice(h, "tok", "dev-1"); },
         "GET",
         cloudPath + "/getDeviceInfo/dev-1",
         {{"token", "tok"}, {"deviceUUID", "dev-1"}}},
        {"getListOfBackedUpFolders",
         [&](Adapters& a, auto&) { a.backup.getListOfBackedUpFolders("localhost", p, "tok"); },
         "GET",
         cloudPath + "/backup/base/all",
         {{"token", "tok"}, {"backupIdEnabled", "true"}, {"Content-Type", "text/xml"}}},
        {"getListOfDeviceOnCloud",
         [&](Adapters& a, auto&) { a.media.getListOfDeviceOnCloud("localhost", p); },
         "GET",
         cloudPath + "/device/all/",
         {}},
        {"getCloudStorageInfo",
         [&](Adapters& a, auto&) { a.cloud.getCloudStorageInfo("localhost", p); },
         "GET",
         "/acme/files/root",
         {}},
        {"checkMessageFromServer",
         [&](Adapters& a, auto&) { a.notification.checkMessageFromServer("localhost", p, "not sent", "alice", "tok"); },
         "GET",
         cloudPath + "/get/allnotif/user/alice/",
         {{"token", "tok"}, {"backupIdEnabled", "true"}, {"Content-Type", "text/xml"}}},
        {"sendSupportMessage with the document",
         [&](Adapters& a, auto&) {
             NewSupportElement support;
             support.userName = "alice";
             a.support.sendSupportMessage("acme", support, h);
         },
         "POST",
         "/support/message/acme",
         {{"Content-Type", "application/xml"}}},
        {"isBackupPolicyEnabled",
         [&](Adapters& a, auto&) { a.backup.isBackupPolicyEnabled(h, "alice", "dev-1"); },
         "GET",
         cloudPath + "/check/groupPolicy/alice/",
         {{"content-type", "application/xml"}, {"userName", "alice"}, {"deviceUUID", "dev-1"}}},
        {"isBackupPolicyLatest",
         [&](Adapters& a, auto&) {
             a.backup.isBackupPolicyLatest(h, "dev-1", "1700", "tok", "alice", "1.1501.12", "true");
         },
         "GET",
         cloudPath + "/check/backupPolicy/version",
         {{"content-type", "application/xml"},
          {"deviceUUID", "dev-1"},
          {"lastModifiedTime", "1700"},
          {"token", "tok"},
          {"userName", "alice"},
          {"productVersion", "1.1501.12"},
          {"syncPolicy", "true"}}},
        {"sendCurrentBakupStatus register",
         [&](Adapters& a, auto&) { a.backup.sendCurrentBakupStatus(h, "dev-1", container(), false, "tok", Text()); },
         "POST",
         cloudPath + "/registerBackupJob/",
         {{"content-type", "application/json"},
          {"deviceUUID", "dev-1"},
          {"token", "tok"},
          {"containerName", "C:"},
          {"containerType", "drive"},
          {"currentStep", "3"},
          {"status", "RUNNING"},
          {"jobId", ""},
          {"endTime", "1700000100000"},
          {"backupSizeOnDiskInBytes", "512"}}},
        {"sendCurrentBakupStatus update",
         [&](Adapters& a, auto&) { a.backup.sendCurrentBakupStatus(h, "dev-1", container(), true, "tok", "job-7"); },
         "POST",
         cloudPath + "/updateBackupJob/",
         {{"content-type", "application/json"},
          {"deviceUUID", "dev-1"},
          {"token", "tok"},
          {"containerName", "C:"},
          {"containerType", "drive"},
          {"currentStep", "3"},
          {"status", "RUNNING"},
          {"jobId", "job-7"},
          {"endTime", "1700000100000"},
          {"backupSizeOnDiskInBytes", "512"}}},
        {"sendBackupStatistics",
         [&](Adapters& a, auto&) {
             a.backup.sendBackupStatistics(std::string("\x1f\x8b", 2), "localhost", p, true, "tok");
         },
         "POST",
         cloudPath + "/save/statistics/",
         {{"Content-Type", "text/xml"},
          {"Content-Encoding", "gzip"},
          {"complete-backup", "true"},
          {"firstCrawl", "true"},
          {"token", "tok"}}},
        {"sendBackupFileStatistics",
         [&](Adapters& a, auto&) { a.backup.sendBackupFileStatistics("<files/>", "localhost", p, "alice", "tok"); },
         "POST",
         cloudPath + "/save/files/ah/",
         {{"Content-Type", "text/xml"}, {"userName", "alice"}, {"token", "tok"}}},
        {"sendEmailNotification",
         [&](Adapters& a, auto&) { a.backup.sendEmailNotification(batch(h)); },
         "POST",
         cloudPath + "/backupBatch/save",
         {{"token", "tok"},
          {"batchStatus", "COMPLETED"},
          {"batchId", "B-1"},
          {"jobType", "backup"},
          {"deviceName", "laptop"},
          {"noOfFiles", "12"},
          {"errorCode", "0"},
          {"deviceUUID", "dev-1"},
          {"uploadedSize", "5000000000"},
          {"uploadedFiles", "11"},
          {"totalNoOfFiles", "14"},
          {"crawlTimestamp", "1700000000000"},
          {"isFullBackup", "true"},
          {"diskSpaceDetails", "C:=10/20"},
          {"configuredBackupFolder", "C:\\Users\\alice"}}},
        {"getDecoupleResponse",
         [&](Adapters& a, auto&) { a.backup.getDecoupleResponse(h, "dev-1", "tok"); },
         "POST",
         cloudPath + "/device/dev-1/decoupled/",
         {{"token", "tok"}}},
        {"addFolderToBackup",
         [&](Adapters& a, auto&) { a.backup.addFolderToBackup("localhost", p, "<backup/>", "tok"); },
         "POST",
         cloudPath + "/backup/addfolder",
         {{"content-type", "application/xml"}, {"token", "tok"}}},
        {"pingGatewayIP", [&](Adapters& a, auto&) { a.backup.pingGatewayIP(h); }, "GET", "/ZantrexBuilder/ping/", {}},
        {"pingOssory", [&](Adapters& a, auto&) { a.backup.pingOssory(h); }, "GET", "/ossory/ping/", {}},
        {"checkIfMediaHubIsEnabled",
         [&](Adapters& a, auto&) { a.media.checkIfMediaHubIsEnabled("localhost", p, "tok"); },
         "GET",
         cloudPath + "/media/webdav/status",
         {{"token", "tok"}}},
        {"searchForfile",
         [&](Adapters& a, auto&) { a.search.searchForfile("Bericht \xC3\xBC.txt", "localhost", p, 0, 50); },
         "GET",
         cloudPath + "/search/file/",
         {{"file-name", "Bericht \xC3\xBC.txt"}, {"start", "0"}, {"rows", "50"}}},
        {"getAuthenticationToken",
         [&](Adapters& a, auto&) { a.cloud.getAuthenticationToken("localhost", p, "alice", "tok"); },
         "GET",
         cloudPath + "/auth/gen",
         {{"userName", "alice"}, {"token", "tok"}}},
        {"notifyUserExit",
         [&](Adapters& a, auto&) { a.cloud.notifyUserExit("localhost", p, "alice", "laptop"); },
         "GET",
         cloudPath + "/user/exit",
         {{"userName", "alice"}, {"deviceName", "laptop"}}},
        {"checkCloudForVersion",
         [&](Adapters& a, auto&) { a.update.checkCloudForVersion("localhost", p, "agent", "1.1501.12"); },
         "POST",
         cloudPath + "/update/details",
         {{"version-type", "agent"}, {"current-version", "1.1501.12"}}},
        {"downloadLatestVersion for the service",
         [&](Adapters& a, auto&) {
             a.update.downloadLatestVersion("localhost", p, "acme", "1.1501.12", "service", dir / "setup.bin", "dev-1",
                                            true);
         },
         "GET",
         cloudPath + "/update/download",
         {{"version-type", "service"},
          {"current-version", "1.1501.12"},
          {"deviceUUID", "dev-1"},
          {"serviceUpdate", "true"}}},
        {"downloadLatestVersion for the agent",
         [&](Adapters& a, auto&) {
             a.update.downloadLatestVersion("localhost", p, "acme", "1.1501.12", "agent", dir / "setup.bin", "dev-1",
                                            false);
         },
         "GET",
         cloudPath + "/update/download",
         {{"version-type", "agent"}, {"current-version", "1.1501.12"}, {"deviceUUID", "dev-1"}}},
        {"sendSupportMessage",
         [&](Adapters& a, auto&) { a.support.sendSupportMessage("acme", "<support/>", h); },
         "POST",
         "/support/message/acme",
         {{"Content-Type", "application/xml"}}},
        {"sendSupportLogs",
         [&](Adapters& a, const std::string& archive) {
             ASSERT_TRUE(a.support.sendSupportMessage("acme", "<support/>", h));
             cloud().reset();
             a.support.sendSupportLogs(archive, *a.support.getRequestID());
         },
         "POST",
         "/support/save/logs/SR-1",
         {{"request-id", "SR-1"}, {"Content-Type", "binary/octet-stream"}}},
        {"sendSupportLogsNew",
         [&](Adapters& a, const std::string& archive) { a.support.sendSupportLogsNew(archive, "acme", "alice", h); },
         "POST",
         "/support/save/logs",
         {{"cloudName", "acme"}, {"userName", "alice"}, {"request-id", ""}, {"Content-Type", "binary/octet-stream"}}},
    };
    useInstallSettings("support.host.address=" + h + "\n");
    const std::string archive = testing::writeFile(dir / "logs.zip", std::string("PK\x03\x04 logs", 10)).string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().reset();
        Adapters adapters(keystore);
        c.call(adapters, archive);
        auto seen = onlyRequest();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.version, "HTTP/1.1");
        EXPECT_EQ(seen.requestHeaders(), c.headers);
    }
}

TEST_F(HeaderOrder, BodylessPostsSayContentLengthZeroAndNoType) {
    BackupAdapter adapter("acme", keystore);
    EXPECT_EQ(adapter.getDecoupleResponse(host(), "dev-1", "tok"), 200);
    auto seen = onlyRequest();
    EXPECT_EQ(seen.header("Content-Length"), "0");
    EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
    EXPECT_EQ(seen.body, "");
}

TEST_F(HeaderOrder, VariablePathSegmentsArePercentEncodedOnTheWire) {
    BackupAdapter adapter("acme", keystore);
    EXPECT_EQ(adapter.isBackupPolicyEnabled(host(), "a b#%\xC3\xBC", "dev-1"), "true");
    EXPECT_EQ(onlyRequest().target, "/ossory/cloud/acme/check/groupPolicy/a%20b%23%25%C3%BC/");
}

}  // namespace
}  // namespace quillon
