#pragma once
// Deletes local entries the cloud no longer holds, but only what this device
// has not changed since the snapshot it is judged against; whatever holds a
// change stays on the disk.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/ImageTableDAO.h"
#include "model/TransferObjects.h"
#include "model/fs/SyncPath.h"

namespace quillon {

class UnchangedDeleter {
  public:
    // True for an entry (platform folder path, name) that waits for upload:
    // it holds a change and is kept.
    using Pending = std::function<bool(const std::string& path, const std::string& name)>;

    // Pending uploads as keys of path, NUL and name.
    UnchangedDeleter(ImageTableImpl& snapshot, std::string snapshotTable,
                     const std::unordered_set<std::string>& pendingUploads);
    UnchangedDeleter(ImageTableImpl& snapshot, std::string snapshotTable, Pending pendingUpload);

    // Deletes the entry `name` of `folder` (at wire path `where`); false when
    // anything was kept or could not be removed.
    bool remove(const fs::SyncFolder& folder, const fs::SyncPath& where, const std::string& name);

    // Entries left on the disk because they hold a change: they leave the
    // snapshot, so the next run offers them to the server again.
    std::vector<FileTO> kept;
    // Entries unchanged here that could not be removed (no permission, a
    // read-only folder, ...): they hold nothing new, so they keep their
    // snapshot rows and their deletion waits until it can be done.
    std::vector<FileTO> failed;

    // The folder path of `p` as the tables hold it.
    static std::string platformPath(const fs::SyncPath& p);

  private:
    // Ordered: a folder ends as the worst of what it holds.
    enum class Outcome { Removed, Failed, Kept };
    Outcome removeEntry(const fs::SyncFolder& folder, const fs::SyncPath& where, const std::string& name);
    bool unchanged(const fs::SyncFolder& folder, const std::string& path, const std::string& name,
                   const struct stat& st);
    void keep(const std::string& path, const std::string& name, bool isFolder);
    void fail(const std::string& path, const std::string& name, bool isFolder);

    ImageTableImpl& store;
    std::string table;
    Pending pending;
};

}  // namespace quillon
