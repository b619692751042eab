// The requests that read documents from the cloud: the group policy, a file's
// backup id, the backup status, the containers, the device record and list,
// the backed-up base folders, the storage use, the push notifications, and the
// support request sent as a document. The test cloud builds its documents with
// its own XML library.
#include <functional>
#include <memory>
#include <thread>

#include "CloudFixture.h"
#include "api/BackupAdapter.h"
#include "api/CloudAdapter.h"
#include "api/MediaAdapter.h"
#include "api/NotificationAdapter.h"
#include "api/SupportAdapter.h"
#include "model/Exceptions.h"
#include "support/ScriptedTransport.h"

namespace quillon {
namespace {

// The path prefix of most requests here. The storage request goes without it, to
// "/acme/files/root".
const std::string kCloud = "/ossory/cloud/acme";
// A minimal policy that parses, used where a reply has to be refused for its status or broken off
// on its way, so that its content cannot be the cause.
const std::string kPolicy =
    "<qn-group-policy-element><policygroupName>Engineering</policygroupName></qn-group-policy-element>";

// Tests get their replies in three ways: from the test cloud's own documents shaped by setState,
// from one fixed reply set with answer, or from a scripted transport put in place of the network
// when a failure has to strike at an exact point.
class ControlDocuments : public CloudFixture {
  protected:
    // Unlike a path relative to the cloud, this one is given in full, usually as kCloud plus the
    // rest.
    void answer(const std::string& path, testing::CloudReply reply) {
        cloud().setRoutes({{.path = path, .reply = std::move(reply)}});
    }
    // The port is part of the host text, so calls that take a separate port are given none with
    // it.
    static std::string closedHost() { return "127.0.0.1:" + std::to_string(testing::closedLoopbackPort()); }
    // The message of the CrawlAdapterException the call raises.
    static std::string raised(const std::function<void()>& call) {
        try {
            call();
        } catch (const CrawlAdapterException& e) {
            // Only the expected exception type is caught; another type escapes and fails the test
            // by itself.
            return orEmpty(e.getMessage());
        }
        // Reached when the call returned normally. This records the failure without ending the
        // test, and the empty text then also fails the caller's comparison.
        ADD_FAILURE() << "no CrawlAdapterException";
        return "";
    }
    // Searching backwards from position 0 can match only at the very start, so a prefix further
    // inside the text does not count.
    static bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
};

// --- Group policy

TEST_F(ControlDocuments, GroupPolicyFlagChoosesThePathAndTheShape) {
    struct Case {
        Text flag;
        int policies;  // in the device-policy list the test cloud holds
        std::string target;
        std::vector<std::string> names;
    };
    // "true" in any case asks for the device's policies and returns as many as the cloud holds,
    // including none. "false", an absent flag and "yes" ask for the group policy and get one,
    // although the device list holds two.
    const std::vector<Case> cases = {
        {"TRUE", 2, kCloud + "/get/deviceBackupPolicy/", {"Engineering", "Engineering-1"}},
        {"true", 1, kCloud + "/get/deviceBackupPolicy/", {"Engineering"}},
        {"true", 0, kCloud + "/get/deviceBackupPolicy/", {}},
        {"false", 2, kCloud + "/groupPolicy", {"Engineering"}},
        {std::nullopt, 2, kCloud + "/groupPolicy", {"Engineering"}},
        {"yes", 2, kCloud + "/groupPolicy", {"Engineering"}},
    };
    BackupAdapter adapter("acme", keystore);
    for (const auto& c : cases) {
        SCOPED_TRACE(orNull(c.flag) + " " + std::to_string(c.policies));
        // Clears the records so that the single-request check below sees this case's request
        // alone, and drops the previous case's state.
        cloud().reset();
        cloud().setState(R"({"group_policies": )" + std::to_string(c.policies) + "}");
        GroupPolicyElementList list = adapter.getGroupPolicyElement(host(), "laptop", "tok", "dev-1", "alice", c.flag);
        EXPECT_EQ(onlyRequest().target, c.target);
        std::vector<std::string> names;
        for (const auto& policy : list.groupPolicyElement) {
            names.push_back(orNull(policy.policygroupName));
            // The whole fixture policy came through.
            ASSERT_EQ(policy.folderPathElement.size(), 1u);
            EXPECT_EQ(policy.folderPathElement[0].folderPathList.size(), 2u);
            EXPECT_EQ(policy.zantrexSelectionAlgorithm, "NEAREST");
        }
        // Compares names in order, so for two policies "Engineering" must come before
        // "Engineering-1".
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(ControlDocuments, GroupPolicyIsAnEmptyListForAnyOtherAnswer) {
    using Answer = testing::ScriptedTransport::Answer;
    struct Case {
        const char* name;
        Answer answer;
    };
    // The 500 row carries a good policy, which must be ignored for its status. The last two rows
    // have a default status and fail on their content alone. None of them raises an exception.
    const std::vector<Case> cases = {
        {"404", {.status = 404}},
        {"500 with a policy", {.status = 500, .body = kPolicy}},
        {"200 not XML", {.body = "policy"}},
        {"200 another document", {.body = "<devices/>"}},
    };
    BackupAdapter adapter("acme", keystore);
    // The transport is shared with the adapter, which lets the test change its routes and read its
    // requests while the adapter uses it.
    auto transport = std::make_shared<testing::ScriptedTransport>();
    adapter.useTransport(transport);
    for (const auto& c : cases) {
        for (const char* flag : {"true", "false"}) {
            SCOPED_TRACE(std::string(c.name) + " " + flag);
            transport->clearRoutes();
            // Both paths get the same answer, so either flag meets it whichever path it selects.
            transport->on("GET", kCloud + "/get/deviceBackupPolicy/", c.answer)
                .on("GET", kCloud + "/groupPolicy", c.answer);
            EXPECT_TRUE(adapter.getGroupPolicyElement(host(), "laptop", "tok", "dev-1", "alice", flag)
                            .groupPolicyElement.empty());
        }
    }
    // Every request carried the device's headers in the order they are set.
    ASSERT_EQ(transport->requestCount(), cases.size() * 2);
    const auto first = transport->requests().front();
    EXPECT_EQ(first.path, kCloud + "/get/deviceBackupPolicy/");
    // The list is compared as a whole, so a missing, extra or reordered header fails. The first
    // request was made with the flag "true".
    const HeaderList expected = {{"Content-Type", "text/xml"},
                                 {"deviceName", "laptop"},
                                 {"token", "tok"},
                                 {"deviceUUID", "dev-1"},
                                 {"userName", "alice"}};
    EXPECT_EQ(first.headers, expected);
}

TEST_F(ControlDocuments, GroupPolicyFailuresRaiseByKind) {
    using Failure = testing::ScriptedTransport::Failure;
    BackupAdapter adapter("acme", keystore);
    auto transport = std::make_shared<testing::ScriptedTransport>();
    adapter.useTransport(transport);
    struct Case {
        const char* name;
        std::string host;
        Failure failure;
        std::string prefix;
    };
    // The prefix tells the kinds apart: where no connection or no URI came about it is
    // "ClientProtocol Exception ", and where the exchange broke off after connecting it is
    // "Exception :". An empty host stands for the case without a URI.
    const std::vector<Case> cases = {
        {"refused connection", host(), Failure::ConnectRefused, "ClientProtocol Exception "},
        {"no URI", "", Failure::None, "ClientProtocol Exception "},
        {"read time-out", host(), Failure::Timeout, "Exception :"},
        {"cut in the middle of the body", host(), Failure::CutMidBody, "Exception :"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->clearRoutes();
        // The cut after 10 bytes falls inside the policy's opening tag, so the body breaks off
        // before anything can be read from it.
        transport->on("GET", kCloud + "/groupPolicy", {.body = kPolicy, .failure = c.failure, .cutAfter = 10});
        std::string message =
            raised([&] { adapter.getGroupPolicyElement(c.host, "laptop", "tok", "dev-1", "alice", "false"); });
        EXPECT_TRUE(startsWith(message, c.prefix)) << message;
    }
    // Four cases but three requests: the refused connection still counts as an attempt, the empty
    // host never gets that far.
    EXPECT_EQ(transport->requestCount(), 3u);  // nothing was sent without a URI

    // The real client against the test cloud: a closed port and a route that never answers.
    BackupAdapter real("acme", keystore);
    // Shorter than the fixture's default of 2000 ms, so the route that never answers ends the wait
    // early.
    real.client().setReadTimeout(std::chrono::milliseconds(300));
    answer(kCloud + "/groupPolicy", {.neverAnswer = true});
    // The route set above plays no part in this call, which goes to a port where nothing listens.
    EXPECT_TRUE(startsWith(raised([&] { real.getGroupPolicyElement(closedHost(), "l", "t", "d", "a", "false"); }),
                           "ClientProtocol Exception "));
    EXPECT_TRUE(
        startsWith(raised([&] { real.getGroupPolicyElement(host(), "l", "t", "d", "a", "false"); }), "Exception :"));
}

// The request is stopped from another thread while its caller is blocked in it. The caller must
// come back with the same kind of exception as for a broken exchange, not hang.
TEST_F(ControlDocuments, AStopWhileTheGroupPolicyIsAwaitedEndsTheRequest) {
    BackupAdapter adapter("acme", keystore);
    auto transport = std::make_shared<testing::ScriptedTransport>();
    adapter.useTransport(transport);
    transport->on("GET", kCloud + "/groupPolicy", {.failure = testing::ScriptedTransport::Failure::NeverAnswers});
    std::string message;
    // The request blocks, so it needs a thread of its own. The message is written there and read
    // only after the join.
    std::thread caller(
        [&] { message = raised([&] { adapter.getGroupPolicyElement(host(), "l", "t", "d", "a", "false"); }); });
    // Waits until the request has reached the transport; an abort sent earlier could find nothing
    // to stop.
    ASSERT_TRUE(transport->waitForRequests(1));
    adapter.abortRequest();
    caller.join();
    EXPECT_TRUE(startsWith(message, "Exception :")) << message;
}

// --- Backup status and containers

TEST_F(ControlDocuments, BackupStatusCarriesTheBatchIdAndStatusOfEveryReply) {
    // The state is keyed by device, so "dev-1" has a finished job here while "dev-2", asked for
    // further down, has none.
    cloud().setState(R"({"backup_status": {"dev-1": {"last-crawl-time": "1700000000000", "status": "COMPLETED",
                                                      "full-backup": "true", "batchId": "B-7"}}})");
    BackupAdapter adapter("acme", keystore);
    BackupStatusElement known = adapter.getBackupStatus(host(), "tok", "BACKUP", "laptop", "dev-1", "alice");
    EXPECT_EQ(known.responseCode, 200);
    EXPECT_EQ(known.batchId, "B-7");
    EXPECT_EQ(known.status, "COMPLETED");
    // The time arrives as text and is read as a 64-bit number of this size, too large for 32 bits.
    EXPECT_EQ(known.lastSuccessfulCrawlTimeStamp, 1700000000000);
    EXPECT_TRUE(known.isFullBackup);

    // No job yet: the test cloud answers 404 with the batch id to start with.
    BackupStatusElement fresh = adapter.getBackupStatus(host(), "tok", "BACKUP", "laptop", "dev-2", "alice");
    EXPECT_EQ(fresh.responseCode, 404);
    EXPECT_EQ(fresh.batchId, "batch-1");
    EXPECT_EQ(fresh.status, std::nullopt);
    // A reply without a crawl time leaves 0, while the missing status stays absent and not empty.
    EXPECT_EQ(fresh.lastSuccessfulCrawlTimeStamp, 0);

    struct Case {
        int status;
        testing::HeaderPairs headers;
        std::string batchId;
    };
    // The batch id is taken whatever the status. A missing header gives an empty text, not an
    // absent one. The header name matches in any case and the first match wins, "B-2" over "B-3".
    const std::vector<Case> cases = {
        {421, {{"batchId", "B-1"}}, "B-1"},
        {500, {}, ""},
        {420, {{"BATCHID", "B-2"}, {"batchId", "B-3"}}, "B-2"},
    };
    for (const auto& c : cases) {
        // The fixed reply replaces the cloud's own document, whose body here is an element without
        // content.
        answer(kCloud + "/get/backupstatus",
               {.status = c.status, .headers = c.headers, .body = "<backup-status-element/>"});
        BackupStatusElement other = adapter.getBackupStatus(host(), "tok", "BACKUP", "laptop", "dev-1", "alice");
        EXPECT_EQ(other.responseCode, c.status);
        EXPECT_EQ(other.batchId, c.batchId);
    }
}

// On a success the document itself has to be readable. An empty body, plain text, another root
// element and a time that is no number all raise, even though the batch id header is there.
TEST_F(ControlDocuments, AnUnreadableBackupStatusIsNoStatus) {
    BackupAdapter adapter("acme", keystore);
    for (const char* body :
         {"", "COMPLETED", "<devices/>",
          "<backup-status-element><last-crawl-time>soon</last-crawl-time></backup-status-element>"}) {
        answer(kCloud + "/get/backupstatus", {.headers = {{"batchId", "B-1"}}, .body = body});
        EXPECT_THROW(adapter.getBackupStatus(host(), "tok", "BACKUP", "laptop", "dev-1", "alice"),
                     CrawlAdapterException)
            << body;
    }
}

TEST_F(ControlDocuments, StatusAndContainerFailuresRaiseByKind) {
    BackupAdapter adapter("acme", keystore);
    // Both calls are wrapped to take only the host, so the same failures can be run through each
    // of them.
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> requests = {
        {"getBackupStatus",
         [&](const std::string& h) { adapter.getBackupStatus(h, "tok", "BACKUP", "laptop", "dev-1", "alice"); }},
        {"getContainerDetails", [&](const std::string& h) { adapter.getContainerDetails(h, "dev-1", "alice"); }},
    };
    for (const auto& [name, call] : requests) {
        SCOPED_TRACE(name);
        // A refused connection comes under "Exception :" here, whereas the group policy reports it
        // as "ClientProtocol Exception ". Callers that look at the prefix depend on this
        // difference.
        EXPECT_TRUE(startsWith(raised([&] { call(closedHost()); }), "Exception :Failed to connect"));
        EXPECT_EQ(raised([&] { call(""); }), "ClientProtocol Exception no URI could be built for the request");
    }
}

// Three results have to stay apart: a filled list, an empty list when the cloud has no containers,
// and no list at all for a status other than 200.
TEST_F(ControlDocuments, ContainersOn200Only) {
    BackupAdapter adapter("acme", keystore);
    auto list = adapter.getContainerDetails(host(), "dev-1", "alice");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->deviceContainerElement.size(), 1u);
    const auto& container = list->deviceContainerElement[0];
    EXPECT_EQ(container.containerName, "home");
    EXPECT_EQ(container.containerType, "folder");
    EXPECT_EQ(container.backupPolicyName, "Engineering");
    EXPECT_EQ(container.deviceUUID, "dev-1");
    // Read before the second call, since the check allows for exactly one recorded request.
    auto seen = onlyRequest();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "");

