/*
 * Runs VolumeShadowService against a recording provider and a faked mount table, so no real volume
 * is touched. The tests hand a list of backup folders to createSnapshot or deleteSnapshot, then
 * compare the provider's recorded calls, the log lines and the folders on disk. The fixture points
 * the service's user home into its own directory before each test, and the expected view paths are
 * built from that same place. One test follows a copied file through to the path lookup in
 * ObjectUtils, and the last one runs ScriptSnapshotProvider with a real shell script.
 */
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "ScriptFixture.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DatabaseFiles.h"
#include "model/NotificationHelper.h"
#include "model/PropertyHelper.h"
#include "model/elements/ObjectUtils.h"
#include "service/VolumeShadowService.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using platform::RootKind;

// The folder a target names while the call lasts (the service may hand a
// descriptor's path that means nothing afterwards).
std::string folderNamed(const std::string& target) {
    std::error_code ec;
    // canonical needs an existing path, so a target that can't be resolved comes back as text in
    // brackets; the call comparison then fails and shows the reason.
    auto real = stdfs::canonical(target, ec);
    return ec ? "(" + target + ": " + ec.message() + ")" : real.string();
}

// Records what the service asks for (the view as the folder it names);
// answers from a list (true when empty).
class FakeProvider final : public SnapshotProvider {
  public:
    Result create(const std::string& target, const std::string& volume) override {
        calls.emplace_back("create", folderNamed(target), volume);
        // Gets the raw target, not the resolved name, and runs before the answer is given, so a
        // test can fill the view while the target is still valid.
        if (onCreate) onCreate(target);
        return answer();
    }
    Result remove(const std::string& target, const std::string& volume) override {
        calls.emplace_back("delete", folderNamed(target), volume);
        return answer();
    }
    bool answer() {
        // A list that runs dry answers true again: with {false} the first call fails and a second
        // would succeed, so a test must queue enough answers for every call that should fail.
        if (answers.empty()) return true;
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<std::tuple<std::string, std::string, std::string>> calls;
    std::deque<bool> answers;
    std::function<void(const std::string&)> onCreate;
};

std::vector<BackupFolderTO> foldersOf(std::initializer_list<const char*> paths) {
    std::vector<BackupFolderTO> folders;
    for (const char* p : paths) {
        BackupFolderTO f;
        f.folderPath = std::string(p);
        folders.push_back(f);
    }
    return folders;
}

class VolumeSnapshotTest : public testing::ScriptFixture {
  protected:
    void SetUp() override {
        testing::ScriptFixture::SetUp();
        // Two usable mounts, one inside the other, and two kinds that get no snapshot. /home/a
        // must land on /home and not on /, while /etc falls to /.
        fake.roots = {
            {"/", "/dev/sda1", "ext4", RootKind::Usable},
            {"/home", "/dev/sda2", "ext4", RootKind::Usable},
            {"/mnt/nfs", "server:/x", "nfs4", RootKind::Network},
            {"/run", "tmpfs", "tmpfs", RootKind::Pseudo},
        };
        stdfs::create_directories(appData);
        VolumeShadowService::setUserHome(appData.string());
    }
    std::string view(const std::string& key) const {
        // weakly_canonical resolves the part that exists and keeps the rest, so this works before
        // the view is made and still equals what folderNamed records if dir is reached through a
        // link. The key "%2Fhome" gives .../Corvana/Snapshots/%2Fhome_drive.
        return (stdfs::weakly_canonical(appData) / "Corvana/Snapshots" / (key + "_drive")).string();
    }

