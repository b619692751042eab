/*
 * Carries the backup calls to the server, mostly through exchange with three parts: one callable
 * builds the request, one turns the reply into the result, and a handler or FailurePolicy settles
 * what an HttpFailure becomes. An unexpected HTTP status is not a failure in this sense; the reply
 * callable deals with it. Failed requests for policies, status, containers and the folder list are
 * raised, so that they can't pass for an answer, while the reports and several lookups log the
 * failure and return a fallback. Host, token and device identity come in with the arguments, so
 * these functions keep nothing between calls.
 */
#include "api/BackupAdapter.h"

#include <nlohmann/json.hpp>

#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "model/elements/ObjectUtils.h"
#include "model/xml/Xmlparser.h"
#include "platform/Log.h"

namespace quillon {

namespace {

// constinit guarantees constant initialization, so the logger is ready before the dynamic
// initializers of any source file run.
constinit const logging::FileLogger backupAdapterLog{"BackupAdapter"};

// An absent value becomes JSON null instead of an empty string, so the key stays in the document
// and "absent" remains distinct from "empty".
nlohmann::json jsonText(const Text& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The headers carry these words; std::to_string(true) would send "1" instead.
const char* flag(bool value) {
    return value ? "true" : "false";
}

// The failures of the status and container requests; called while the
// HttpFailure is being handled.
[[noreturn]] void raiseReadFailure(const HttpFailure& e) {
    // Both branches throw the same type and differ in the text, and just the second one logs.
    // std::current_exception() attaches the HttpFailure as the cause, which works only inside a
    // catch handler: called elsewhere it would yield a null pointer and the cause would be lost.
    if (e.kind() == HttpFailure::Kind::Protocol)
        throw CrawlAdapterException(std::string("ClientProtocol Exception ") + e.what(), std::current_exception());
    backupAdapterLog()->error("IOException {}", e.what());
    throw CrawlAdapterException(std::string("Exception :") + e.what(), std::current_exception());
}

// A failure logged under the name of its kind.
void logByKind(const HttpFailure& e) {
    // Returns normally, so a caller that needs a result must supply it afterwards, as
    // sendBackupStatistics does with false. A request without a result can use this function
    // directly as its failure handler.
    backupAdapterLog()->error("{}{}", BaseAdapter::failureKindText(e.kind()), e.what());
}

// The failures of the policy request: a network failure is logged by its
// kind and raised as a protocol failure, like a protocol failure itself.
[[noreturn]] void raisePolicyFailure(const HttpFailure& e) {
    // The first three kinds are logged here because the exception text no longer shows the kind. A
    // refused connection, for example, is logged with its kind text and then falls through, so the
    // caller sees "ClientProtocol Exception ..." exactly as for a protocol failure.
    switch (e.kind()) {
        case HttpFailure::Kind::NoRoute:
        case HttpFailure::Kind::ConnectRefused:
        case HttpFailure::Kind::UnknownHost:
            backupAdapterLog()->error("{}{}", BaseAdapter::failureKindText(e.kind()), e.what());
            [[fallthrough]];
        case HttpFailure::Kind::Protocol:
            throw CrawlAdapterException(std::string("ClientProtocol Exception ") + e.what(), std::current_exception());
        default:
            // Protocol was taken above, so this call ends in the logging branch of
            // raiseReadFailure and the text starts with "Exception :".
            raiseReadFailure(e);
    }
}

}  // namespace

GroupPolicyElementList BackupAdapter::getGroupPolicyElement(const std::string& host, const Text& deviceName,
                                                            const Text& token, const Text& deviceUUID,
                                                            const Text& userName, const Text& devicePolicyFlag) {
    // An absent flag counts as false. "TRUE" selects the device policy, while "1" or "yes" selects
    // the group policy. This one value picks both the path and the parser below, and the two must
    // stay in step because the two answers are different documents.
    const bool devicePolicy = devicePolicyFlag && equalsIgnoreCase(*devicePolicyFlag, "true");
    return exchange(
        [&] {
            auto r = request("GET",
                             cloudUri(host, std::nullopt, devicePolicy ? "/get/deviceBackupPolicy/" : "/groupPolicy"));
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            r.headers.set("deviceName", deviceName);
            r.headers.set("token", token);
            r.headers.set("deviceUUID", deviceUUID);
            r.headers.set("userName", userName);
            return r;
        },
        [&](const HttpReply& reply) {
            GroupPolicyElementList result;
            // The empty list stands for a status other than 200 as well as for a body from which
            // the parser got nothing, and the log line tells the first case apart. A failed
            // request throws instead.
            if (reply.status != HttpStatusCodes::HTTP_OK) {
                backupAdapterLog()->info("Response Code {}", reply.status);
                return result;
            }
            const std::string text = xmlText(reply);
            backupAdapterLog()->info("REsponse: {}", text);
            if (devicePolicy) {
                if (auto list = Xmlparser::parseGroupPolicyElementListResponse(text)) result = std::move(*list);
            } else if (auto policy = Xmlparser::parseGroupPolicyElementResponse(text)) {
                // The group answer holds a single policy. Wrapping it as a list of one gives
                // callers the same type for both paths.
                result.groupPolicyElement.push_back(std::move(*policy));
            }
            return result;
        },
        [](const HttpFailure& e) -> GroupPolicyElementList { raisePolicyFailure(e); });
}

std::string BackupAdapter::isBackupPolicyEnabled(const std::string& host, const Text& userName,
                                                 const Text& deviceUUID) {
    // The answer rests on the status alone and the body isn't read: 200 gives the word "true",
    // while 204 or 404 gives "false". A failed request takes the raising policy, so it isn't
    // reported as "false". An absent user name is an empty path segment, whereas the userName
    // header gets the Text as it is.
    return exchange(
        [&] {
            auto r = request(
                "GET", cloudUri(host, std::nullopt, "/check/groupPolicy/" + pathSegment(orEmpty(userName)) + "/"));
            r.headers.set("content-type", APPLICATION_XML);
            r.headers.set("userName", userName);
            r.headers.set("deviceUUID", deviceUUID);
            return r;
        },
        [&](const HttpReply& reply) {
            backupAdapterLog()->info("Response: {}", reply.status);
            return std::string(reply.status == HttpStatusCodes::HTTP_OK ? "true" : "false");
        },
        FailurePolicy::raising(backupAdapterLog(), "ClientProtocol Exception "));
}

bool BackupAdapter::isBackupPolicyLatest(const std::string& host, const Text& deviceUUID, const Text& lastModifiedTime,
                                         const Text& token, const Text& userName, const Text& productVersion,
                                         const Text& syncPolicy) {
    return exchange(
        [&] {
            auto r = request("GET", cloudUri(host, std::nullopt, "/check/backupPolicy/version"));
            r.headers.set("content-type", APPLICATION_XML);
            r.headers.set("deviceUUID", deviceUUID);
            r.headers.set("lastModifiedTime", lastModifiedTime);
            r.headers.set("token", token);
            r.headers.set("userName", userName);
            r.headers.set("productVersion", productVersion);
            r.headers.set("syncPolicy", syncPolicy);
            return r;
        },
        [&](const HttpReply& reply) {
            // The result is false in one case: a 200 reply whose isLatestVersion header is present
            // and isn't "true" in any letter case. So 200 with "False" gives false, while 200
            // without the header and a 500 both fall through to true, which counts an unclear
            // answer as up to date. A caller that refreshes on false therefore acts on a definite
            // statement from the server.
            if (reply.status == HttpStatusCodes::HTTP_OK) {
                if (Text latest = reply.firstHeader("isLatestVersion")) {
                    bool result = equalsIgnoreCase(*latest, "true");
                    backupAdapterLog()->info("Policy latest: {}", result);
                    return result;
                }
            } else {
                backupAdapterLog()->info("Response for policy latest: {}", reply.status);
            }
            backupAdapterLog()->info("returning true..........");
            return true;
        },
        FailurePolicy::raising(backupAdapterLog(), "exception case from refresh policy "));
}

std::optional<BackupElement> BackupAdapter::getBackupId(const std::string& host, const Text& deviceUUID,
                                                        const BackupTO& file, const Text& token,
                                                        const Text& batchIdForBackup) {
    return exchange(
        [&] {
            auto r = request("GET", cloudUri(host, std::nullopt, "/files/chunk/"));
            // The file is identified by headers, so the path is the same for every file and names
            // with slashes or spaces need no path encoding. The filePath header takes the
            // abstractFilePath member.
            r.headers.set("fileName", file.fileName);
            r.headers.set("filePath", file.abstractFilePath);
            r.headers.set("token", token);
            r.headers.set("deviceUUID", deviceUUID);
            r.headers.set("batchIdForBackup", batchIdForBackup);
            return r;
        },
        [&](const HttpReply& reply) -> std::optional<BackupElement> {
            // An empty result covers a status other than 200 and a body that can't be parsed;
            // neither throws here.
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
            auto element = Xmlparser::parseBackupElementResponse(xmlText(reply));
            // The id comes from the reply header and replaces whatever the parser put in that
            // field. Without the header the element is still returned, with a null backupId, so a
            // present element doesn't prove that there is an id.
            if (element) element->backupId = reply.firstHeader("backupId");
            return element;
        },
        FailurePolicy::returning(backupAdapterLog(), "Exception getting Backup ID :"));
}

BackupStatusElement BackupAdapter::getBackupStatus(const std::string& host, const Text& token, const Text& jobType,
                                                   const Text& deviceName, const Text& deviceUUID,
                                                   const Text& userName) {
    return exchange(
        [&] {
            auto r = request("GET", cloudUri(host, std::nullopt, "/get/backupstatus"));
            r.headers.set("token", token);
            r.headers.set("jobType", jobType);
            r.headers.set("deviceName", deviceName);
            r.headers.set("userName", userName);
            r.headers.set("deviceUUID", deviceUUID);
            return r;
        },
        [&](const HttpReply& reply) {
            // Read before the status is checked, because the batch id is handed back for every
            // status. A missing header becomes an empty string, which the log line and the result
            // both use.
            const std::string batchId = orEmpty(reply.firstHeader("batchId"));
            backupAdapterLog()->info("get backup status responseCode: {} batchID:{}", reply.status, batchId);
            BackupStatusElement result;
            if (reply.status == HttpStatusCodes::HTTP_OK) {
                auto parsed = Xmlparser::parseBackupStatusElementResponse(xmlText(reply));
                // An unreadable status is no status: the caller asks again rather
                // than take an empty one for the device's last backup.
                if (!parsed) throw CrawlAdapterException("Exception :the backup status answer could not be read");
                result = std::move(*parsed);
            }
            // These two assignments must come after the parsed element is moved in, since that
            // move replaces the whole object and would wipe them. A 404 with batchId "7" thus
            // returns an otherwise default element with batchId "7" and responseCode 404, and the
            // caller has to look at responseCode before using the other fields.
            result.batchId = batchId;
            result.responseCode = reply.status;
            return result;
        },
        [](const HttpFailure& e) -> BackupStatusElement { raiseReadFailure(e); });
}

std::optional<ContainerListElement> BackupAdapter::getContainerDetails(const std::string& host, const Text& deviceUUID,
                                                                       const Text& userName) {
    return exchange(
        [&] {
            // A POST without a body; the user and the device travel in the headers.
            auto r = request("POST", cloudUri(host, std::nullopt, "/getContainer/"));
            r.headers.set("userName", userName);
            r.headers.set("deviceUUID", deviceUUID);
            return r;
        },
        [&](const HttpReply& reply) -> std::optional<ContainerListElement> {
            backupAdapterLog()->info("Response Code {}", reply.status);
            // An empty result here means that the server did answer, because a failed request goes
            // to raiseReadFailure and throws.
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
            return Xmlparser::parseContainerListElementResponse(xmlText(reply));
        },
        [](const HttpFailure& e) -> std::optional<ContainerListElement> { raiseReadFailure(e); });
}

std::optional<DisplayTo> BackupAdapter::getUserForDevice(const std::string& host, const Text& token,
                                                         const Text& deviceUUID) {
    return exchange(
        [&] {
            // The device id goes out twice: as a path segment, where an absent one becomes an
            // empty string, and as a header with the Text unchanged.
            auto r = request("GET", cloudUri(host, std::nullopt, "/getDeviceInfo/" + pathSegment(orEmpty(deviceUUID))));
            r.headers.set("token", token);
            r.headers.set("deviceUUID", deviceUUID);
            return r;
        },
        [&](const HttpReply& reply) -> std::optional<DisplayTo> {
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
            auto device = Xmlparser::parseDeviceResponse(xmlText(reply));
            // This test must precede the conversion, since dereferencing an empty optional is
            // undefined behaviour.
            if (!device) return std::nullopt;
            return ObjectUtils::convertToDevice(*device);
        },
        FailurePolicy::returning(backupAdapterLog(), "Exception :"));
}

std::optional<FileListElement> BackupAdapter::getListOfBackedUpFolders(const std::string& host, std::optional<int> port,
                                                                       const Text& token) {
    return exchange(
        [&] {
            // The port is the caller's choice here, where most requests in this class pass
            // std::nullopt to cloudUri.
            auto r = request("GET", cloudUri(host, port, "/backup/base/all"));
            r.headers.set("token", token);
            r.headers.set("backupIdEnabled", "true");
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            return r;
        },
        [&](const HttpReply& reply) -> std::optional<FileListElement> {
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
            // An answer that cannot be read is logged by the reader.
            return Xmlparser::parseFileListElementResponse(xmlText(reply));
        },
        [](const HttpFailure& e) -> std::optional<FileListElement> {
            // The reason is written to the log because the exception text below is the bare
            // prefix. Code that needs the reason later has to unwrap the attached HttpFailure.
            backupAdapterLog()->error("Exception getting List Of BackedUp Folders{}", e.what());
            throw CrawlAdapterException("Exception :", std::current_exception());
        });
}

std::string BackupAdapter::sendCurrentBakupStatus(const std::string& host, const Text& deviceUUID,
                                                  const ContainerBackupStatusTo& status, bool update, const Text& token,
                                                  const Text& jobId) {
    // Dropping the status makes an empty id ambiguous: it can mean a status other than 200 or a
    // 200 reply without a JobID header. Callers that must tell these apart need reportBackupJob.
    return reportBackupJob(host, deviceUUID, status, update, token, jobId).jobId;
}

BackupAdapter::JobReportAnswer BackupAdapter::reportBackupJob(const std::string& host, const Text& deviceUUID,
                                                              const ContainerBackupStatusTo& status, bool update,
                                                              const Text& token, const Text& jobId) {
    return exchange(
        [&] {
            // The update flag changes the path and nothing else; headers and body are built the
            // same way for a new job and a known one.
            auto r =
                request("POST", cloudUri(host, std::nullopt, update ? "/updateBackupJob/" : "/registerBackupJob/"));
            r.headers.set("content-type", "application/json");
            r.headers.set("deviceUUID", deviceUUID);
            r.headers.set("token", token);
            r.headers.set("containerName", status.containerName);
            r.headers.set("containerType", status.containerType);
            r.headers.set("currentStep", std::to_string(status.currentStep));
            r.headers.set("status", status.status);
            // The job id and the end time travel as headers and have no key in the JSON body,
            // while processId, totalSteps, backupJobType and startTime are in the body alone. A
            // new field therefore has to be placed deliberately in one or both.
            r.headers.set("jobId", jobId);
            r.headers.set("endTime", status.endTime);
            r.headers.set("backupSizeOnDiskInBytes", status.backupSizeOnDiskInMB);
            // The library reads a braced list as an object when every element is a pair that
            // starts with a string. One entry of another shape would turn the whole body into an
            // array.
            nlohmann::json body = {
                {"containerName", jsonText(status.containerName)},
                {"containerType", jsonText(status.containerType)},
                {"status", jsonText(status.status)},
                {"processId", jsonText(status.processId)},
                {"currentStep", status.currentStep},
                {"deviceUUID", jsonText(deviceUUID)},
                {"totalSteps", jsonText(status.totalSteps)},
                {"backupJobType", jsonText(status.backupJobType)},
                {"backupSizeOnDiskInBytes", jsonText(status.backupSizeOnDiskInMB)},
                {"startTime", jsonText(status.startTime)},
            };
            // Every non-ASCII character is escaped, so the text is the same bytes
            // in any ASCII-based character set the server may read it with.
            std::string text = body.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
            // An indent of -1 keeps the document on one line, so it takes one log line. The
            // replace handler substitutes U+FFFD for invalid UTF-8, where the default handler
            // would throw and the job would go unreported because of one odd name.
            backupAdapterLog()->info("Request JSON : {}", text);
            r.body = text;
            return r;
        },
        [&](const HttpReply& reply) {
            // The status is stored first, so a refused report still shows why: a 500 returns {500,
            // ""}. A 200 without the JobID header returns {200, ""}, so status 200 alone doesn't
            // promise a usable id.
            JobReportAnswer answer{reply.status, {}};
            if (reply.status != HttpStatusCodes::HTTP_OK) return answer;
            answer.jobId = orEmpty(reply.firstHeader("JobID"));
            backupAdapterLog()->info("jobId : {}", answer.jobId);
            return answer;
        },
        FailurePolicy::returning(backupAdapterLog(), "Exception "));
}

bool BackupAdapter::sendBackupStatistics(std::string_view gzipBytes, const std::string& host, std::optional<int> port,
                                         bool completeBackup, const Text& token) {
    return exchange(
        [&] {
            Text uri = cloudUri(host, port, "/save/statistics/");
            backupAdapterLog()->info("URI: {}", orNull(uri));
            auto r = request("POST", uri);
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            // Nothing is compressed here. The caller passes finished gzip bytes, and this header
            // tells the server to unpack them before reading the XML; plain text passed in would
            // be labelled wrongly.
            r.headers.set(CONTENT_ENCODING, GZIP_ENCODING);
            r.headers.set("complete-backup", flag(completeBackup));
            // Both headers carry the same flag, so a complete backup is also announced as a first
            // crawl.
            r.headers.set("firstCrawl", flag(completeBackup));
            r.headers.set("token", token);
            // Copies by the length of the view, so zero bytes inside the gzip data don't cut it
            // short, and the request owns its body independently of the caller's buffer.
            r.body = std::string(gzipBytes);
            return r;
        },
        [&](const HttpReply& reply) {
            backupAdapterLog()->info("Response Code : {}", reply.status);
            // Success is exactly 200; a 201 or 204 gives false, the same as a failed request.
            return reply.status == HttpStatusCodes::HTTP_OK;
        },
        [](const HttpFailure& e) {
            logByKind(e);
            return false;
        });
}

void BackupAdapter::sendBackupFileStatistics(const std::string& document, const std::string& host,
                                             std::optional<int> port, const Text& userName, const Text& token) {
    // There is no result, so the log is the one place where the outcome shows: a status of any
    // value is written and accepted, and a failed request goes to logByKind, which doesn't throw.
    exchange(
        [&] {
            Text uri = cloudUri(host, port, "/save/files/ah/");
            backupAdapterLog()->info("URI: {}", orNull(uri));
            auto r = request("POST", uri);
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            r.headers.set("userName", userName);
            r.headers.set("token", token);
            r.body = document;
            return r;
        },
        [&](const HttpReply& reply) { backupAdapterLog()->info("Response Code : {}", reply.status); }, logByKind);
}

Text BackupAdapter::sendEmailNotification(const BackupOrRestoreStatusTo& status) {
    // Returns the batch id whether or not the server took the report, so a non-null id is no sign
    // of success.
    return postBatchReport(status).first;
}

Text BackupAdapter::reportBatch(const BackupOrRestoreStatusTo& status) {
    auto [batchId, taken] = postBatchReport(status);
    // A null result means that the report wasn't taken. If status.batchId is "42" and the server
    // answers 500 without a batchId header, this returns null, while sendEmailNotification returns
    // "42" for the same answer.
    return taken ? batchId : Text();
}

std::pair<Text, bool> BackupAdapter::postBatchReport(const BackupOrRestoreStatusTo& status) {
    return exchange(
        [&] {
            // The whole report travels in headers and no body is set. The numeric members need
            // std::to_string, while uploadedFiles is already text and may be absent.
            auto r = request("POST", cloudUri(orEmpty(status.ip), std::nullopt, "/backupBatch/save"));
            r.headers.set("token", status.token);
            r.headers.set("batchStatus", status.status);
            r.headers.set("batchId", status.batchId);
            r.headers.set("jobType", status.jobType);
            r.headers.set("deviceName", status.deviceName);
            r.headers.set("noOfFiles", std::to_string(status.totalCount));
            r.headers.set("errorCode", std::to_string(status.errorCode));
            r.headers.set("deviceUUID", status.deviceUUID);
            r.headers.set("uploadedSize", std::to_string(status.totalUploadSize));
            r.headers.set("uploadedFiles", status.totalUploadedCount);
            // Two counts go out under similar names: noOfFiles above is totalCount, and
            // totalNoOfFiles is crawlCount.
            r.headers.set("totalNoOfFiles", std::to_string(status.crawlCount));
            r.headers.set("crawlTimestamp", status.crawlTimeStamp);
            r.headers.set("isFullBackup", flag(status.isFullBackup));
            r.headers.set("diskSpaceDetails", status.diskSpaceDetails);
            r.headers.set("configuredBackupFolder", status.policyConfiguredFolders);
            return r;
        },
        [&](const HttpReply& reply) {
            Text batchId = reply.firstHeader("batchId");
            // The server's id wins because it may differ from the one sent; without the header the
            // caller's own id is kept, which may itself be null.
            if (!batchId) batchId = status.batchId;
            backupAdapterLog()->info("Send email notification Response Code:{} batchID:{} Status:{}", reply.status,
                                     orNull(batchId), orNull(status.status));
            // Any 2xx status counts as taken, a wider test than the plain 200 used by most
            // requests here: 201 and 204 pass, 302 and 404 don't.
            return std::pair<Text, bool>(batchId, reply.status >= 200 && reply.status < 300);
        },
        [&](const HttpFailure& e) {
            backupAdapterLog()->error("Exception in sendEmailNotification: {}", e.what());
            // The caller's id is returned with false, so a report that got no reply still names
            // its batch but is not counted as taken.
            return std::pair<Text, bool>(status.batchId, false);
        });
}

int BackupAdapter::getDecoupleResponse(const std::string& host, const Text& deviceUUID, const Text& token) {
    return exchange(
        [&] {
            auto r = request(
                "POST", cloudUri(host, std::nullopt, "/device/" + pathSegment(orEmpty(deviceUUID)) + "/decoupled/"));
            r.headers.set("token", token);
            return r;
        },
        [&](const HttpReply& reply) {
            backupAdapterLog()->info("Response for Decouple Machine {}", reply.status);
            // The status is passed on without judging it, so the caller decides which values mean
            // decoupled. The fallback 0 can't be mistaken for one, as HTTP statuses have three
            // digits.
            return reply.status;
        },
        FailurePolicy::returning(backupAdapterLog(), "Exception :"), 0);  // no reply, so no status to return
}

BackupCheckTO BackupAdapter::addFolderToBackup(const std::string& host, std::optional<int> port,
                                               const std::string& document, const Text& token) {
    return exchange(
        [&] {
            Text uri = cloudUri(host, port, "/backup/addfolder");
            backupAdapterLog()->info("Current URL:{} BackupElementXml:{}", orNull(uri), document);
            auto r = request("POST", uri);
            r.headers.set("content-type", APPLICATION_XML);
            r.headers.set("token", token);
            r.body = document;
            return r;
        },
        [&](const HttpReply& reply) {
            // The second argument marks a conflict. 200 and 201 give the body with false, 409
            // gives the body with true, and any other status gives no text and false. A false flag
            // alone is therefore no success: a 500 also has it, and the status or the missing text
            // must be checked.
            if (reply.status == HttpStatusCodes::HTTP_OK || reply.status == HttpStatusCodes::HTTP_CREATED)
                return BackupCheckTO(reply.text(), false, reply.status);
            if (reply.status == HttpStatusCodes::HTTP_CONFLICT) return BackupCheckTO(reply.text(), true, reply.status);
            return BackupCheckTO(std::nullopt, false, reply.status);
        },
        FailurePolicy::raising(backupAdapterLog(), "ClientProtocol Exception "));
}

int BackupAdapter::pingGatewayIP(const std::string& gatewayHost) {
    // An unreachable gateway is an ordinary outcome of a ping, so the failure policy returns
    // instead of raising. It takes two prefixes, which keep network and protocol failures apart in
    // the log.
    return ping(formHttpsUri(gatewayHost, std::string(PRIVACY_GATEWAY_URL) + "/ping/"), backupAdapterLog(),
                "PING RESPONSE FOR GATEWAY IS ",
                FailurePolicy::returning(backupAdapterLog(), "IOException ", "ClientProtocolException "));
}

int BackupAdapter::pingOssory(const std::string& host) {
    // The same check as the gateway ping with another root path and log text, so a change in how
    // failures are treated belongs in both.
    return ping(formHttpsUri(host, std::string(OSSORY_ROOT) + "/ping/"), backupAdapterLog(),
                "The ping response for ossory is:",
                FailurePolicy::returning(backupAdapterLog(), "IOException ", "ClientProtocolException "));
}

}  // namespace quillon