    cloud().setState(R"({"containers": []})");
    list = adapter.getContainerDetails(host(), "dev-1", "alice");
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->deviceContainerElement.empty());

    // The body would parse as a list, so the absent result comes from the status.
    answer(kCloud + "/getContainer/", {.status = 500, .body = "<device-container-list-element/>"});
    EXPECT_EQ(adapter.getContainerDetails(host(), "dev-1", "alice"), std::nullopt);
}

// --- A file's backup id

TEST_F(ControlDocuments, BackupIdComesFromTheReplyHeader) {
    BackupAdapter adapter("acme", keystore);
    BackupTO report;
    report.fileName = "Bericht \xC3\xBC.txt";
    report.abstractFilePath = "ROOT/home/alice";
    // A copy that differs in its name only, so a different id further down can be due to nothing
    // else.
    BackupTO other = report;
    other.fileName = "other.txt";

    auto first = adapter.getBackupId(host(), "dev-1", report, "tok", "B-1");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->fileName, "Bericht \xC3\xBC.txt");
    EXPECT_EQ(first->fileCompletePath, "ROOT/home/alice");
    // Without this check two absent ids would compare equal in the next line and the test would
    // pass on nothing.
    ASSERT_TRUE(first->backupId.has_value());
    // Asking again for the same file must give the same id, and another name in the same folder a
    // different one.
    EXPECT_EQ(adapter.getBackupId(host(), "dev-1", report, "tok", "B-1")->backupId, first->backupId);
    EXPECT_NE(adapter.getBackupId(host(), "dev-1", other, "tok", "B-1")->backupId, first->backupId);

    // The header, not the document, names the backup id.
    answer(kCloud + "/files/chunk/",
           {.body = "<backup-file><file-name>a</file-name><backupId>from-body</backupId></backup-file>"});
    auto withoutHeader = adapter.getBackupId(host(), "dev-1", report, "tok", "B-1");
    // The document was read, so there is a result; only its id is missing, because the body's
    // "from-body" is not used.
    ASSERT_TRUE(withoutHeader.has_value());
    EXPECT_EQ(withoutHeader->backupId, std::nullopt);
}

