#pragma once
// The installed version of the agent or of the service. Each program is
// installed with a version file (its path is an installation setting); the
// version is the file's text with blanks and control characters removed at
// both ends. The last version read is kept process-wide.

#include <filesystem>

#include "model/Text.h"

namespace quillon {

class VersionHelper {
  public:
    VersionHelper() = delete;

    // Reads the service's version (true) or the agent's (false) and keeps it:
    // absent when the file is missing or holds no version. When the file
    // cannot be read, "Exception while Reading Version Details: " is logged
    // and the previous version stays.
    static void readVersionDetails(bool forService);
    static Text getProductVersion();
    static void setProductVersion(Text version);

    // The version file of the agent or the service.
    static std::filesystem::path versionFile(bool forService);
    // The version in the file; absent when the file is missing or holds only
    // blanks. Throws std::system_error when it exists but cannot be read.
    static Text readVersionFile(const std::filesystem::path& file);
};

}  // namespace quillon
