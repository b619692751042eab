#pragma once
// Registration of the menu extension on Linux: a link to the file manager's
// module, named like the module, in the file manager's extension folder.
// Only a link to a file of that name is ours: anything else of that name is
// left alone and refuses the registration.

#include <cstdint>
#include <filesystem>

namespace quillon::shellext {

// The extension folder: QUILLON_FM_EXTENSION_DIR when set, else the folder
// the file manager's development files name.
std::filesystem::path extensionFolder();

// Makes (or renews) the link to `module`. S_OK_CODE; E_ACCESSDENIED_CODE
// when a foreign file holds the name; E_FAIL_CODE when the folder is missing
// or cannot be written, or the module is missing.
std::int32_t linkModule(const std::filesystem::path& folder, const std::filesystem::path& module);

// Removes our link; S_OK_CODE also when there is none. E_ACCESSDENIED_CODE
// when a foreign file holds the name; E_FAIL_CODE when removing fails.
std::int32_t unlinkModule(const std::filesystem::path& folder, const std::filesystem::path& module);

}  // namespace quillon::shellext