    // Initialised from the base's dir while the object is constructed, so dir has to be set by
    // then and not in the base's SetUp.
    stdfs::path appData = dir / "home/.local/share";
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
};

using Calls = std::vector<std::tuple<std::string, std::string, std::string>>;

TEST_F(VolumeSnapshotTest, OneViewPerVolumeTable) {
    struct Case {
        const char* name;
        std::vector<BackupFolderTO> folders;
        std::deque<bool> answers;
        std::vector<std::pair<std::string, std::string>> creates;  // key, volume
    };
    // In the last case /home/a asks for /home (answered false), /etc asks for / (answered true),
    // /home/b and /usr fall on volumes already handled, and the nfs path is skipped: two calls, in
    // that order.
    const Case cases[] = {
        {"two folders on one mount", foldersOf({"/home/a", "/home/b/c"}), {}, {{"%2Fhome", "/home"}}},
        {"/ and /home", foldersOf({"/etc", "/home/a"}), {}, {{"%2F", "/"}, {"%2Fhome", "/home"}}},
        {"nfs, tmpfs and relative skipped", foldersOf({"/mnt/nfs/a", "/run/x", "rel/a"}), {}, {}},
        {"a failed create is not tried again for the next folder",
         foldersOf({"/home/a", "/home/b", "/home/c"}),
         {false},
         {{"%2Fhome", "/home"}}},
        {"each volume once, in the order of its first folder",
         foldersOf({"/home/a", "/etc", "/home/b", "/mnt/nfs/x", "/usr"}),
         {false, true},
         {{"%2Fhome", "/home"}, {"%2F", "/"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The provider and the logs outlive a case, so both are reset here; the service is built
        // anew for each one.
        provider->calls.clear();
        provider->answers = c.answers;
        logs.clear();
        VolumeShadowService(provider, fake).createSnapshot(c.folders);
        Calls expected;
        for (const auto& [key, volume] : c.creates) expected.emplace_back("create", view(key), volume);
        EXPECT_EQ(provider->calls, expected);
        // The folder is there even when the provider answered false, since the service makes it
        // before it asks.
        for (const auto& [key, volume] : c.creates) EXPECT_TRUE(stdfs::is_directory(view(key)));
        if (c.creates.empty()) {
            EXPECT_TRUE(logs.containsFragment("Could not create snapshot"));
        }
    }
}

// A long list of one failing volume, or of no usable volume at all: the
// program runs once per volume, and the call writes a few lines, one of them
// saying that nothing came of it.
TEST_F(VolumeSnapshotTest, ALongListCostsOneRunPerVolumeAndAFewLines) {
    struct Case {
        const char* name;
        bool create;
        const char* path;
        std::size_t runs;
        std::size_t lines;  // the volume's or the unusable folders', and the outcome
    };
    const Case cases[] = {
        {"create on one volume", true, "/home/a", 1, 3},
        {"create on no usable volume", true, "a", 0, 2},
        {"delete on one volume", false, "/home/a", 1, 2},
        {"delete on no usable volume", false, "/mnt/nfs/a", 0, 2},
    };
    stdfs::create_directories(view("%2Fhome"));
    // Without an entry the delete would be skipped and its run count would be 0 instead of 1.
    testing::writeFile(view("%2Fhome") + "/entry", "x");  // a view to delete
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupFolderTO folder;
        folder.folderPath = std::string(c.path);
        const std::vector<BackupFolderTO> folders(16000, folder);
        provider->calls.clear();
        // One false per folder, so that even a run for each folder would never empty the list and
        // turn the outcome into a success.
        provider->answers = std::deque<bool>(folders.size(), false);
        logs.clear();
        VolumeShadowService service(provider, fake);
        if (c.create) {
            service.createSnapshot(folders);
        } else {
            service.deleteSnapshot(folders);
        }
        EXPECT_EQ(provider->calls.size(), c.runs);
        EXPECT_EQ(logs.lines().size(), c.lines) << logs.joined().substr(0, 2000);
        // The count in the message is that of the folders given, repeats included, not of the
        // volumes.
        const std::string none = c.create ? "Could not create snapshot: none made for the 16000 folders given"
                                          : "Could not delete snapshot: none removed for the 16000 folders given";
        EXPECT_TRUE(logs.containsFragment(none)) << logs.joined().substr(0, 2000);
    }
}

TEST_F(VolumeSnapshotTest, WindowsLettersKeepTheirCase) {
    platform::FakePlatform windows = platform::FakePlatform::forWindows();
    windows.separator = "/";  // the views are real folders of this machine
    // C and c count as two volumes, "1:" is no drive letter and gives no call, and the second C:
    // path adds nothing to the first.
    VolumeShadowService(provider, windows).createSnapshot(foldersOf({"C:\\a", "c:\\b", "1:\\x", "C:\\z"}));
    EXPECT_EQ(provider->calls, (Calls{{"create", view("C"), "C"}, {"create", view("c"), "c"}}));
}

TEST_F(VolumeSnapshotTest, AnEmptyPathThrowsToTheCaller) {
    EXPECT_THROW(VolumeShadowService(provider, fake).createSnapshot(foldersOf({"/home/a", ""})), std::invalid_argument);
    EXPECT_EQ(provider->calls.size(), 1u);  // the folders before it were handled
    // A folder whose path was never set is refused like an empty one, whereas an empty list,
    // below, neither throws nor calls the provider.
    EXPECT_THROW(VolumeShadowService(provider, fake).deleteSnapshot({BackupFolderTO{}}), std::invalid_argument);
    VolumeShadowService(provider, fake).createSnapshot({});
    EXPECT_EQ(provider->calls.size(), 1u);
}

TEST_F(VolumeSnapshotTest, ALinkPlantedInTheSnapshotFolderIsRefused) {
    stdfs::path outside = dir / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories(appData / "Corvana");
    // The link has to stand before the service first needs the folder, and its parent must exist
    // because this call makes no parents. An empty target folder at the end shows that nothing was
    // written through the link.
    stdfs::create_directory_symlink(outside, appData / "Corvana/Snapshots");
    VolumeShadowService(provider, fake).createSnapshot(foldersOf({"/home/a"}));
    EXPECT_TRUE(provider->calls.empty());
    EXPECT_TRUE(logs.containsFragment("Could not create snapshot: Refused the snapshot folder"));
    EXPECT_TRUE(stdfs::is_empty(outside));
}

TEST_F(VolumeSnapshotTest, DeleteRunsOnlyForAViewWithEntries) {
    VolumeShadowService service(provider, fake);
    service.deleteSnapshot(foldersOf({"/home/a"}));  // no view folder
    stdfs::create_directories(view("%2Fhome"));
    service.deleteSnapshot(foldersOf({"/home/a"}));  // an empty one
    EXPECT_TRUE(provider->calls.empty());
    // Log texts are matched as the service writes them, spelling and trailing space included, so a
    // change of wording has to be made on both sides.
    EXPECT_TRUE(logs.contains("snaps dont exit "));
    testing::writeFile(view("%2Fhome") + "/a/f", "x");
    // A subfolder is enough to count as an entry, and two folders of one volume still lead to a
    // single delete.
    service.deleteSnapshot(foldersOf({"/home/a", "/home/b"}));
    EXPECT_EQ(provider->calls, (Calls{{"delete", view("%2Fhome"), "/home"}}));
    EXPECT_TRUE(logs.contains("Sucessfully deleted snap shot of %2Fhome"));
    logs.clear();
    service.deleteSnapshot({});
    EXPECT_TRUE(logs.contains("List of folders for snapshot is empty"));
}

TEST_F(VolumeSnapshotTest, AFileCopiedIntoTheViewIsWhatTheBackupReads) {
    fake.appData = appData.string();  // the agent's maker folder is the service's
    const std::string live = "/home/alice/docs/report.txt";
    // No view exists yet, so the live path comes back unchanged.
    EXPECT_EQ(ObjectUtils::getFileSnapshotPath(live), live);
    provider->onCreate = [](const std::string& target) {
        // The view mirrors the volume from its mount point: /home/alice/docs/report.txt loses
        // /home and is looked up as /alice/docs/report.txt under the view.
        testing::writeFile(target + "/alice/docs/report.txt", "old");
    };
    VolumeShadowService(provider, fake).createSnapshot(foldersOf({"/home/alice/docs"}));
    const std::string copy = view("%2Fhome") + "/alice/docs/report.txt";
    EXPECT_EQ(ObjectUtils::getFileSnapshotPath(live), copy);
    // A file missing from the view falls back to its live path, even though its volume has one.
    EXPECT_EQ(ObjectUtils::getFileSnapshotPath("/home/alice/docs/other.txt"), "/home/alice/docs/other.txt");
    EXPECT_EQ(ObjectUtils::getFileSnapshotPath("/mnt/nfs/report.txt"), "/mnt/nfs/report.txt");
}

TEST_F(VolumeSnapshotTest, TheScriptProviderPassesTheArgumentListsAndFailsOnAnExitCode) {
    auto out = dir / "argv";
    // The script appends each argument with a closing NUL, so the file shows exactly where one
    // ends and the next begins. Create exits 0; anything else prints a blank line, then two lines
    // of text, and exits 5. The expected reason carries only the first line that isn't blank.
    auto program = script((dir / "bin/snap").string(), "printf '%s\\0' \"$@\" >> '" + out.string() +
                                                           "'; [ \"$1\" = Create ] && exit 0; "
                                                           "printf '\\nno shadow storage\\nmore\\n'; exit 5");
    ScriptSnapshotProvider scripted(program.string(), "/opt/tools");
    EXPECT_TRUE(scripted.create("/v/%2F_drive", "/"));
    const auto removed = scripted.remove("/v/%2F_drive", "/");
    EXPECT_FALSE(removed);
    // The runs write no line; the failed one is told to the caller whole.
    EXPECT_EQ(removed.why,
              program.string() + " delete -Target /v/%2F_drive -Volume / /opt/tools exited 5: no shadow storage");
    EXPECT_TRUE(logs.lines().empty()) << logs.joined();
    // Built by count because a "\0" literal would be read as an empty string.
    auto z = std::string(1, '\0');
    // Create passes the target with a slash added at its end, delete passes it as given, and the
    // tools folder comes last in both.
    EXPECT_EQ(testing::readFile(out), "Create" + z + "-Target" + z + "/v/%2F_drive/" + z + "-Volume" + z + "/" + z +
                                          "/opt/tools" + z + "delete" + z + "-Target" + z + "/v/%2F_drive" + z +
                                          "-Volume" + z + "/" + z + "/opt/tools" + z);
    // An untrusted program does not run.
    stdfs::permissions(program.parent_path(), stdfs::perms::others_write, stdfs::perm_options::add);
    // The write permission was added to the script's folder, not to the script itself, and that
    // alone is enough to refuse the run.
    EXPECT_FALSE(scripted.create("/v/%2F_drive", "/"));
    EXPECT_TRUE(logs.containsFragment("is writable by others"));
    // The first run's "Create" sits at offset 0, so a search from 10 finds only a later one; none
    // means the refused call never started the script.
    EXPECT_EQ(testing::readFile(out).find("Create", 10), std::string::npos);
}

}  // namespace
}  // namespace quillon