TEST_F(ControlDocuments, BackupIdIsAbsentForAnyOtherAnswerOrFailure) {
    BackupAdapter adapter("acme", keystore);
    BackupTO file;
    file.fileName = "a.txt";
    file.abstractFilePath = "ROOT/home/alice";
    // The header offers an id in this reply and the next, yet neither a 404 nor an unreadable
    // document may yield one.
    answer(kCloud + "/files/chunk/", {.status = 404, .headers = {{"backupId", "bk-9"}}, .body = "<backup-file/>"});
    EXPECT_EQ(adapter.getBackupId(host(), "dev-1", file, "tok", "B-1"), std::nullopt);
    answer(kCloud + "/files/chunk/", {.headers = {{"backupId", "bk-9"}}, .body = "not a document"});
    EXPECT_EQ(adapter.getBackupId(host(), "dev-1", file, "tok", "B-1"), std::nullopt);
    // A failed connection gives an absent result here and raises nothing, unlike the group policy
    // and status requests.
    EXPECT_EQ(adapter.getBackupId(closedHost(), "dev-1", file, "tok", "B-1"), std::nullopt);

    // A file name may hold a line break; it never reaches a header.
    cloud().reset();
    // Put into a header unchanged, this name would add a second fileName line. The call has to
    // fail before sending, which the empty request list confirms.
    file.fileName = "a\nfileName: b.txt";
    EXPECT_EQ(adapter.getBackupId(host(), "dev-1", file, "tok", "B-1"), std::nullopt);
    EXPECT_TRUE(cloud().requests().empty());
}

