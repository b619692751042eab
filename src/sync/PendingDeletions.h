#pragma once
// Deletions the cloud asked for that this device could not apply yet (a
// folder it may not read or change): kept in a record file beside the sync
// databases, each with its mini cloud, and tried again by every run until
// they are done. Their entries keep their snapshot rows meanwhile, so the
// files are never offered to the cloud as new.

#include <filesystem>
#include <vector>

#include "model/TransferObjects.h"

namespace quillon {

class PendingDeletions {
  public:
    explicit PendingDeletions(std::filesystem::path record) : record_(std::move(record)) {}

    // The entries waiting (folder path, name, folder flag and mini-cloud id);
    // empty when there are none or the record cannot be read (logged).
    std::vector<FileTO> read() const;
    // Replaces the record with these entries as one step (removes it when
    // there are none). Throws std::system_error.
    void write(const std::vector<FileTO>& entries) const;

  private:
    std::filesystem::path record_;
};

}  // namespace quillon
