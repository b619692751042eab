#pragma once
// The media upload worker (thread "Media Upload"): uploads the media files
// that the sync run's media step listed, one request per file to the cloud
// address, each after checking that the file is still there and unchanged
// (an MD5 only when its time is newer than the listed one), and records the
// uploaded files in the media snapshot table at the end.
//
// Results: 3/4 stored; 1006 (and 1011, a user quota) storage full: balloon,
// stop; 1007 no room for this file: balloon, next file; 1008 stop; 1009
// device blocked: stop; others: the file waits for a later run. A network
// failure renews the address (public address first) and tries once more.
//
// The sync run makes it with the constructor below and drives it through
// BaseJob: start(), join(), requestStop() (with abortUploadProcesses()).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/MediaAdapter.h"
#include "db/MediaDAO.h"
#include "model/BaseJob.h"
#include "model/TransferObjects.h"
#include "sync/UploadAddressRenewal.h"

namespace quillon {

class SyncMediaUploadJob : public BaseJob {
  public:
    static constexpr const char* THREAD_NAME = "Media Upload";

    SyncMediaUploadJob(std::string uploadIP, std::optional<int> port, std::string cloudName, Text token,
                       std::vector<MediaTO> uploadList, std::string mediaDbUrl, std::string keyStorePath);
    ~SyncMediaUploadJob() override;

    void run() override;
    // Cancels the upload request in flight (any thread).
    virtual void abortUploadProcesses();

    // Test seam: the cloud-address lookup of the renewal.
    void setAddressLookup(AddressLookupServices services) { addressServices = std::move(services); }

    // After the run: the files that were uploaded.
    const std::vector<MediaTO>& getUploadList() const { return uploadList; }
    int getUploadCount() const { return uploadCount; }
    const std::string& getUploadIP() const { return uploadIP; }

  private:
    bool uploadFile(const MediaTO& media);
    bool handleHttpRequests(const MediaTO& media);
    void showCounts(const Text& name);

    std::vector<MediaTO> uploadList;
    std::string uploadIP;
    std::optional<int> port;
    std::string cloudName;
    Text token;
    std::string keyStorePath;
    std::unique_ptr<MediaAdapter> mediaAdapter;
    MediaImageDAOImpl mediaImageDAOImpl;
    AddressLookupServices addressServices;
    int uploadCount = 0;
    int totalSize = 0;
};

class WindowsSyncMediaUploadJob : public SyncMediaUploadJob {
  public:
    // The key store comes from the settings.
    WindowsSyncMediaUploadJob(std::string uploadIP, std::optional<int> port, std::string cloudName, Text token,
                              std::vector<MediaTO> uploadList, std::string mediaDbUrl);
    // The balloon goes to the tray bridge.
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override;
};

}  // namespace quillon
