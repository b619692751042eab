/*
 * Works through a list of media files on a worker thread, sending them one after another and
 * keeping only the accepted ones. run() hands each entry to uploadFile(), which checks the file on
 * disk and then calls handleHttpRequests() to send it and turn the result code into success, a
 * skipped file or the end of the run. The steps share isTerminated, which some result codes set to
 * stop the loop, and uploadIP, which a renewed address replaces once it has worked. The accepted
 * entries become the new uploadList and go to the database in one insert after the loop.
 */
#include "sync/SyncMediaUploadJob.h"

#include <sys/stat.h>

#include <chrono>

#include "model/AdapterResponseCodes.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "model/NotificationHelper.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger syncMediaUploadJobLog{"SyncMediaUploadJob"};

constexpr int CLOUD_STORAGE_FULL_CODE = 1006;

std::int64_t nowMillis() {
    return platform::current().clock().nowMillis();
}

}  // namespace

// The adapter and the address lookup are built from the members, because the matching parameters
// have already been moved from. Members are initialised in declaration order, so cloudName and
// keyStorePath must stay declared before mediaAdapter and addressServices.
SyncMediaUploadJob::SyncMediaUploadJob(std::string uploadIP_, std::optional<int> port_, std::string cloudName_,
                                       Text token_, std::vector<MediaTO> uploadList_, std::string mediaDbUrl,
                                       std::string keyStorePath_)
    : BaseJob(THREAD_NAME),
      uploadList(std::move(uploadList_)),
      uploadIP(std::move(uploadIP_)),
      port(port_),
      cloudName(std::move(cloudName_)),
      token(std::move(token_)),
      keyStorePath(std::move(keyStorePath_)),
      mediaAdapter(std::make_unique<MediaAdapter>(cloudName, keyStorePath)),
      mediaImageDAOImpl(mediaDbUrl),
      addressServices(AddressLookupServices::real(cloudName, keyStorePath)) {}

SyncMediaUploadJob::~SyncMediaUploadJob() {
    // The worker thread uses the adapter, the list and the DAO held here, so it has to end before
    // they are destroyed.
    stopAndJoin();
}

void SyncMediaUploadJob::abortUploadProcesses() {
    if (mediaAdapter) mediaAdapter->cancelHttpPut();
}

void SyncMediaUploadJob::showCounts(const Text& name) {
    NotificationHelper::setFileBeingUploaded(name);
    NotificationHelper::setUploadCount(std::to_string(uploadCount) + "/" + std::to_string(totalSize));
}

void SyncMediaUploadJob::run() {
    try {
        uploadCount = 0;
        totalSize = static_cast<int>(uploadList.size());
        std::vector<MediaTO> uploaded;
        for (const auto& media : uploadList) {
            const auto before = nowMillis();
            syncMediaUploadJobLog()->error("@@@@@ Time before Media Upload file :{}", before);
            // Leaves the loop rather than the method, so the files accepted before a stop are
            // still recorded below.
            if (isTerminated) {
                syncMediaUploadJobLog()->error("isTerminated: ");
                break;
            }
            syncMediaUploadJobLog()->info("Media Uploading file :{}", orEmpty(media.fileName));
            if (uploadFile(media)) uploaded.push_back(media);
            syncMediaUploadJobLog()->info("@@@@@ total BackingUp time :{}", nowMillis() - before);
        }
        // From here getUploadList() returns the accepted files only, even when the insert below
        // fails.
        uploadList = std::move(uploaded);
        showCounts(std::string());
        if (!uploadList.empty() && !mediaImageDAOImpl.insertListIntoTable(uploadList))
            syncMediaUploadJobLog()->error(
                "The uploaded media files could not be recorded; they are offered again next run");
        NotificationHelper::setFileBeingBackedup(std::nullopt);
    } catch (const std::exception& e) {
        passFaults(e);
        syncMediaUploadJobLog()->error("Exception Occurred while backing up  file: {}", e.what());
        syncMediaUploadJobLog()->info("port>>{}", port ? std::to_string(*port) : std::string("null"));
    }
}