// --- Devices

TEST_F(ControlDocuments, DeviceRecordOn200Only) {
    BackupAdapter adapter("acme", keystore);
    auto device = adapter.getUserForDevice(host(), "tok", "dev-2");
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->deviceId, "12");
    EXPECT_EQ(device->deviceUid, "dev-2");
    EXPECT_EQ(device->deviceName, "B\xC3\xBCro-PC");
    EXPECT_EQ(device->deviceOsType, "Windows 10");
    EXPECT_EQ(device->userName, "alice");
    // The record carries the blocked flag, so callers can learn it from this one request.
    EXPECT_TRUE(device->blocked);

    EXPECT_EQ(adapter.getUserForDevice(host(), "tok", "dev-unknown"), std::nullopt);  // 404
    // No connection looks the same to the caller as the 404 above: no record, and no exception.
    EXPECT_EQ(adapter.getUserForDevice(closedHost(), "tok", "dev-1"), std::nullopt);
    // Empties the records, so the final check speaks for the two calls below alone.
    cloud().reset();
    // The device id becomes part of the path, where ".." with a slash would lead to another
    // resource. Such an id and a missing one are refused before sending.
    EXPECT_EQ(adapter.getUserForDevice(host(), "tok", "../dev-1"), std::nullopt);
    EXPECT_EQ(adapter.getUserForDevice(host(), "tok", std::nullopt), std::nullopt);
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(ControlDocuments, XmlAnswersAreReadInTheEncodingTheyDeclare) {
    const std::string utf8 = "B\xC3\xBCro-PC";
    // The same name in ISO-8859-1, where the umlaut is the single byte FC, which is not valid
    // UTF-8 in this place.
    const std::string latin1 = "B\xFCro-PC";
    auto device = [](const std::string& declaration, const std::string& name) {
        return declaration + "<device-info><device-name>" + name + "</device-name></device-info>";
    };
    const std::string utf8Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string latin1Declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
    };
    // A declaration in the document settles the encoding. Without one the charset of the content
    // type decides, and without either UTF-8 is assumed. Reading a Latin-1 body as UTF-8 would
    // damage the name or fail the parse.
    const std::vector<Case> cases = {
        {"UTF-8 declared, no charset", "application/xml", device(utf8Declaration, utf8)},
        {"no declaration, no charset", "text/xml", device("", utf8)},
        {"no declaration, charset UTF-8", "application/xml; charset=UTF-8", device("", utf8)},
        {"no declaration, charset ISO-8859-1", "application/xml; charset=ISO-8859-1", device("", latin1)},
        {"ISO-8859-1 declared, no charset", "application/xml", device(latin1Declaration, latin1)},
        {"ISO-8859-1 declared and charset", "text/xml; charset=iso-8859-1", device(latin1Declaration, latin1)},
    };
    BackupAdapter adapter("acme", keystore);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(kCloud + "/getDeviceInfo/dev-1", {.headers = {{"Content-Type", c.contentType}}, .body = c.body});
        auto read = adapter.getUserForDevice(host(), "tok", "dev-1");
        ASSERT_TRUE(read.has_value());
        // Whatever the encoding on the wire, the name is held in UTF-8, so the rows share one
        // expected value.
        EXPECT_EQ(read->deviceName, utf8);
    }
}

