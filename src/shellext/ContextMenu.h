#pragma once
// The Linux menu extension object: one per menu the file manager builds. It
// keeps its selection to itself (two menus built at the same time on two
// threads do not mix), reads the agent's marker files, and starts the
// command program beside the library with the item's words.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shellext/core/Menu.h"

namespace quillon::shellext {

// Where the object finds what it reads and starts.
struct ExtensionPlaces {
    // The user's data folder (XDG_DATA_HOME, else HOME/.local/share); unset
    // when neither gives an absolute path.
    std::optional<std::filesystem::path> dataFolder;
    // The folder of the library: the command program lies beside it.
    std::filesystem::path libraryFolder;

    std::filesystem::path makerFolder() const { return *dataFolder / "Corvana"; }
    std::filesystem::path productFolder() const { return makerFolder() / "Quillon"; }
    std::filesystem::path settingsFolder() const { return productFolder() / "settings"; }
    std::filesystem::path lockFile() const { return productFolder() / "CorvanaMain.lock"; }
    std::filesystem::path iconsFolder() const {
        return makerFolder() / "resource" / "img" / "icons_for_shell_extension";
    }
    std::filesystem::path commandProgram() const { return libraryFolder / "corvana-shell-command"; }
};

// The data folder from the environment.
std::optional<std::filesystem::path> dataFolderFromEnvironment();

// The attribute word of a path as the menu compares it: directory 16, no
// write bit at all +1, a name with a leading dot +2; unset when the path
// cannot be examined.
std::optional<std::uint32_t> attributesOf(const std::filesystem::path& path);

// Objects alive and programs still running: the library may be unloaded
// only when both are zero.
std::atomic<long>& liveObjects();
std::atomic<long>& runningPrograms();

// Starts the program without a shell. With `wait`, waits for its end up to
// `limit`; a program still running then is left to end on its own. False
// when it cannot be started.
bool startProgram(const std::vector<std::string>& argv, bool wait, std::chrono::seconds limit);

// The longest the file manager's thread waits for the command program of
// "Show In Website" on Linux: the program only reads a marker and starts the
// browser, and the file manager is frozen while it waits.
inline constexpr std::chrono::seconds LINUX_SHOW_WEBSITE_WAIT{3};

class ContextMenu {
  public:
    using Attributes = std::function<std::optional<std::uint32_t>(const std::filesystem::path&)>;
    using Sink = std::function<void(std::uint32_t id, const std::string& text, const std::string& icon, bool parent)>;
    using Starter = std::function<bool(const std::vector<std::string>& argv, bool wait)>;

    explicit ContextMenu(ExtensionPlaces places);
    ~ContextMenu();
    ContextMenu(const ContextMenu&) = delete;
    ContextMenu& operator=(const ContextMenu&) = delete;

    // A background click (folder set, no paths) or a selection (paths).
    std::int32_t initialize(const char* folder, const char* const* paths, std::size_t count);
    // The one selected item's attribute word as the file manager knows it
    // (see attributesOf); the item is then not examined. Reset by initialize.
    void setItemAttributes(std::uint32_t attributes) { knownAttributes_ = attributes; }
    std::int32_t queryContextMenu(std::uint32_t idCmdFirst, std::uint32_t idCmdLast, std::uint32_t flags,
                                  const Sink& sink);
    std::int32_t invokeCommand(const char* verb, std::uint32_t offset);
    std::int32_t getCommandString(std::uint32_t offset, std::uint32_t kind, char* buffer, std::uint32_t size) const;

    // Tests replace the program start.
    void setStarter(Starter starter) { starter_ = std::move(starter); }
    // Tests replace the examination of the selected item (attributesOf); it
    // is asked only for one selected item inside the sync folder, never for
    // a path the menu need not know about (a slow or hung mount outside).
    void setAttributes(Attributes attributes) { attributes_ = std::move(attributes); }

  private:
    bool isInside() const;

    ExtensionPlaces places_;
    Starter starter_;
    Attributes attributes_;
    std::optional<std::uint32_t> knownAttributes_;
    SelectionState selection_;
    bool background_ = false;
    std::size_t selectionCount_ = 0;
};

}  // namespace quillon::shellext
