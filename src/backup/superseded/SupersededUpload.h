#pragma once
// What the two uploaders of the earlier backup path share: the policy values,
// the machine check, the part folder and the cutting of a file into parts,
// the whole-file upload straight to the cloud with its 15 attempts, the
// address refresh, the gateway re-selection, the one-minute waits (on the
// platform's sleeper, cut short by a stop) and the run's totals.
//
// Parts are written into the shared per-file part folder beside the file
// (MultiThreadBackupUpload::partFolderFor), registered in flight while they
// exist and removed when the file is done; no command is run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/ActivityHistoryDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/BackupStatisticsDAO.h"
#include "db/DatabaseFiles.h"
#include "model/BaseJob.h"
#include "model/InFlightArtefacts.h"
#include "model/TransferObjects.h"

namespace quillon {

class BackupAdapter;
struct ChunkFileElement;

// What a run may replace (tests, the driver); absent members take the agent's own.
struct SupersededUploadHooks {
    // The privacy gateway for the backup type; absent when none answers.
    std::function<Text(const Text& backupType)> chooseGateway;
    // Used physical memory in percent; absent when it cannot be read.
    std::function<std::optional<double>()> usedMemory;
    // The cloud-address lookup (three addresses); false when it failed.
    std::function<bool(std::span<Text> addresses, std::span<Text> ports)> lookupAddresses;
};

class SupersededUpload : public BaseJob {
  public:
    static constexpr std::chrono::milliseconds WAIT{60000};
    static constexpr int DIRECT_ATTEMPTS = 15;
    static constexpr int GATEWAY_ATTEMPTS = 30;
    static constexpr int CHUNK_RETRIES = 30;
    static constexpr const char* STARTED = "STARTED";
    static constexpr const char* COMPLETED = "COMPLETED";
    static constexpr const char* FAILED = "FAILED";

    SupersededUpload(std::string threadName, Text uploadIP, std::optional<int> port, Text cloudName, Text token,
                     Text keyStorePath, std::vector<DedupTO> dedupSet, DatabaseFiles files,
                     SupersededUploadHooks hooks);
    ~SupersededUpload() override;

    // Cancels the request in flight; any thread.
    virtual void abortUploadProcesses();
    // Stops the run: sets isTerminated, wakes its waits and cancels the
    // request in flight.
    void stop();
    // Used physical memory in percent; 0 when it cannot be read.
    virtual double checkSystemUsage();
    // Writes the bytes as the whole content of a new file.
    virtual void write(std::string_view bytes, const std::filesystem::path& file);

    // ---- Policy values (the first stored backup policy) -----------------------
    std::optional<BackupPolicyTO> firstPolicy();
    // cpuUtilization; 80 without a policy.
    std::int32_t getCpuUtilFromUser();
    // pftSize when pftEnabled is "true", else 0; 0 without a policy.
    std::int32_t getCurrentPolicyPFTSize();
    // maxVersions (0 without a policy); sets the legal-hold setting.
    std::int32_t getMaxVersionsFromPolicy();

    // A file is cut when its size in MiB is at least the threshold (never
    // for a folder or a threshold of 0).
    static bool isChunkable(bool isFolder, std::int64_t length, double thresholdMiB);
    // Cuts the file into parts of `chunkBytes` in `folder`, named by `name`
    // (1-based number, MD5 of the part); returns the names in order. A
    // missing or empty file gives none. Throws std::runtime_error when the
    // file cannot be read, a part cannot be written, or the file changes
    // length while it is cut (the parts written are left to the caller).
    std::vector<std::string> cutIntoParts(const std::filesystem::path& file, const std::filesystem::path& folder,
                                          std::int64_t chunkBytes,
                                          const std::function<std::string(int, const std::string&)>& name);

    // ---- Addresses -----------------------------------------------------------------
    // The cloud address to use next (see the lookup's three addresses).
    Text updateIpToUse(int a, int b, const Text& current);
    // Waits a minute, then the gateway to use: none when `gateway` answers
    // its ping, else the policy's choice for the backup type.
    Text sleepAndGetNearestGateway(const Text& gateway);

    // The run's figures (tests, the driver).
    std::atomic<std::int32_t> uploadCount{0};
    std::atomic<std::int64_t> totalUploadSize{0};
    Text uploadIPForGateway;
    Text prevIPForGateway;
    Text isFileDedup = "";
    std::int32_t serverErrorRetryCounter = 1;
    std::map<std::string, std::string> dedupHashMap;
    Text backupType = "ALL";

  protected:
    // The settings' user name in lower case.
    static std::string lowerUserName();
    // Waits a minute; false when a stop ended the wait.
    bool waitAMinute();
    // The backup policy switch and the external-storage choice of the settings.
    static bool policyOn();
    static bool externalStorage();
    // The machine check: true (after the fail code 912, the statistics and
    // the notice) when the used memory reached the policy's limit.
    bool machineLimitReached();
    // Adds the entry's size to the totals and the activity row.
    void updateTotalUploadSize(const BackupTO& entry);
    // The completion of a stored file: count, totals, BKUP_STAT uploaded.
    void completeFile(const BackupTO& entry);
    // Keeps the entry's status (and gateway) in this uploader's table.
    virtual void storeStatus(const BackupTO& entry) = 0;

    // The part folder of the entry, made empty and registered in flight.
    std::string createChunkFolder(const BackupTO& entry);
    // Removes the part folder with its content and its registration.
    void deleteChunkFolder(const BackupTO& entry);

    // False (after resetting the status holder's file and, with
    // `recordFailure`, BKUP_STAT failed "File Not Found" or "File Modified")
    // when the local file is gone, or has a later time or another length
    // than the crawl saw.
    bool localFileAsCrawled(const BackupTO& entry, bool recordFailure);
    // The whole file straight to the cloud (folders: headers only).
    bool uploadFile(BackupTO& entry);
    bool handleHttpRequests(BackupTO& entry);
    Text uploadIP_;
    std::optional<int> port_;
    const Text cloudName_, token_, keyStorePath_;
    std::vector<DedupTO> dedupSet_;
    const DatabaseFiles files_;
    SupersededUploadHooks hooks_;
    std::shared_ptr<BackupAdapter> backUpAdapter;
    BackupStatisticsDAOImpl backupStatisticsDAOImpl;
    BackupActivityHistoryDAOImpl backupActivityHistoryDAOImpl;
    BackupPolicyDAOImpl backupPolicyDAOImpl;

    // Sends the parts one request each, as the server asks for them (see
    // the one-retry rule and the retry bound); true when the server has them all.
    bool uploadChunkFiles(BackupTO& entry, const std::string& chunkPath, ChunkFileElement& chunk,
                          const std::string& firstChunkName, bool gateway, std::int32_t versions);
    // Asks the cloud to store the sent parts as the file; its status (0 when
    // no answer came).
    int storeChunks(const BackupTO& entry, const ChunkFileElement& chunk, std::int32_t versions);

  private:
    std::map<std::string, InFlightArtefacts::Registration> partFolders_;
};

}  // namespace quillon