TEST_F(ControlDocuments, DeviceListInTheServersOrder) {
    MediaAdapter adapter("acme", keystore);
    auto devices = adapter.getListOfDeviceOnCloud("localhost", port());
    ASSERT_TRUE(devices.has_value());
    // The size is fixed first because the lines below read both elements by index.
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].deviceUid, "dev-1");
    EXPECT_EQ((*devices)[0].deviceName, "laptop");
    EXPECT_FALSE((*devices)[0].blocked);
    EXPECT_EQ((*devices)[1].deviceId, "12");
    EXPECT_EQ((*devices)[1].deviceName, "B\xC3\xBCro-PC");
    EXPECT_EQ((*devices)[1].deviceOsType, "Windows 10");
    EXPECT_EQ((*devices)[1].userName, "alice");
    EXPECT_TRUE((*devices)[1].blocked);

    // No devices is a valid answer and gives an empty list, to be told apart from the absent list
    // of the replies below.
    cloud().setState(R"({"devices": []})");
    devices = adapter.getListOfDeviceOnCloud("localhost", port());
    ASSERT_TRUE(devices.has_value());
    EXPECT_TRUE(devices->empty());

    answer(kCloud + "/device/all/", {.status = 404, .body = "<devices/>"});
    EXPECT_EQ(adapter.getListOfDeviceOnCloud("localhost", port()), std::nullopt);
    answer(kCloud + "/device/all/", {.body = "<files/>"});
    EXPECT_EQ(adapter.getListOfDeviceOnCloud("localhost", port()), std::nullopt);
    // Only a failed exchange raises. A 404 or a document of another kind was answered by the
    // server and gives an absent list.
    EXPECT_TRUE(startsWith(raised([&] { adapter.getListOfDeviceOnCloud(closedHost(), std::nullopt); }),
                           "Exception Failed to connect"));
}

