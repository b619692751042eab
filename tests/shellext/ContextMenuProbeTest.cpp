// The menu object decides inside or outside the sync folder from the path
// alone: the selected item itself is examined only for one item inside (the
// file manager's thread waits on every examination; a slow or hung mount
// outside the sync folder must not freeze it).
#include <gtest/gtest.h>

#include "shellext/AgentProbe.h"
#include "shellext/ContextMenu.h"
#include "support/TempDir.h"

namespace quillon::shellext {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

bool agentRuns(const stdfs::path&) {
    return true;
}

TEST(ContextMenuProbe, OnlyOneItemInsideTheSyncFolderIsExamined) {
    TempDir dir;
    ExtensionPlaces places;
    places.dataFolder = dir / "data";
    places.libraryFolder = dir / "lib";
    stdfs::create_directories(places.settingsFolder());
    writeFile(places.settingsFolder() / "UserValidityFile.txt", "");
    writeFile(places.settingsFolder() / "CorvanaFolderPath.txt", (dir / "home").string());
    const std::string sync = (dir / "home" / "Corvana").string();
    setAgentProbe(&agentRuns);

    struct Case {
        const char* name;
        const char* folder;  // a background click
        std::vector<std::string> paths;
        std::vector<std::string> examined;
        std::size_t items;
    };
    const std::string outsideFolder = "/net/hung-mount/share";
    const std::vector<Case> cases = {
        {"one item outside", nullptr, {outsideFolder + "/big.iso"}, {}, 1},
        {"a folder beside the sync folder", nullptr, {sync + "X"}, {}, 1},
        {"several items inside", nullptr, {sync + "/a", sync + "/b"}, {}, 1},
        {"a background inside", sync.c_str(), {}, {}, 2},
        {"a background outside", outsideFolder.c_str(), {}, {}, 1},
        {"one item inside", nullptr, {sync + "/a.txt"}, {sync + "/a.txt"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextMenu menu(places);
        std::vector<std::string> examined;
        menu.setAttributes([&](const stdfs::path& path) -> std::optional<std::uint32_t> {
            examined.push_back(path.string());
            return 0u;
        });
        std::vector<const char*> raw;
        for (const auto& p : c.paths) raw.push_back(p.c_str());
        ASSERT_EQ(menu.initialize(c.folder, raw.empty() ? nullptr : raw.data(), raw.size()), S_OK_CODE);
        std::size_t items = 0;
        menu.queryContextMenu(1, 100, 0, [&](std::uint32_t, const std::string&, const std::string&, bool parent) {
            if (!parent) ++items;
        });
        EXPECT_EQ(examined, c.examined);
        EXPECT_EQ(items, c.items);
    }
    setAgentProbe(nullptr);
}

}  // namespace
}  // namespace quillon::shellext
