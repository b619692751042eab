#pragma once
// The earlier single-thread sync uploader, kept beside the live worker
// (MultiThreadSyncUploadJob) and started in its place only when the
// installation setting "sync.upload.single.stream" is "true".
//
// One multipart stream to the privacy gateway per run, opened before the
// first row: files up to 5 MiB (5242880 bytes) go whole, larger ones in
// 512 KiB parts ("part%09d.<md5>" from 1, uncompressed) from a per-file part
// folder beside the file, followed by their part list. Folders go by PUT to
// the cloud address as in the live worker. No rate limit.
//
// A file's row is deleted (and the file counted) only after the stream's
// finish answered 200; any other end keeps the rows of every file written
// into the stream, removes their snapshot rows and sets the sync error flag.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/MultiPartBackupAdapter.h"
#include "model/fs/PartFolder.h"
#include "sync/SyncUploadWorker.h"

namespace quillon {

class SyncUploadJob : public SyncUploadWorker {
  public:
    static constexpr std::int64_t sizeFor5MB = 5242880;
    static constexpr std::int64_t PART_SIZE = 524288;
    static constexpr const char* SETTING = "sync.upload.single.stream";

    SyncUploadJob(std::string uploadIP, std::optional<int> port, std::string cloudName, std::string uploadTableURL,
                  std::string fullDevicePath, std::string currentImageTablePath, std::string basePathForImageTables,
                  std::string currentImageTableName, Text token, std::string keystorePath, Text uploadIPForGateway);
    ~SyncUploadJob() override;

    void run() override;

    // Splits the source into parts of PART_SIZE bytes in the open part folder
    // (through its descriptor only). Throws
    // std::system_error for read and write errors and std::runtime_error when
    // the source became shorter while it was read (finished parts stay).
    // `observer` (may be empty) hears the number of parts written so far.
    static std::vector<std::string> splitAndWrite(const std::filesystem::path& source, const fs::PartFolder& partFolder,
                                                  const std::function<void(int)>& observer = {});

  private:
    void runSteps();
    // False when the stream broke (the loop ends).
    bool uploadWholeFile(const FileTO& row, const std::filesystem::path& path);
    // Fills `st` for the file of the row; false when the row is settled
    // instead: the file is gone (row removed) or changed since the run
    // recorded it.
    bool stillAsRecorded(const FileTO& row, const std::filesystem::path& path, struct stat& st);
    bool uploadFileAsChunks(const FileTO& row, const std::filesystem::path& path);
    std::vector<std::pair<std::string, std::string>> fileHeaders(const FileTO& row, const std::string& gateway) const;
    // A section: the headers, then the body read from the file (checked for
    // changes while it is read, SteadyFile). Throws when the body fails.
    // The body is the file `name` of the part folder.
    void writeEntry(const std::vector<std::pair<std::string, std::string>>& headers, const fs::PartFolder& folder,
                    const std::string& name);
    void writeEntry(const std::vector<std::pair<std::string, std::string>>& headers, OpenedFile& body);
    void finishMultiStream();

    std::unique_ptr<MultiPartBackupAdapter> multiPartBackupAdapter;
    std::vector<FileTO> written;  // rows whose content is in the stream
};

// The single-thread uploader with its balloons on the tray.
class WindowsSyncSingleStreamUploadJob : public SyncUploadJob {
  public:
    WindowsSyncSingleStreamUploadJob(std::string uploadIP, std::optional<int> port, std::string cloudName,
                                     std::string uploadTableURL, std::string fullDevicePath,
                                     std::string currentImageTablePath, std::string basePathForImageTables,
                                     std::string currentImageTableName, Text token, Text uploadIPForGateway);
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override;
};

// The upload worker the sync run starts: WindowsSyncUploadJob, or the
// single-thread uploader when the setting says "true" (or `singleStream`
// asks for it).
std::unique_ptr<SyncUploadWorker> makeSyncUploadWorker(std::string uploadIP, std::optional<int> port,
                                                       std::string cloudName, std::string uploadTableURL,
                                                       std::string fullDevicePath, std::string currentImageTablePath,
                                                       std::string basePathForImageTables,
                                                       std::string currentImageTableName, Text token,
                                                       Text uploadIPForGateway,
                                                       std::optional<bool> singleStream = std::nullopt);

}  // namespace quillon