// --- Backed-up base folders

TEST_F(ControlDocuments, BackedUpFoldersWithTheirBackupIds) {
    BackupAdapter adapter("acme", keystore);
    auto folders = adapter.getListOfBackedUpFolders("localhost", port(), "tok");
    ASSERT_TRUE(folders.has_value());
    // Names and ids are gathered as pairs, so one comparison covers the order, the number of
    // entries and which id belongs to which folder.
    std::vector<std::pair<std::string, std::string>> read;
    for (const auto& entry : folders->fileElementList) {
        EXPECT_TRUE(entry->isFolder);
        read.emplace_back(orNull(entry->fileName), orNull(entry->backupId));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {{"Documents", "bk-1"}, {"B\xC3\xBCro", "bk-2"}};
    EXPECT_EQ(read, expected);

    // The first reply has a readable document with a bad status, the second a good status with a
    // document broken off inside its tag. Each alone must be enough for an absent list.
    for (const auto& reply :
         {testing::CloudReply{.status = 500, .body = "<files/>"}, testing::CloudReply{.body = "<files"}}) {
        answer(kCloud + "/backup/base/all", reply);
        EXPECT_EQ(adapter.getListOfBackedUpFolders("localhost", port(), "tok"), std::nullopt) << reply.status;
    }
    // The whole message is compared: for this request nothing follows the prefix, not even the
    // reason for the failed connection.
    EXPECT_EQ(raised([&] { adapter.getListOfBackedUpFolders(closedHost(), std::nullopt, "tok"); }), "Exception :");
}

// --- Storage use

TEST_F(ControlDocuments, StorageUseIsTheSumOfTheFolders) {
    struct Case {
        const char* folders;  // the test cloud's folder list
        float consumed;
    };
    // The sizes are sent as text and added up: 1.5 and 2.25 give 3.75, and no folders give 0.
    const std::vector<Case> cases = {
        {R"([{"folder-name": "Documents", "size": "1.5"}, {"folder-name": "Pictures", "size": "2.25"}])", 3.75F},
        {R"([{"folder-name": "Documents", "size": "0.5"}])", 0.5F},
        {R"([{"folder-name": "Empty", "size": "0"}, {"folder-name": "Music", "size": "4096"}])", 4096.0F},
        {"[]", 0.0F},
    };
    CloudAdapter adapter("acme", keystore);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folders);
        // Each case needs fresh records, because the target is checked on the only request.
        cloud().reset();
        cloud().setState(std::string(R"({"folders": )") + c.folders + "}");
        CloudStorageTO storage = adapter.getCloudStorageInfo("localhost", port());
        // An exact comparison of floats works here because the sizes and their sums are exact in
        // binary. A size such as 0.1 would need a tolerance.
        EXPECT_EQ(storage.consumedStorage, c.consumed);
        EXPECT_EQ(storage.totalSizeLimit, 0.0F);
        EXPECT_EQ(onlyRequest().target, "/acme/files/root");
    }
}

