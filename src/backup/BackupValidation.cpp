/*
 * Talks to the cloud before an upload: it asks how the previous backup ended, then sends the added
 * and deleted files in groups and collects the files the server does not want. The two chunk
 * methods feed Groups, which calls sendGroup for each full group and once more at the end.
 * sendGroup packs the request, sendWebRequest sends it and turns the reply into files and dedup
 * pairs, and retryUsingUpdatedIp tries further addresses. A failed validation surfaces as an
 * exception, so earlier groups may already be answered and stored when a later one raises.
 */
#include "backup/BackupValidation.h"

#include <charconv>
#include <mutex>

#include "api/BackupAdapter.h"
#include "db/BackupGenerationsDAO.h"
#include "model/BaseJob.h"
#include "model/Checkpoints.h"
#include "model/Exceptions.h"
#include "model/elements/ObjectUtils.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/Xmlparser.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger backupValidationLog{"NewBackUpJob"};

// Accepts a whole decimal number and nothing else: "443" gives 443, while "443x", " 443" and a
// number too large for int give no value. The constructor reads the crawl limit with it too, so no
// port range is checked here.
std::optional<int> parsePort(const Text& text) {
    if (!text || text->empty()) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// No answer, or an answer that another address may give better.
bool worthAnotherAddress(const std::optional<GzipTO>& reply) {
    return !reply || reply->responseCode == 404 || reply->responseCode == 400;
}

// Both callers join this test with isBadRequest, so 400, 404, 500 and 503 are treated alike when
// the status is asked for.
bool isServerDown(int code) {
    return code == 400 || code == 503 || code == 500;
}

bool isBadRequest(int code) {
    return code == 404;
}

// The backup run's store: the dedup pairs go to Dedup_Table.
class DedupTableStore final : public ValidationStore {
  public:
    explicit DedupTableStore(NewBackupImageDAOImpl& imageDao) : imageDao_(imageDao) {}
    // A failed insert is logged and the validation goes on; sendWebRequest still adds the pairs to
    // dedupToSet.
    void dedupsAnswered(const std::vector<DedupTO>& dedups) override {
        if (!dedups.empty() && !imageDao_.insertListOfDedupsIntoTable(dedups))
            backupValidationLog()->error("Error in insert dedup entries{}", "");
    }
    void groupAnswered(const std::vector<BackupTO>&, const std::vector<BackupTO>&) override {}

  private:
    NewBackupImageDAOImpl& imageDao_;
};

}  // namespace

BackupValidation::BackupValidation(BaseJob& job, BackupAdapter& adapter, NewBackupImageDAOImpl& imageDao)
    : BackupValidation(job, adapter, std::make_unique<DedupTableStore>(imageDao)) {}

BackupValidation::BackupValidation(BaseJob& job, BackupAdapter& adapter, ValidationStore& store)
    : job_(job), adapter_(adapter), store_(store) {
    if (auto limit = parsePort(SettingHelper::getBackupCrawlLimit())) crawlFileLimit = *limit;
    refreshAddress = [] { SettingHelper::checkAndUpdateIpAddress(); };
}

BackupValidation::BackupValidation(BaseJob& job, BackupAdapter& adapter, std::unique_ptr<ValidationStore> store)
    : BackupValidation(job, adapter, *store) {
    // Moving the pointer leaves the store object where it is, so the reference store_, bound
    // before this line, stays valid for as long as ownStore_ holds it.
    ownStore_ = std::move(store);
}

BackupValidation::~BackupValidation() = default;

// --- Status ---------------------------------------------------------------------

BackupStatusElement BackupValidation::requestStatus() {
    // The values are read from the settings on every call, so a round that follows refreshAddress
    // picks up a changed address without being handed it.
    return adapter_.getBackupStatus(orEmpty(SettingHelper::getCurrentCloudIpAddress()),
                                    SettingHelper::readTokenFromFile(), "BACKUP", SettingHelper::getDeviceName(),
                                    SettingHelper::getDeviceUUId(), SettingHelper::getUserName());
}

