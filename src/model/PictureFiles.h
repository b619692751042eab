#pragma once
// Where the agent's pictures are on disk: under "resource" / "img" beside the
// program, as the package installs them, or in the folder QUILLON_RESOURCE_DIR
// names (which holds "img"). The tray, its busy animation and the windows
// look their pictures up here, so that none depends on the working folder
// the agent was started from.

#include <filesystem>
#include <string>

namespace quillon {

class PictureFiles {
  public:
    PictureFiles() = delete;

    static constexpr const char* RESOURCE_DIR_ENV = "QUILLON_RESOURCE_DIR";

    // The installed picture of that file name.
    static std::filesystem::path path(const std::string& name);
    // A picture named by a path: as it stands when that file exists (a
    // relative path is taken from the working folder), else a relative path
    // that ends in "img" / <name>, or a bare name, is looked up with
    // path(<name>), so that "resource/img/Tray.png" is found from any
    // working folder.
    static std::filesystem::path locate(const std::string& given);
};

}  // namespace quillon