TEST_F(ControlDocuments, StorageUseOfOtherAnswersAndFailures) {
    CloudAdapter adapter("acme", keystore);
    // The body names a size of 3, so the expected 0 shows that a reply with status 503 is not
    // added up.
    answer("/acme/files/root", {.status = 503,
                                .body = "<cloud-information><folder-list><folder-info><size>3</size>"
                                        "</folder-info></folder-list></cloud-information>"});
    CloudStorageTO storage = adapter.getCloudStorageInfo("localhost", port());
    EXPECT_EQ(storage.consumedStorage, 0.0F);
    EXPECT_EQ(storage.totalSizeLimit, 0.0F);

    // The size is no number and the document is not closed either. On a success this raises, while
    // the 503 above quietly gives zeros.
    answer("/acme/files/root", {.body = "<cloud-information><folder-list><folder-info><size>lots</size>"});
    EXPECT_TRUE(startsWith(raised([&] { adapter.getCloudStorageInfo("localhost", port()); }), "Exception ::"));
    // The failed connection shares the prefix of the unreadable document; the text after it names
    // the cause.
    EXPECT_TRUE(startsWith(raised([&] { adapter.getCloudStorageInfo(closedHost(), std::nullopt); }),
                           "Exception ::Failed to connect"));
}

// --- Push notifications

TEST_F(ControlDocuments, NotificationsOfTheUser) {
    // The list belongs to the user "a b", whose name holds a space to test the path. The escapes
    // in the raw string are left for the cloud's JSON reader to resolve.
    cloud().setState(R"({"notifications": {"a b": [
        {"action-by-user": "admin", "action": "3", "timestamp": "1700000000000", "display-msg": "Backup policy changed"},
        {"action-by-user": "admin", "action": "7", "timestamp": "1700000001000", "display-msg": "Gr\u00fc\u00dfe"}]}})");
    NotificationAdapter adapter("acme", keystore);
    auto list = adapter.checkMessageFromServer("localhost", port(), "ignored", "a b", "tok");
    ASSERT_TRUE(list.has_value());
    // Must hold before the two entries are read by index.
    ASSERT_EQ(list->pushNotificationListElements.size(), 2u);
    const auto& first = list->pushNotificationListElements[0];
    EXPECT_EQ(first.actionByUserName, "admin");
    EXPECT_EQ(first.action, 3);
    EXPECT_EQ(first.timestamp, 1700000000000);
    EXPECT_EQ(first.displayMsg, "Backup policy changed");
    // The literal is split because a hex escape takes in all hex digits that follow, and the "e"
    // would become part of the last one.
    EXPECT_EQ(list->pushNotificationListElements[1].displayMsg,
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    auto seen = onlyRequest();
    // The space in the user name has to travel as %20, since a bare one would end the target in
    // the request line.
    EXPECT_EQ(seen.target, kCloud + "/get/allnotif/user/a%20b/");
    // The third argument is accepted but must not turn up in the body.
    EXPECT_EQ(seen.body.find("ignored"), std::string::npos);

    // The cloud holds nothing for this user and still answers with a document, so the list is
    // empty and not absent.
    list = adapter.checkMessageFromServer("localhost", port(), "ignored", "bob", "tok");
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->pushNotificationListElements.empty());
}