std::optional<BackupStatusElement> BackupValidation::getStatusOfBackup() {
    BackupStatusElement answer;
    try {
        answer = requestStatus();
    } catch (const std::exception& e) {
        passFaults(e);
        backupValidationLog()->error("Error in get backup status.{}", e.what());
        return retryBackupStatusUsingUpdatedIp();
    }
    const int code = answer.responseCode;
    // These codes take the same path as a failed request, since a refreshed address may help. 420
    // and 421 concern the device or the session, so they set a flag on the job and raise instead.
    if (isBadRequest(code) || isServerDown(code)) return retryBackupStatusUsingUpdatedIp();
    if (code == 421) {
        job_.sessionExpired = true;
        throw CrawlAdapterException("Session Expired");
    }
    if (code == 420) {
        job_.deviceBlocked = true;
        throw CrawlAdapterException(" User Device Blocked");
    }
    return answer;
}

// The first round starts at once, and the wait doubles after each failed one: 60000, 120000,
// 240000 and 480000 ms, 15 minutes in all if none is cut short.
std::optional<BackupStatusElement> BackupValidation::retryBackupStatusUsingUpdatedIp() {
    platform::Sleeper& sleeper = platform::current().sleeper();
    std::int64_t wait = FIRST_STATUS_WAIT_MS;
    auto pause = [&]() {
        backupValidationLog()->info("SleepTime is{}", wait);
        bool slept = sleeper.sleepFor(std::chrono::milliseconds(wait), job_.stopToken());
        wait *= 2;
        return slept && !job_.stopRequested();
    };
    for (int round = 0; round < STATUS_ROUNDS; ++round) {
        try {
            refreshAddress();
            BackupStatusElement answer = requestStatus();
            const int code = answer.responseCode;
            if (code == 200) return answer;
            // Any other code is an answer and goes to the caller as it is; the job's flags are set
            // by getStatusOfBackup on the first answer alone.
            if (!isBadRequest(code) && !isServerDown(code)) return answer;
            backupValidationLog()->info("response code:{}", code);
        } catch (const CrawlAdapterException& e) {
            // Of the exceptions, only this one leads to a pause and another round; the handler
            // below ends the retry without an answer.
            backupValidationLog()->error("Crawl Exception  getting backup status so retry..{}", e.what());
        } catch (const std::exception& e) {
            passFaults(e);
            backupValidationLog()->error("Error while getting backup status{}", e.what());
            return std::nullopt;
        }
        if (!pause()) {
            backupValidationLog()->info("Thread interupted error");
            return std::nullopt;
        }
    }
    // Four rounds without a usable answer: the run cannot learn how the
    // previous backup ended, so it gets no answer at all.
    return std::nullopt;
}

// --- Validation -------------------------------------------------------------------

void BackupValidation::convertBackupTOListToBackupElementList(const std::vector<BackupTO>& records,
                                                              FileEntries& elements) {
    elements.reserve(elements.size() + records.size());
    for (const auto& record : records) {
        auto element = std::make_shared<BackupElement>();
        ObjectUtils::copyBackupTOtoFileElement(record, *element);
        elements.push_back(std::move(element));
    }
}

// Collects the files into groups and sends each group when it is full; the
// last request carries what is left of both lists.
class BackupValidation::Groups {
  public:
    Groups(BackupValidation& owner, std::vector<BackupTO>& removeList) : owner_(owner), removeList_(removeList) {}

    void added(const BackupTO& file) { add(added_, file, true); }
    void deleted(const BackupTO& file) { add(deleted_, file, false); }
    // Sends even when both lists are empty, so a validation that gets this far makes at least one
    // request.
    void finish() { owner_.sendGroup(added_, deleted_, removeList_); }

  private:
    void add(std::vector<BackupTO>& group, const BackupTO& file, bool isAdded) {
        group.push_back(file);
        // With a limit of 500, 1200 added and 30 deleted files go out as two requests of 500 added
        // files and a last one with 200 added and 30 deleted. The size grows by one and clear()
        // returns it to zero, so testing for equality is enough.
        if (static_cast<std::int64_t>(group.size()) == owner_.crawlFileLimit) {
            if (isAdded)
                owner_.sendGroup(group, {}, removeList_);
            else
                owner_.sendGroup({}, group, removeList_);
            group.clear();
        }
    }

    BackupValidation& owner_;
    std::vector<BackupTO>& removeList_;
    std::vector<BackupTO> added_;
    std::vector<BackupTO> deleted_;
};

