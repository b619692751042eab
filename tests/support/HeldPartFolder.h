#pragma once
// A part folder that another transfer holds while the transfer under test
// starts: a transfer of this process (its folder registered as in flight) or
// of another process (the folder locked as a transfer locks it). The folder
// holds one part; it is let go with the object.

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "model/InFlightArtefacts.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

namespace quillon::testing {

class HeldPartFolder {
  public:
    HeldPartFolder(const std::filesystem::path& folder, const std::string& part, bool inThisProcess) {
        writeFile(folder / part, "1");
        if (inThisProcess) {
            inFlight_.emplace(folder.string());
            return;
        }
        lock_ = platform::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("the part folder cannot be locked: " + folder.string());
    }

    // The other transfer ends: its folder is neither registered nor locked.
    void letGo() {
        inFlight_.reset();
        lock_ = platform::UniqueFd();
    }

  private:
    std::optional<InFlightArtefacts::Registration> inFlight_;
    platform::UniqueFd lock_;
};

}  // namespace quillon::testing
