#pragma once
// The per-file uploader of the earlier backup path: takes the listed entries
// one after the other on a thread of its own. A small file goes up whole in
// one request (straight to the cloud, or through a privacy gateway when the
// policy chooses external storage); a large one is cut into parts of
// CHUNK_SIZE bytes that are sent one by one as the server asks for them and
// then stored as the file. The image table BKIT, BKUP_STAT and the current
// activity row follow as files complete; the rows of failed entries leave
// BKIT at the end, so the next crawl offers those files again.
//
// A row left "STARTED" by an interrupted run is resumed first, through the
// gateway it went through; any other such row becomes "FAILED".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/superseded/SupersededUpload.h"
#include "db/BackUpImageDAO.h"
#include "model/elements/FileElements.h"

namespace quillon {

class BackUpUpload : public SupersededUpload {
  public:
    static constexpr std::int64_t CHUNK_SIZE = 524288;

    BackUpUpload(Text cloudAddress, std::optional<int> port, Text cloudName, Text token,
                 std::vector<BackupTO> uploadList, DatabaseFiles files, Text keyStorePath,
                 std::vector<DedupTO> dedupSet, SupersededUploadHooks hooks = {});
    ~BackUpUpload() override;

    void run() override;

    // Registers the entry with the cloud; the backup id it answers.
    Text putEntryInPortal(const BackupTO& entry);
    // Cuts the file into "part%09d.<md5>" parts of CHUNK_SIZE bytes.
    std::vector<std::string> splitAndWrite(const std::filesystem::path& file, const std::filesystem::path& folder);
    // "part%09d.<md5>".
    static std::string chunkName(int number, const std::string& md5);

    // The entries; the failed ones leave it at the end of the run.
    std::vector<BackupTO> uploadList;
    // The entries that failed in the last run (tests).
    std::vector<BackupTO> failedList;

  protected:
    // BKIT: the row of the entry's name and path is replaced.
    void storeStatus(const BackupTO& entry) override;

  private:
    void resumeInterruptedRow();
    void uploadEntry(BackupTO& entry, bool gateway, double threshold);
    void uploadInParts(BackupTO& entry, bool gateway);
    bool uploadFileViaGateway(BackupTO& entry);
    bool handleHttpRequestsFromGateway(BackupTO& entry);
    void fail(BackupTO& entry);

    BackUpImageDAOImpl backUpImageDAOImpl;
    Text runGateway_;  // the gateway chosen at the start of the run
};

}  // namespace quillon