void BackupValidation::sendGroup(const std::vector<BackupTO>& added, const std::vector<BackupTO>& deleted,
                                 std::vector<BackupTO>& removeList) {
    BackupValidationElement element;
    element.filesToAddList = FileListElement{};
    element.filesToDeleteList = FileListElement{};
    convertBackupTOListToBackupElementList(added, element.filesToAddList->fileElementList);
    convertBackupTOListToBackupElementList(deleted, element.filesToDeleteList->fileElementList);
    auto bytes = CreateXmlObject::createGzipByteArrayForValidateBackUpRequest(element);
    if (!bytes) throw BaseException("gzip byte array is null,serialization failed");
    std::vector<BackupTO> notToAdd = sendWebRequest(*bytes);
    Checkpoints::pass("backup.validationAnswered");
    // The store must see the answer before the insert below, which moves the files out of
    // notToAdd. If the store raises, this group's files do not reach the remove list.
    store_.groupAnswered(notToAdd, deleted);
    removeList.insert(removeList.end(), std::make_move_iterator(notToAdd.begin()),
                      std::make_move_iterator(notToAdd.end()));
}

namespace {

// Name and path must both match, and every matching entry goes, duplicates included; the rest keep
// their order. Each added file is compared with the remove list until one matches, so the cost
// grows with both sizes.
void removeFiles(std::vector<BackupTO>& addedSet, const std::vector<BackupTO>& removeList) {
    if (removeList.empty()) return;
    std::erase_if(addedSet, [&](const BackupTO& f) {
        for (const auto& r : removeList)
            if (r.fileName == f.fileName && r.abstractFilePath == f.abstractFilePath) return true;
        return false;
    });
}

}  // namespace

std::vector<BackupTO> BackupValidation::chunkBackupFilesAndCallForUpload(std::vector<BackupTO>& addedSet,
                                                                         const std::vector<BackupTO>& deletedSet) {
    std::vector<BackupTO> removeList;
    Groups groups(*this, removeList);
    for (const auto& f : addedSet) groups.added(f);
    for (const auto& f : deletedSet) groups.deleted(f);
    groups.finish();
    backupValidationLog()->info("Final remove list size:{}", removeList.size());
    backupValidationLog()->info("Backuplist size before:{}", addedSet.size());
    // Done after the last group, so an exception on the way leaves addedSet as the caller gave it.
    removeFiles(addedSet, removeList);
    return removeList;
}

std::vector<BackupTO> BackupValidation::chunkCrawlRowsAndCallForUpload(NewBackUpCrawlDAOImpl& crawlDao,
                                                                       const std::vector<BackupTO>& deletedSet) {
    constexpr std::size_t kPage = 5000;
    std::vector<BackupTO> removeList;
    Groups groups(*this, removeList);
    std::int64_t after = 0;
    std::size_t total = 0;
    for (;;) {
        auto page = crawlDao.readNotStartedPage(after, kPage);
        // A failed read must not pass for the end of the table, or the rows behind it would go
        // unvalidated.
        if (!page) throw CrawlAdapterException("the crawl table could not be read");
        if (page->empty()) break;
        for (const auto& f : *page) groups.added(f);
        total += page->size();
        // The next page starts behind the restartId of this page's last row, which relies on rows
        // coming in rising restartId order. With 12000 rows the pages hold 5000, 5000 and 2000,
        // and the short one ends the loop; with 10000 a third, empty page does.
        after = page->back().restartId;
        if (page->size() < kPage) break;
    }
    for (const auto& f : deletedSet) groups.deleted(f);
    groups.finish();
    backupValidationLog()->info("Final remove list size:{}", removeList.size());
    backupValidationLog()->info("Backuplist size before:{}", total);
    return removeList;
}