// Returns true only when the file counts as uploaded. After false the entry is left out of the
// recorded list, and run() goes on to the next one unless isTerminated was set.
bool SyncMediaUploadJob::uploadFile(const MediaTO& media) {
    syncMediaUploadJobLog()->debug("MD5: {}", orNull(media.md5checksum));
    showCounts(orEmpty(media.abstractFilePath) + orEmpty(media.fileName));
    const std::string path = orEmpty(media.clientData);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        syncMediaUploadJobLog()->info("file doesnt exist: {}", path);
        showCounts(std::string());
        return false;
    }
    // Whole milliseconds, to compare with lastModifiedTimestamp: 5 s and 250,000,000 ns give 5250.
    const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (!S_ISDIR(st.st_mode) && modified > media.lastModifiedTimestamp) {
        syncMediaUploadJobLog()->info("file modified: {}", path);
        const Text md5 = MD5Generator::generateMD5OfFile(path);
        // A newer time alone does not reject the file: with an equal digest its content is the
        // listed one and it is still sent. If either digest is missing, equality cannot be shown
        // and the file counts as changed.
        if (!md5 || !media.md5checksum || *md5 != *media.md5checksum) {
            showCounts(std::string());
            return false;
        }
    }
    if (!handleHttpRequests(media)) return false;
    // Only successful files are counted, so with 10 listed and 2 skipped the display ends at 8/10.
    ++uploadCount;
    if (media.fileName)
        showCounts(media.fileName);
    else
        NotificationHelper::setUploadCount(std::to_string(uploadCount) + "/" + std::to_string(totalSize));
    return true;
}

// Every result code returns, so only a CrawlAdapterException leads to another pass of the loop.
// Other exceptions leave this method and end the whole run in the catch block of run().
bool SyncMediaUploadJob::handleHttpRequests(const MediaTO& media) {
    std::string address = uploadIP;
    syncMediaUploadJobLog()->info("trying to upload meida file: {}", orEmpty(media.clientData));
    NotificationHelper::setMediaFileBeingUploaded(media.clientData);
    int tries = 0;
    while (true) {
        try {
            const int result = mediaAdapter->uploadMediaFile(media, address, orEmpty(media.clientData), token);
            switch (result) {
                case AdapterResponseCodes::FILE_UPLOAD_SUCCESS:
                case AdapterResponseCodes::FILE_UPLOAD_CONFLICT:
                    NotificationHelper::cloudSpaceExceeded = false;
                    // A renewed address is kept only after it has carried a file; later files then
                    // start with it instead of failing on the old one first.
                    if (address != uploadIP) uploadIP = address;
                    return true;
                case CLOUD_STORAGE_FULL_CODE:
                case AdapterResponseCodes::USER_STORAGE_EXCEEDED:
                    updateSystrayToolTipNotification("Cloud disk space full",
                                                     "  Your Corvana Installation has reached its maximum storage "
                                                     "limit.");
                    NotificationHelper::cloudSpaceExceeded = true;
                    isTerminated = true;
                    return false;
                case AdapterResponseCodes::FILE_TOO_LARGE_FOR_CLOUD_DISK_FULL:
                    updateSystrayToolTipNotification("Upload failed  ",
                                                     " The file " + orEmpty(media.fileName) +
                                                         "  could not be uploaded due to lack of disk space on the "
                                                         "server.");
                    return false;
                case AdapterResponseCodes::AUTH_TOKEN_ERROR:
                    isTerminated = true;
                    return false;
                case AdapterResponseCodes::DEVICE_BLOCKED:
                    SettingHelper::setDeviceBlocked(true);
                    isTerminated = true;
                    return false;
                default:
                    return false;
            }
        } catch (const CrawlAdapterException& e) {
            syncMediaUploadJobLog()->error("Exception occurred  CrawlAdapterException: {}", e.what());
            ++tries;
            Text next = renewMediaUploadAddress(0, 1, address, addressServices);
            if (!next || next->empty()) {
                syncMediaUploadJobLog()->info("currentUploadIPToUse is null");
                return false;
            }
            // The first failure makes tries 1 and goes round again with the renewed address; the
            // second makes it 2 and gives the file up. uploadIP is still unchanged then, so the
            // next file starts from the old address.
            if (tries >= 2) return false;
            address = *next;
        }
    }
}

WindowsSyncMediaUploadJob::WindowsSyncMediaUploadJob(std::string uploadIP_, std::optional<int> port_,
                                                     std::string cloudName_, Text token_,
                                                     std::vector<MediaTO> uploadList_, std::string mediaDbUrl_)
    : SyncMediaUploadJob(std::move(uploadIP_), port_, std::move(cloudName_), std::move(token_), std::move(uploadList_),
                         std::move(mediaDbUrl_), orEmpty(SettingHelper::getKeystorePath())) {}

void WindowsSyncMediaUploadJob::updateSystrayToolTipNotification(const std::string& title, const std::string& message) {
    UIHelper::updateSystrayToolTipNotification(title, message);
}

}  // namespace quillon