// A 421, an action that is no number, a closed port and a missing user name all give an absent
// list. None of them may raise, in contrast to the device list, where a failed connection does.
TEST_F(ControlDocuments, NotificationsAreAbsentForAnyOtherAnswerOrFailure) {
    NotificationAdapter adapter("acme", keystore);
    const std::string path = kCloud + "/get/allnotif/user/alice/";
    answer(path, {.status = 421, .body = "<push-notification-list/>"});
    EXPECT_EQ(adapter.checkMessageFromServer("localhost", port(), "", "alice", "tok"), std::nullopt);
    answer(path, {.body = "<push-notification-list><push-notification-element><action>x</action>"
                          "</push-notification-element></push-notification-list>"});
    EXPECT_EQ(adapter.checkMessageFromServer("localhost", port(), "", "alice", "tok"), std::nullopt);
    EXPECT_EQ(adapter.checkMessageFromServer(closedHost(), std::nullopt, "", "alice", "tok"), std::nullopt);
    EXPECT_EQ(adapter.checkMessageFromServer("localhost", port(), "", std::nullopt, "tok"), std::nullopt);
}

// --- Support request as a document

TEST_F(ControlDocuments, SupportDocumentIsWrittenAndSent) {
    NewSupportElement support;
    support.id = "1";
    support.timestamp = "1700000000000";
    support.userName = "J\xC3\xBCrgen";
    support.deviceName = "laptop";
    support.cloudName = "acme";
    LogFileInfoElement logFile;
    logFile.filename = "Quillon.error";
    logFile.size = "2048";
    // The file entry is added so that the nested list is written too, which the search for its
    // name below confirms.
    support.fileElementList->logFiles.push_back(logFile);

    // Built without a cloud name, which is passed with each message instead.
    SupportAdapter adapter(keystore);
    EXPECT_TRUE(adapter.sendSupportMessage("acme", support, host()));
    // The id is kept by the adapter from the last accepted message and is fetched after the call,
    // which itself only tells success or failure.
    EXPECT_EQ(adapter.getRequestID(), "SR-1");
    auto seen = onlyRequest();
    EXPECT_EQ(seen.header("Content-Type"), "application/xml");
    // UTF-8 on the wire.
    EXPECT_NE(seen.body.find("<user-name>J\xC3\xBCrgen</user-name>"), std::string::npos) << seen.body;
    EXPECT_NE(seen.body.find("<fileName>Quillon.error</fileName>"), std::string::npos) << seen.body;

    // The support service refuses anything but a support document.
    EXPECT_FALSE(adapter.sendSupportMessage("acme", Text("<devices/>"), host()));
    // The refused message has not replaced the id, so it still belongs to the earlier one. The
    // result of the call has to be checked before the id is used.
    EXPECT_EQ(adapter.getRequestID(), "SR-1");

    // A document that XML cannot carry sends nothing.
    cloud().reset();
    // The control character 07 is not allowed in XML 1.0, not even as a character reference, so
    // the document cannot be written.
    support.userName = std::string("bell\x07");
    // The failure comes up while the document is being written and is reported as false, before
    // any connection is made.
    EXPECT_FALSE(adapter.sendSupportMessage("acme", support, host()));
    EXPECT_TRUE(cloud().requests().empty());
}

}  // namespace
}  // namespace quillon