std::vector<BackupTO> BackupValidation::sendWebRequest(const xml::Bytes& gzipBytes) {
    currentIP = orEmpty(SettingHelper::getCurrentCloudIpAddress());
    // The first attempt is sent without this port. It is kept so that retryUsingUpdatedIp can
    // write it back when a 503 makes it try no other address.
    currentPort = parsePort(SettingHelper::getCurrentHttpsPort());
    const std::string_view body(reinterpret_cast<const char*>(gzipBytes.data()), gzipBytes.size());
    std::optional<GzipTO> reply = adapter_.validateDeltaForBackUp(body, currentIP, std::nullopt, completeBackup,
                                                                  SettingHelper::readTokenFromFile());
    // A 503 enters the retry as well, but there it only brings an address refresh and a save of
    // the settings; the code comes back and ends below as " Server Error: 503".
    if (!reply || reply->responseCode == 404 || reply->responseCode == 400 || reply->responseCode == 503)
        reply = retryUsingUpdatedIp(gzipBytes, reply);
    if (!reply) throw CrawlAdapterException(" null gzipResponse (connection error)");
    const int code = reply->responseCode;
    if (code == 400 || code == 404)
        throw CrawlAdapterException(" HTTP_DEVICE_SESSION_EXPIRED or HTTP_BAD_REQUEST or HTTP_NOT_FOUND:" +
                                    std::to_string(code));
    if (code == 420) {
        job_.deviceBlocked = true;
        throw CrawlAdapterException(" User Device Blocked");
    }
    if (code == 421) {
        job_.sessionExpired = true;
        throw CrawlAdapterException("Session Expired");
    }
    if (code == 401) throw CrawlAdapterException("Unauthorized");
    if (code != 200) throw CrawlAdapterException(" Server Error: " + std::to_string(code));

    std::optional<BackupListResponseElement> parsed = Xmlparser::parseBackupListResponse(reply->response);
    if (!parsed) throw CrawlAdapterException(" backupListResponseElement; parsed response null");
    std::vector<BackupTO> notToAdd;
    // A reply without this list rejects no file and brings no dedup pairs, so the store is not
    // told of any.
    if (!parsed->filesNotToAddList) {
        backupValidationLog()->info("Dedup list is: {}", 0);
        return notToAdd;
    }
    std::vector<DedupTO> dedups =
        ObjectUtils::convertKeyValueElementToDedupTO(parsed->filesNotToAddList->md5AndDedupedIdList);
    backupValidationLog()->info("Dedup list is: {}", dedups.size());
    store_.dedupsAnswered(dedups);
    // Gathers the pairs of all answers over the life of this object. It is a vector despite its
    // name, so a pair answered twice is held twice.
    dedupToSet.insert(dedupToSet.end(), dedups.begin(), dedups.end());
    return ObjectUtils::convertFileElementToBackupTO(parsed->filesNotToAddList->fileElementList, Text("0"));
}

std::optional<GzipTO> BackupValidation::retryUsingUpdatedIp(const xml::Bytes& gzipBytes,
                                                            const std::optional<GzipTO>& previous) {
    refreshAddress();  // its failure ends the validation
    const std::string_view body(reinterpret_cast<const char*>(gzipBytes.data()), gzipBytes.size());
    const Text token = SettingHelper::readTokenFromFile();
    std::optional<GzipTO> reply = previous;
    // Each step runs only while there is no reply or a 400 or 404. It sets currentIP and
    // currentPort before its attempt, so at the end they name the address tried last.
    if (worthAnotherAddress(reply)) {
        currentIP = orEmpty(SettingHelper::getGaeLocalIpAddress());
        currentPort.reset();
        reply = adapter_.validateDeltaForBackUp(body, currentIP, std::nullopt, completeBackup, token);
    }
    if (worthAnotherAddress(reply)) {
        currentIP = orEmpty(SettingHelper::getPublicIpAddress());
        currentPort.reset();
        reply = adapter_.validateDeltaForBackUp(body, currentIP, std::nullopt, completeBackup, token);
        if (worthAnotherAddress(reply)) {
            // The public address is asked again with an explicit port only if the setting holds a
            // whole number. This reply replaces the earlier one, even when it is absent.
            if (auto port = parsePort(SettingHelper::getHttpsPort())) {
                currentPort = port;
                reply = adapter_.validateDeltaForBackUp(body, currentIP, currentPort, completeBackup, token);
            }
        }
    }
    if (!worthAnotherAddress(reply)) {
        // Any code except 400 and 404 leads here, even 420 or 500. Address and port are written
        // under one lock, so that code taking the same lock cannot find a new address beside an
        // old port; when no port was used, an empty Text replaces the saved one.
        std::lock_guard lock(SettingHelper::classLock());
        SettingHelper::setCurrentCloudIpAddress(currentIP);
        SettingHelper::setCurrentHttpsPort(currentPort ? Text(std::to_string(*currentPort)) : Text());
        SettingHelper::applyChangesForIpSettings();
    }
    return reply;
}

}  // namespace quillon
