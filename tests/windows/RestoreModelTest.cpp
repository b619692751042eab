// The restore window's rules without a display: status texts, icons, version
// rows, navigation, sorting, the destination checks, the request it fills,
// the run's outcome and its batch reports, over a scripted server client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "RestoreFixture.h"
#include "model/fs/RestoreTargets.h"
#include "support/ScopedEnv.h"

namespace quillon {
namespace {

using testing::RestoreFixture;
using testing::scaled;
using namespace std::chrono_literals;

class RestoreModelTest : public RestoreFixture {
  protected:
    // A device shown and clicked (whole-device mode) or a listing open.
    void openWithDevice() {
        // Overwrites any scripted device list and builds a new model on each call. A test that
        // needs other devices, or expects none to be shown, has to do these steps itself.
        scripted->devices = std::vector<DisplayTo>{device("laptop")};
        makeScripted();
        onUi([&] { model->open(); });
        settle();
        ASSERT_EQ(model->devices().size(), 1u);
    }
    // The top level is asked for without a path, which the scripted client looks up as "". The
    // device is clicked before it is double-clicked, so it is both selected and opened when this
    // returns.
    void openListing(std::vector<DisplayTo> top) {
        scripted->listings[""] = std::move(top);
        openWithDevice();
        onUi([&] {
            model->clickDevice(0);
            model->doubleClickDevice(0);
        });
        settle();
    }
    // Clicks Restore and waits for the run's end; true when a run started.
    bool restoreInto(const std::filesystem::path& destination) {
        // Written on the interface thread and read here; that works because onUi returns only
        // after the task has run. When the model refuses the click, settle finds nothing to wait
        // for and false comes back.
        bool started = false;
        onUi([&] { started = model->restoreClicked(destination.string()); });
        settle();
        return started;
    }
    // Refreshing also renews what model->display() returns, so a test can read the second line
    // from there afterwards.
    std::string statusAfterRun() {
        std::string status;
        onUi([&] { status = model->refreshDisplay().status; });
        return status;
    }
    std::vector<std::string> reportStatuses() {
        std::lock_guard lock(scripted->mutex);
        std::vector<std::string> list;
        for (const auto& r : scripted->reports) list.push_back(orEmpty(r.status) + " " + orEmpty(r.totalUploadedCount));
        return list;
    }
};

TEST(RestoreRules, StatusLinesByStateFinishedAndCount) {
    struct Case {
        int state;
        bool finished;
        std::string status;
        std::string second;
        bool restoreEnabled;
        bool groupsEnabled;
    };
    // FAILED stands here twice on purpose: the state alone does not decide the text. Before a run
    // has finished it still invites a click on Restore, and afterwards it reports that the server
    // could not be reached.
    const std::vector<Case> cases = {
        {RestoreStates::DEVICES_SHOWN, false, "Select Device/Folder to restore", "", true, true},
        {RestoreStates::SELECTED, false, "Click Restore to start restoration", "", true, true},
        {RestoreStates::FAILED, false, "Click Restore to start restoration", "", true, true},
        {RestoreStates::COMPLETED, true, "Restored successfully", "", true, true},
        {RestoreStates::NOTHING_RESTORED, true, "No files restored.", "", true, true},
        {RestoreStates::FAILED, true, "Unable to connect to the server.", "", true, true},
        {RestoreStates::SESSION_EXPIRED, true, "Error during restore.Token expired", "", true, true},
        {RestoreStates::CONNECTION_LOST, true, "Restore aborted.  Please check your network connection and try again.",
         "If the problem persists, please contact your Administrator.", true, true},
    };
    EventLoopDispatcher ui;
    RecordingMessageService boxes;
    for (const auto& c : cases) {
        // A new model for each case, so no text or flag is left from the one before. It is never
        // opened; the state is handed straight to statusChanged, without a feed or a server.
        auto model = RestoreModel::create(ui, boxes);
        RestoreState state;
        state.successfulRestore = c.state;
        state.finished = c.finished;
        model->statusChanged(state);
        const RestoreDisplay d = model->refreshDisplay();
        EXPECT_EQ(d.status, c.status) << c.state << " " << c.finished;
        EXPECT_EQ(d.second, c.second) << c.state;
        EXPECT_EQ(d.restoreEnabled, c.restoreEnabled) << c.state;
        EXPECT_EQ(d.groupsEnabled, c.groupsEnabled) << c.state;
        // In all these cases the window can be closed and no progress is shown, so neither needs a
        // column in the table.
        EXPECT_TRUE(d.closeEnabled);
        EXPECT_FALSE(d.progressVisible);
    }
}

TEST(RestoreRules, LoadingBlinksStartingWithTwoDotsAndDisablesTheGroups) {
    EventLoopDispatcher ui;
    RecordingMessageService boxes;
    auto model = RestoreModel::create(ui, boxes);
    RestoreState loading;
    loading.successfulRestore = RestoreStates::LOADING;
    model->statusChanged(loading);
    std::vector<std::string> seen;
    // Each refresh moves the dots on by one step, so three calls give two, three and two dots. An
    // extra refresh in this loop would shift the expected sequence.
    for (int i = 0; i < 3; ++i) {
        const RestoreDisplay d = model->refreshDisplay();
        seen.push_back(d.status);
        EXPECT_FALSE(d.restoreEnabled);
        EXPECT_FALSE(d.groupsEnabled);
        EXPECT_FALSE(d.destinationEnabled);
        EXPECT_FALSE(d.checkBoxEnabled);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Loading information..", "Loading information...", "Loading information.."}));
}

TEST(RestoreRules, DeviceIconsByOsType) {
    // None and Question are different answers: "Linux" is a known system without an icon, while an
    // empty or missing type is an unknown one. "iOS" and "macOS" share the Mac icon.
    const std::vector<std::pair<Text, DeviceIcon>> cases = {
        {Text("Windows 10"), DeviceIcon::Windows}, {Text("iOS"), DeviceIcon::Mac},    {Text("macOS"), DeviceIcon::Mac},
        {Text("android"), DeviceIcon::Android},    {Text("Linux"), DeviceIcon::None}, {Text(""), DeviceIcon::Question},
        {std::nullopt, DeviceIcon::Question},
    };
    for (const auto& [os, icon] : cases) EXPECT_EQ(deviceIconFor(os), icon) << orNull(os);
}

// The number of a version comes from its place in the received list, counted down from the list's
// size, before entries are dropped. With six received, index 0 is Version 6, index 1 would be 5
// but no longer exists, indexes 2 to 4 are 4, 3 and 2, and the nameless last one would be 1.
TEST(RestoreRules, VersionRowsCountDroppedEntries) {
    std::vector<DisplayTo> received;
    for (int i = 0; i < 5; ++i) {
        DisplayTo v;
        v.filePath = "report.txt";
        // Just the entry with backup id bk-1 is marked as gone, which leaves the gap between
        // Version 6 and Version 4.
        v.exists = i != 1;
        v.backupId = "bk-" + std::to_string(i);
        received.push_back(v);
    }
    received.push_back(DisplayTo{});  // no name: dropped, counted
    const auto rows = versionRows(received);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(orEmpty(r.displayName));
    EXPECT_EQ(names, (std::vector<std::string>{" Version 6", " Version 4", " Version 3", " Version 2"}));
    // The second row left is the third received: the backup id stays with its own entry when a
    // neighbour is dropped.
    EXPECT_EQ(rows[1].backupId, Text("bk-2"));
}

TEST(RestoreRules, SortKeysBothWaysFoldersFirstAndUsernameStable) {
    auto named = [](const std::string& name, bool folder, std::int64_t size, std::int64_t time) {
        DisplayTo d;
        d.displayName = name;
        // Folders are written in capitals and files in small letters, so the sort has to recognise
        // a folder whatever the case of the text.
        d.folder = folder ? "TRUE" : "false";
        d.size = size;
        d.modifiedTime = time;
        return d;
    };
    // The two folders have equal size and time, and z comes before c. That makes it visible
    // whether entries that compare equal keep their order.
    const std::vector<DisplayTo> list = {named("b", false, 5, 30), named("z", true, 0, 0), named("a", false, 9, 10),
                                         named("c", true, 0, 0), named("c2", false, 1, 20)};
    auto order = [](std::vector<DisplayTo> l, const std::string& key, bool up) {
        sortListForRestore(l, key, up);
        std::string s;
        for (const auto& d : l) s += orEmpty(d.displayName) + ",";
        return s;
    };
    // Folders come before files in both directions; the direction turns the order inside each
    // group, never the groups themselves.
    EXPECT_EQ(order(list, "Folders/Files", true), "c,z,a,b,c2,");
    EXPECT_EQ(order(list, "Folders/Files", false), "z,c,c2,b,a,");
    // Sizes 1, 5 and 9 give c2, b, a. The folders tie at 0 and stay z, c as they arrived, here and
    // in the descending order below.
    EXPECT_EQ(order(list, "Size(KB)", true), "z,c,c2,b,a,");
    EXPECT_EQ(order(list, "Size(KB)", false), "z,c,a,b,c2,");
    // Times 10, 20 and 30 give a, c2, b; again the folders tie and keep their places.
    EXPECT_EQ(order(list, "ModifiedTime", true), "z,c,a,c2,b,");
    EXPECT_EQ(order(list, "ModifiedTime", false), "z,c,b,c2,a,");

    // Ascending, bob moves before carol. The nameless d3 ties with carol and stays, and d4 then
    // ties with d3 and stays too, so alice ends up last although her name sorts first. A different
    // sort algorithm could give another order here.
    std::vector<DisplayTo> devices;
    for (const auto& [name, user] : std::vector<std::pair<std::string, std::string>>{
             {"d1", "carol"}, {"d2", "bob"}, {"d3", ""}, {"d4", "alice"}}) {
        DisplayTo d;
        d.deviceName = name;
        d.userName = user;
        devices.push_back(d);
    }
    auto deviceOrder = [](std::vector<DisplayTo> l, const std::string& key, bool up) {
        sortListForRestore(l, key, up);
        std::string s;
        for (const auto& d : l) s += orEmpty(d.deviceName) + ",";
        return s;
    };
    // An empty name compares equal to everything: the insertion sort never
    // moves a record past one it is equal to.
    EXPECT_EQ(deviceOrder(devices, "Username", true), "d2,d1,d3,d4,");
    // Descending, carol already stands before bob, and alice again stops at the nameless d3, so
    // the list does not change.
    EXPECT_EQ(deviceOrder(devices, "Username", false), "d1,d2,d3,d4,");
    EXPECT_EQ(deviceOrder(devices, "Device", false), "d4,d3,d2,d1,");
}

TEST(RestoreRules, ModifiedTimeInLocalTimeWithEnglishMonths) {
    // Local time depends on the zone of the machine, so it is pinned to UTC. The C library need
    // not notice a changed TZ by itself, hence the tzset call.
    testing::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    // The argument is in milliseconds: 1700000000000 is 1700000000 seconds after the epoch, which
    // is this moment in UTC. Zero is a time like any other and gives the epoch itself.
    EXPECT_EQ(formatModifiedTime(1700000000000), "14-Nov-2023 22:13:20");
    EXPECT_EQ(formatModifiedTime(0), "01-Jan-1970 00:00:00");
}

TEST(RestoreRules, EntryNamesJoinedUnderTheDestinationArePlain) {
    const std::filesystem::path dest = "/tmp/dest";
    struct Case {
        std::string name;
        // nullopt means the name is refused, not that it maps to the destination folder.
        std::optional<std::string> folder;
        std::string listedIn = "";  // the device's folder that lists the entry ("": the top level)
    };
    // A name has to stay one step below the destination, so separators, dot names, the empty name
    // and control characters other than TAB are refused. Whether ":" and "\" are special depends
    // on the listing folder: below "/ROOT/home/alice" they are ordinary characters. The explicit
    // length 5 keeps the NUL and the x after it in the string, where a plain literal would end at
    // "nul".
    const std::vector<Case> cases = {
        {"docs", "/tmp/dest/docs"},
        {"C:", "/tmp/dest/C_DRIVE"},
        {"a:b", "/tmp/dest/a:b"},              // only a drive's ":" changes
        {"tab\tname", "/tmp/dest/tab\tname"},  // a TAB is a character of a name
        {"del\x7Fname", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"a/b", std::nullopt},
        {"a\\b", std::nullopt, "/C:"},  // a Windows device's "\" separates
        {"bad\x01name", std::nullopt},
        {std::string("nul\0x", 5), std::nullopt},
        // A Linux device's folders keep their names.
        {"C:", "/tmp/dest/C:", "/ROOT/home/alice"},
        {"b\\s", "/tmp/dest/b\\s", "/ROOT/home/alice"},
    };
    for (const auto& c : cases) {
        // The expected folder is compared as text, so "C_DRIVE" in place of "C:" and a kept
        // backslash are checked to the letter.
        auto folder = RestoreTargets::folderBelow(dest, c.listedIn, c.name);
        EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder)
            << c.listedIn << " " << c.name;
    }
}

TEST_F(RestoreModelTest, DestinationMustBeAnAbsoluteExistingFolder) {
    // One path that exists but is no folder, and one link that leads to a folder.
    std::ofstream(dir.path() / "file.txt") << "x";
    std::filesystem::create_symlink(out, dir.path() / "link");
    EXPECT_EQ(RestoreTargets::pickedDestination(out.string()), out);
    // A trailing slash is dropped, so both spellings give the same path.
    EXPECT_EQ(RestoreTargets::pickedDestination(out.string() + "/"), out);
    // Taken as picked: the link is walked by the check and the writer, not
    // resolved away before them.
    EXPECT_EQ(RestoreTargets::pickedDestination((dir.path() / "link").string()), dir.path() / "link");
    // The last of these does lead to an existing folder, but by way of "..", and is refused for
    // that alone. The others are empty, relative, a file, and missing.
    for (const std::string& bad : {std::string(), std::string("out"), (dir.path() / "file.txt").string(),
                                   (dir.path() / "missing").string(), (out / ".." / "out").string()})
        EXPECT_FALSE(RestoreTargets::pickedDestination(bad)) << bad;
}

TEST_F(RestoreModelTest, DeviceListFailuresShowTheirBoxInFlagOrderAndClose) {
    struct Case {
        bool blocked, expired, unavailable;
        std::string title;
    };
    // Each row also sets the flags that rank below the one expected to win. Blocked and expired
    // share a title, whose leading space belongs to it; unavailable comes next, and without a flag
    // the box says that the list is empty.
    const std::vector<Case> cases = {{true, true, true, " User Device Blocked."},
                                     {false, true, true, " User Device Blocked."},
                                     {false, false, true, "Service Unavailable"},
                                     {false, false, false, "Device List is Empty"}};
    for (const auto& c : cases) {
        RestoreHelper::deviceBlocked = c.blocked;
        RestoreHelper::sessionExpired = c.expired;
        RestoreHelper::serviceUnavailable = c.unavailable;
        // The list is empty in every round, so only the flags decide which box is shown.
        scripted->devices = std::vector<DisplayTo>{};
        makeScripted();
        closedByModel = 0;
        // The recorded boxes add up over the rounds, so each round compares with the count before
        // it.
        const auto before = boxes.boxes().size();
        onUi([&] { model->open(); });
        settle();
        ASSERT_EQ(boxes.boxes().size(), before + 1);
        EXPECT_EQ(boxes.boxes().back().title, c.title);
        EXPECT_EQ(closedByModel, 1);
        // Only the box that reports it clears the flag.
        EXPECT_EQ(RestoreHelper::serviceUnavailable.load(), c.unavailable && (c.blocked || c.expired)) << c.title;
    }
    EXPECT_EQ(boxes.boxes().back().message, "There is no device backed up for the user alice");
    RestoreHelper::deviceBlocked = false;
    RestoreHelper::sessionExpired = false;
}

TEST_F(RestoreModelTest, ThePublicAddressRetryKeepsItsPortForListingsAndTheDownload) {
    // The retry depends on this address being equal to the current cloud address from SetUp, also
    // "cloud.invalid"; the port setting then gives the port for the second try.
    SettingHelper::setPublicIpAddress("cloud.invalid");
    SettingHelper::setHttpsPort("8443");
    // Every device and listing request without a port now fails, which forces the retry.
    scripted->needsPort = true;
    scripted->listings["docs"] = std::vector<DisplayTo>{entry("a.txt", "/docs", false, "bk-1")};
    scripted->versions = std::vector<DisplayTo>{entry("a.txt", "/docs", false, "bk-1")};
    openListing({entry("docs", "", true)});
    onUi([&] { model->doubleClickEntry(0); });
    settle();
    onUi([&] { model->doubleClickEntry(0); });  // versions: asked once, without the port
    settle();
    EXPECT_EQ(model->retryPort(), 8443);
    // Read in pairs: devices, top level and "docs" are each tried without a port and then with
    // 8443. The single nullopt at the end is the version request. A known retry port does not
    // spare the next listing its first try without one.
    EXPECT_EQ(scripted->ports, (std::vector<std::optional<int>>{std::nullopt, 8443, std::nullopt, 8443, std::nullopt,
                                                                8443, std::nullopt}));
    onUi([&] { model->clickEntry(0); });
    ASSERT_TRUE(restoreInto(out));
    // Unlike the listings, the download goes straight to the port that worked.
    EXPECT_EQ(scripted->downloadPort, 8443);
}

TEST_F(RestoreModelTest, WithoutThePublicAddressNoRetryIsMade) {
    // Differs from the current cloud address in SetUp, so the https port below must not be used.
    SettingHelper::setPublicIpAddress("elsewhere.invalid");
    SettingHelper::setHttpsPort("8443");
    scripted->needsPort = true;
    // Opened by hand, because openWithDevice asserts that one device is shown and here none will
    // be.
    scripted->devices = std::vector<DisplayTo>{device("laptop")};
    makeScripted();
    onUi([&] { model->open(); });
    settle();
    // One failed try and no second. The failed device request then ends in the same box as an
    // empty list.
    EXPECT_EQ(scripted->ports, (std::vector<std::optional<int>>{std::nullopt}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Device List is Empty"}));
    EXPECT_FALSE(model->retryPort());
}

TEST_F(RestoreModelTest, FailedListingClosesWithServerUnreachable) {
    // A stored nullopt makes the request fail; leaving the path out would give an empty listing,
    // which closes nothing.
    scripted->listings[""] = std::nullopt;
    openWithDevice();
    onUi([&] { model->doubleClickDevice(0); });
    settle();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Server unreachable"}));
    EXPECT_EQ(closedByModel, 1);
}

TEST_F(RestoreModelTest, BackWithoutSlashReturnsToTheTopLevelAndEmptiesTheLabel) {
    scripted->listings["docs"] = std::vector<DisplayTo>{entry("a.txt", "/docs", false)};
    openListing({entry("docs", "", true)});
    onUi([&] { model->doubleClickEntry(0); });
    settle();
    // An entry of the top level has no folder in front, so its path is "docs" without a slash.
    // Back then has nothing to cut off and returns to the top level.
    EXPECT_EQ(model->pathLabel(), "docs");
    EXPECT_EQ(model->entries().size(), 1u);
    onUi([&] { model->back(); });
    settle();
    EXPECT_EQ(model->pathLabel(), "");
    // At the top level the path is missing, not an empty string, though the label shows "".
    EXPECT_FALSE(model->fullPath());
    ASSERT_EQ(model->entries().size(), 1u);
    EXPECT_EQ(model->entries()[0].displayName, Text("docs"));
    // Back asks the server for the top level again; it does not show a kept copy.
    EXPECT_EQ(scripted->listed, (std::vector<Text>{std::nullopt, Text("docs"), std::nullopt}));
}

TEST_F(RestoreModelTest, AnEmptyFolderShowsItsParentsListingAgain) {
    scripted->listings["docs"] = std::vector<DisplayTo>{entry("empty", "/docs", true), entry("b.txt", "/docs", false)};
    // Written out for the reader: an unscripted path would be answered with an empty listing too.
    scripted->listings["docs/empty"] = std::vector<DisplayTo>{};
    openListing({entry("docs", "", true)});
    onUi([&] { model->doubleClickEntry(0); });
    settle();
    onUi([&] { model->doubleClickEntry(0); });
    settle();
    EXPECT_EQ(model->fullPath(), Text("docs"));
    EXPECT_EQ(model->pathLabel(), "docs");
    EXPECT_EQ(model->entries().size(), 2u);
    // The empty answer for "docs/empty" starts a second request for "docs" without a click. This
    // is why one settle has to cover a chain of fetches.
    EXPECT_EQ(scripted->listed, (std::vector<Text>{std::nullopt, Text("docs"), Text("docs/empty"), Text("docs")}));
}

TEST_F(RestoreModelTest, AnEmptyTopLevelStaysEmpty) {
    // There is no parent to go back to, so the model stays where it is and shows no box.
    openListing({});
    EXPECT_TRUE(model->entries().empty());
    EXPECT_TRUE(titles().empty());
    EXPECT_EQ(NotificationHelper::successfulRestore.load(), RestoreStates::SELECTED);
}

TEST_F(RestoreModelTest, DoubleClickingAVersionRowOnlyResetsTheFullPath) {
    scripted->listings["docs"] = std::vector<DisplayTo>{entry("a.txt", "/docs", false)};
    // Both rows have the same file name and differ in their backup id, as versions of one file do.
    scripted->versions =
        std::vector<DisplayTo>{entry("a.txt", "/docs", false, "bk-2"), entry("a.txt", "/docs", false, "bk-1")};
    openListing({entry("docs", "", true)});
    onUi([&] { model->doubleClickEntry(0); });
    settle();
    onUi([&] { model->doubleClickEntry(0); });  // the file: its versions
    settle();
    ASSERT_EQ(model->entries().size(), 2u);
    EXPECT_EQ(model->firstColumnTitle(), "Versions");
    EXPECT_EQ(model->fullPath(), Text("docs/a.txt"));
    // The listings asked for so far. The same count after the next double click proves that it
    // sent no listing request.
    const auto listedBefore = scripted->listed.size();
    onUi([&] { model->doubleClickEntry(1); });
    settle();
    // The last part, "a.txt", is taken off the path, while the two version rows stay on show.
    EXPECT_EQ(model->fullPath(), Text("docs"));
    EXPECT_EQ(model->entries().size(), 2u);
    EXPECT_EQ(scripted->listed.size(), listedBefore);
}

TEST_F(RestoreModelTest, ADriveEntryLandsInItsDriveFolderAfterTheWarning) {
    openListing({entry("C:", "", true)});
    onUi([&] { model->clickEntry(0); });
    ASSERT_TRUE(restoreInto(out));
    // The destination is empty, so the drive's warning is the only box; the run starts all the
    // same.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Warning!"}));
    ASSERT_EQ(scripted->downloads.size(), 1u);
    const RestoreElement& sent = scripted->downloads[0];
    // The request holds the resolved destination, whereas pickedDestination leaves links as they
    // are. The temporary folder may itself lie behind a link, so the expectation is resolved too.
    EXPECT_EQ(sent.destinationPath, Text((std::filesystem::canonical(out) / "C_DRIVE").string()));
    // The listing folder, a slash and the name: the folder is "" here, which gives "/C:".
    EXPECT_EQ(sent.devicePath, Text("/C:"));
    EXPECT_EQ(sent.deviceUUid, Text("uuid-laptop"));
    EXPECT_EQ(sent.restoreBatchId, Text("batch-1"));
}

// Only a Windows device's drive becomes a drive folder: a Linux device's
// folder named "C:" keeps its name when it is the folder chosen.
TEST_F(RestoreModelTest, ALinuxFolderNamedLikeADriveKeepsItsName) {
    // The folder that lists the entry makes the difference to the drive case above:
    // "/ROOT/home/alice" is not the top level, so "C:" is an ordinary name.
    openListing({entry("C:", "/ROOT/home/alice", true)});
    onUi([&] { model->clickEntry(0); });
    ASSERT_TRUE(restoreInto(out));
    ASSERT_EQ(scripted->downloads.size(), 1u);
    const RestoreElement& sent = scripted->downloads[0];
    EXPECT_EQ(sent.destinationPath, Text((std::filesystem::canonical(out) / "C:").string()));
    EXPECT_EQ(sent.devicePath, Text("/ROOT/home/alice/C:"));
}

TEST_F(RestoreModelTest, EntryNamesThatWouldLeaveTheDestinationAreRefused) {
    for (const char* name : {"..", "a/b", "."}) {
        // Taken before the listing is opened, so the check below also shows that opening it brings
        // up no box.
        const auto before = boxes.boxes().size();
        openListing({entry(name, "", true)});
        onUi([&] { model->clickEntry(0); });
        EXPECT_FALSE(restoreInto(out)) << name;
        ASSERT_EQ(boxes.boxes().size(), before + 1) << name;
        EXPECT_EQ(boxes.boxes().back().title, "Error") << name;
        EXPECT_EQ(boxes.boxes().back().message, "The selected path is not a valid folder");
        // The refusal comes before the first report and before the slot is taken, so no batch is
        // left open on the server. As the reports add up over the rounds, this holds for all names
        // so far.
        EXPECT_TRUE(scripted->reports.empty());
        EXPECT_FALSE(NotificationHelper::restoreStarted);
    }
}

TEST_F(RestoreModelTest, TheRestoreClickChecksDeviceAndDestination) {
    std::ofstream(dir.path() / "file.txt") << "x";
    openWithDevice();
    // The destination is valid here, so the box can only be about the device, which is shown but
    // not yet clicked.
    EXPECT_FALSE(restoreInto(out));
    onUi([&] { model->clickDevice(0); });
    EXPECT_FALSE(restoreInto(""));
    EXPECT_FALSE(restoreInto("relative"));
    EXPECT_FALSE(restoreInto(dir.path() / "file.txt"));
    // One box for each refused click, in the order of the calls. An empty destination has a title
    // of its own; a relative path and a file share "Error".
    EXPECT_EQ(titles(), (std::vector<std::string>{"No device selected", "No folder selected", "Error", "Error"}));
    EXPECT_TRUE(scripted->reports.empty());
}

TEST_F(RestoreModelTest, AFileRestoreSendsTheRowsVersionUnlessAllVersions) {
    // The backup id of this row is what the first run has to send.
    scripted->listings["docs"] = std::vector<DisplayTo>{entry("a.txt", "/docs", false, "bk-7")};
    openListing({entry("docs", "", true)});
    onUi([&] { model->doubleClickEntry(0); });
    settle();
    onUi([&] { model->clickEntry(0); });
    ASSERT_TRUE(restoreInto(out));
    onUi([&] { model->allVersionsClicked(true); });
    // Makes the destination non-empty for the second run, which is what the "Folder not empty" box
    // is about. The run is still expected to start.
    std::ofstream(out / "a.txt") << "old";
    ASSERT_TRUE(restoreInto(out));
    ASSERT_EQ(scripted->downloads.size(), 2u);
    // The row's folder and name travel in separate fields: "/docs" and "a.txt", not one joined
    // path.
    EXPECT_EQ(scripted->downloads[0].devicePath, Text("/docs"));
    EXPECT_EQ(scripted->downloads[0].fileName, Text("a.txt"));
    EXPECT_EQ(scripted->downloads[0].fileBackupId, Text("bk-7"));
    EXPECT_FALSE(scripted->downloads[0].restoreAllVersions);
    // With all versions chosen, the row's own id must not be sent, or the request would name one
    // version and all of them together.
    EXPECT_EQ(scripted->downloads[1].fileBackupId, Text(""));
    EXPECT_TRUE(scripted->downloads[1].restoreAllVersions);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Restore Alert", "Folder not empty"}));
}

TEST_F(RestoreModelTest, OutcomesOfTheDownload) {
    struct Case {
        std::string name;
        std::function<int(RestoreElement&)> download;
        // Text of the external storage setting. The cases spell it "true", "True" and "FALSE", so
        // its case must not matter.
        std::string external;
        std::string status;
        std::string batch;
        std::string second;
    };
    // The download's code alone does not settle the outcome. With 4, a count of "0" is a failed
    // batch and "3 " a completed one, trailing space included, and without external storage 4
    // still ends as a failure. An exception gives the lost-connection texts, not those of an
    // unexpected code.
    const std::vector<Case> cases = {
        {"nothing",
         [](RestoreElement& r) {
             r.restoreCount = "0";
             return 4;
         },
         "true", "No files restored.", "FAILED", ""},
        {"three",
         [](RestoreElement& r) {
             r.restoreCount = "3 ";
             return 4;
         },
         "true", "Restored successfully", "COMPLETED", ""},
        {"expired", [](RestoreElement&) { return 204; }, "true", "Error during restore.Token expired", "FAILED", ""},
        {"other", [](RestoreElement&) { return 2; }, "true", "Unable to connect to the server.", "FAILED", ""},
        {"no external storage", [](RestoreElement&) { return 4; }, "FALSE", "Unable to connect to the server.",
         "FAILED", ""},
        {"network", [](RestoreElement&) -> int { throw CrawlAdapterException(Text("IOException ")); }, "True",
         "Restore aborted.  Please check your network connection and try again.", "FAILED",
         "If the problem persists, please contact your Administrator."},
    };
    for (const auto& c : cases) {
        scripted->download = c.download;
        // All cases share one Shared, so the reports of the last one go first; otherwise the count
        // of two below would fail from the second case on.
        scripted->reports.clear();
        SettingHelper::setIsExternalStorageSelected(c.external);
        openWithDevice();
        onUi([&] { model->clickDevice(0); });
        ASSERT_TRUE(restoreInto(out)) << c.name;
        EXPECT_EQ(statusAfterRun(), c.status) << c.name;
        EXPECT_EQ(model->display().second, c.second) << c.name;
        // One report when the run starts and one when it ends, also when the download throws.
        ASSERT_EQ(scripted->reports.size(), 2u) << c.name;
        EXPECT_EQ(scripted->reports[1].status, Text(c.batch)) << c.name;
        // However the run ended, the slot has to be free again, or the next case could not start.
        EXPECT_FALSE(NotificationHelper::restoreStarted);
        EXPECT_TRUE(NotificationHelper::restoreFinished);
    }
}

// The agent's restore status as a recorder: nothing reaches the holder.
class RecordingRestoreStatus final : public RestoreStatus {
  public:
    // note returns true, so the slot is free whenever the model asks for it.
    bool takeSlot() override { return note("takeSlot"); }
    void releaseSlot() override { note("releaseSlot"); }
    // Not recorded, since it is a question and not a write; false lets the run go ahead.
    bool backupHoldsSlot() const override { return false; }
    void setState(int state) override { note("state " + std::to_string(state)); }
    void setFinished(bool finished) override { note(finished ? "finished" : "not finished"); }
    void setFileBeingRestored(const std::string& file) override { note("file " + file); }
    void setShowFileBeingRestored(bool show) override { note(show ? "show file" : "hide file"); }
    // The number of writes so far. Each recorded call raises it by one, slot calls included, so a
    // snapshot can be placed before or after any write.
    std::uint64_t revision() const override {
        std::lock_guard lock(mutex_);
        return writes_.size();
    }
    std::vector<std::string> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

  private:
    bool note(std::string what) {
        std::lock_guard lock(mutex_);
        writes_.push_back(std::move(what));
        return true;
    }
    // Mutable so that the const readers can lock it as well.
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
};

// The model's status writes go to the agent's restore status alone, and the
// status it shows is its own writes and the feed's snapshots, never the
// holder; a snapshot sampled before the model's last write is not taken.
TEST_F(RestoreModelTest, TheWritesGoToTheAgentsRestoreStatusAndTheFeedsSnapshotsAreShown) {
    RecordingRestoreStatus status;
    StatusSnapshot sampled;
    // The sampler returns the local snapshot, so the test decides what the feed sees. The deleter
    // does nothing because the dispatcher belongs to the fixture.
    StatusFeed ownFeed(std::shared_ptr<UiDispatcher>(&ui, [](UiDispatcher*) {}), steadyTimerClock(),
                       StatusFeed::SAMPLE_EVERY, [&] { return sampled; });
    scripted->devices = std::vector<DisplayTo>{device("laptop")};
    scripted->download = [](RestoreElement& r) {
        r.restoreCount = "2";
        return 4;
    };
    auto shared = scripted;
    // Built by hand because makeScripted has no way to pass a status or a feed; make leaves both
    // as they are once set.
    RestoreServices services;
    services.newClient = [shared] { return std::make_shared<testing::ScriptedRestoreCloud>(shared); };
    services.gateway = [] { return Text("gateway.invalid"); };
    services.systemSpace = [] { return std::string("/;100;50|"); };
    services.status = &status;
    services.feed = &ownFeed;
    make(std::move(services));
    // A value this successful run would not leave behind, so a stray write to the holder would
    // show in the check further down.
    NotificationHelper::successfulRestore = RestoreStates::NOTHING_RESTORED;
    onUi([&] { model->open(); });
    settle();
    onUi([&] { model->clickDevice(0); });
    ASSERT_TRUE(restoreInto(out));
    EXPECT_EQ(statusAfterRun(), "Restored successfully");
    // The order is part of what is checked: the slot is taken before the run's own writes and
    // released before "finished", so whoever sees the finished state finds the slot free.
    EXPECT_EQ(status.writes(),
              (std::vector<std::string>{"not finished", "state 3", "state 4", "state 8", "hide file", "takeSlot",
                                        "state 1", "not finished", "show file", "state 1", "releaseSlot", "finished"}));
    // The holder saw none of it.
    EXPECT_FALSE(NotificationHelper::restoreStarted);
    EXPECT_FALSE(NotificationHelper::restoreFinished);
    EXPECT_EQ(NotificationHelper::successfulRestore.load(), RestoreStates::NOTHING_RESTORED);

    // A snapshot older than the model's writes changes nothing; a current one
    // (a restore of the command listener, say) is shown.
    sampled.restore.finished = true;
    sampled.restore.successfulRestore = RestoreStates::SESSION_EXPIRED;
    // Twelve writes have been recorded, so this snapshot carries 11 and counts as older than the
    // model's last write.
    sampled.restore.revision = status.revision() - 1;
    ownFeed.publishIfChanged();
    // The refresh runs on the interface thread, after the snapshot posted there, so no separate
    // wait is needed. publishStatus would not help, as it drives the fixture's feed and not this
    // one.
    EXPECT_EQ(statusAfterRun(), "Restored successfully");
    // Now 12, the same as the last write: an equal revision is new enough to be shown.
    sampled.restore.revision = status.revision();
    ownFeed.publishIfChanged();
    EXPECT_EQ(statusAfterRun(), "Error during restore.Token expired");
    // The model goes before the status and the feed it was given.
    onUi([&] { model->close(); });
    ASSERT_TRUE(model->waitIdle(scaled(10000ms)));
    model.reset();
}

TEST_F(RestoreModelTest, BatchReportsAndTheHistoryRow) {
    scripted->download = [](RestoreElement& r) {
        r.restoreCount = "3/3 ";
        return 4;
    };
    openWithDevice();
    onUi([&] { model->clickDevice(0); });
    ASSERT_TRUE(restoreInto(out));
    ASSERT_EQ(scripted->reports.size(), 2u);
    const auto& first = scripted->reports[0];
    EXPECT_EQ(first.status, Text("STARTED"));
    // The first report has no id yet. The scripted server answers it with "batch-1", which the
    // second report and the history row then carry.
    EXPECT_EQ(first.batchId, Text(""));
    EXPECT_EQ(first.totalUploadedCount, Text("0/0"));
    EXPECT_EQ(first.jobType, Text("RESTORE"));
    EXPECT_EQ(first.errorCode, 909);
    EXPECT_EQ(first.deviceUUID, Text("dev-1"));
    EXPECT_EQ(first.token, Text("tok-12345"));
    EXPECT_EQ(first.diskSpaceDetails, Text("/;100;50|"));
    EXPECT_EQ(scripted->reports[1].status, Text("COMPLETED"));
    EXPECT_EQ(scripted->reports[1].batchId, Text("batch-1"));
    // The count goes out just as the download left it, with the space at its end.
    EXPECT_EQ(scripted->reports[1].totalUploadedCount, Text("3/3 "));
    const auto rows = historyRows();
    // The end of the run changes the row written at its start; it does not add a second one.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].restoreBatchId, Text("batch-1"));
    EXPECT_EQ(rows[0].restoreBatchStatus, Text("COMPLETED"));
}

TEST_F(RestoreModelTest, AFailingReportGivesNoRowAndTheRunGoesOn) {
    // Every report throws, the first one included, so the run never learns a batch id.
    scripted->reportsFail = true;
    openWithDevice();
    onUi([&] { model->clickDevice(0); });
    ASSERT_TRUE(restoreInto(out));
    EXPECT_EQ(scripted->downloads.size(), 1u);
    // "-1" stands in the request in place of the missing id. The download is made all the same,
    // and no history row is written for it.
    EXPECT_EQ(scripted->downloads[0].restoreBatchId, Text("-1"));
    EXPECT_TRUE(historyRows().empty());
    EXPECT_FALSE(NotificationHelper::restoreStarted);
}

TEST_F(RestoreModelTest, ARowLeftStartedIsFailedAndReportedAtTheNextRun) {
    // What a run that never came to its end leaves behind: a row that still says STARTED.
    RestoreActivityTO left;
    left.restoreBatchStatus = "STARTED";
    left.restoreBatchId = "batch-0";
    RestoreActivityHistoryDAOImpl(files.activityDb).addEventToRestoreActivity(left);
    openWithDevice();
    onUi([&] { model->clickDevice(0); });
    ASSERT_TRUE(restoreInto(out));
    // The new run's start, the old batch's failure and the new run's end, in that order. The old
    // batch is reported under its own id, "batch-0".
    ASSERT_EQ(scripted->reports.size(), 3u);
    EXPECT_EQ(scripted->reports[1].status, Text("FAILED"));
    EXPECT_EQ(scripted->reports[1].batchId, Text("batch-0"));
    EXPECT_EQ(scripted->reports[1].totalUploadedCount, Text("0/0"));
    const auto rows = historyRows();
    // The old row is corrected in place and stays first; the new run adds its own after it.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].restoreBatchStatus, Text("FAILED"));
    EXPECT_EQ(rows[1].restoreBatchId, Text("batch-1"));
}

TEST_F(RestoreModelTest, RestoreWhileARunIsActiveDoesNothing) {
    openWithDevice();
    onUi([&] { model->clickDevice(0); });
    NotificationHelper::restoreStarted = true;
    // The model learns of the running restore through the feed, and this feed samples only when
    // told to. Without this call the click would meet a model that still thinks nothing is
    // running.
    publishStatus();
    EXPECT_FALSE(restoreInto(out));
    // Refused without a box, unlike the refusal during a backup in the next test.
    EXPECT_TRUE(titles().empty());
    EXPECT_TRUE(scripted->reports.empty());
    // The flag belongs to the other run, so a refused click must not clear it.
    EXPECT_TRUE(NotificationHelper::restoreStarted);
    NotificationHelper::restoreStarted = false;
}

TEST_F(RestoreModelTest, RestoreDuringABackupIsRefusedWithItsMessage) {
    openWithDevice();
    onUi([&] { model->clickDevice(0); });
    // Set without publishing a snapshot, so the click has to find the backup for itself and cannot
    // rely on what the feed last told it.
    NotificationHelper::setBackUpStarted(true);
    EXPECT_FALSE(restoreInto(out));
    EXPECT_FALSE(NotificationHelper::restoreStarted);
    EXPECT_TRUE(NotificationHelper::isBackUpStarted()) << "the backup keeps the slot";
    EXPECT_TRUE(scripted->reports.empty());
    const auto shown = titles();
    ASSERT_FALSE(shown.empty());
    // Looks at the last box only, so boxes shown earlier in the click do not matter here.
    EXPECT_EQ(shown.back(), "Backup in progress");
    NotificationHelper::setBackUpStarted(false);
    // Once the backup ended the same click starts.
    EXPECT_TRUE(restoreInto(out));
}

TEST_F(RestoreModelTest, ClosingDuringARunAbortsItAndTheRunReportsFailed) {
    // The scripted download now waits until it is aborted. restoreInto cannot be used, because its
    // settle would wait for a run that does not end by itself.
    scripted->blockDownload = true;
    openWithDevice();
    onUi([&] { model->clickDevice(0); });
    bool started = false;
    onUi([&] { started = model->restoreClicked(out.string()); });
    ASSERT_TRUE(started);
    {
        std::unique_lock lock(scripted->mutex);
        // Makes sure the run is inside the download before going on. The condition is checked
        // before waiting, so a download that came earlier is not missed.
        ASSERT_TRUE(scripted->changed.wait_for(lock, scaled(10s), [&] { return !scripted->downloads.empty(); }));
    }
    RestoreDisplay during;
    onUi([&] { during = model->refreshDisplay(); });
    EXPECT_EQ(during.status, "Restore in progress");
    // The button is off during a run, yet close can still be called on the model, as happens
    // below.
    EXPECT_FALSE(during.closeEnabled);
    // Times close itself: it has to return without waiting for the run, because it holds the
    // interface thread.
    const auto closing = std::chrono::steady_clock::now();
    onUi([&] { model->close(); });
    EXPECT_LT(std::chrono::steady_clock::now() - closing, scaled(500ms));
    // The abort wakes the blocked download, which throws, and the run then sends its last report
    // and ends. Two seconds are enough only if close really aborts the request.
    ASSERT_TRUE(model->waitIdle(scaled(2000ms)));
    ASSERT_EQ(scripted->reports.size(), 2u);
    EXPECT_EQ(scripted->reports[1].status, Text("FAILED"));
    const auto rows = historyRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].restoreBatchStatus, Text("FAILED"));
    EXPECT_FALSE(NotificationHelper::restoreStarted);
}

TEST_F(RestoreModelTest, ExitReportsTheRunningBatchAsFailed) {
    // Keeps the batch open, so that there is something to report when the program exits.
    scripted->blockDownload = true;
    openWithDevice();
    onUi([&] { model->clickDevice(0); });
    bool started = false;
    onUi([&] { started = model->restoreClicked(out.string()); });
    ASSERT_TRUE(started);
    {
        std::unique_lock lock(scripted->mutex);
        ASSERT_TRUE(scripted->changed.wait_for(lock, scaled(10s), [&] { return !scripted->downloads.empty(); }));
    }
    // Called directly and not through onUi. The report and the row are checked right after it
    // returns, so both have to be done by then.
    model->restoreBatchUpdateBeforeExit();
    {
        // The run's worker may still be busy with the client, so the reports are read under the
        // lock.
        std::lock_guard lock(scripted->mutex);
        ASSERT_EQ(scripted->reports.size(), 2u);
        EXPECT_EQ(scripted->reports[1].status, Text("FAILED"));
        EXPECT_EQ(scripted->reports[1].batchId, Text("batch-1"));
    }
    EXPECT_EQ(historyRows()[0].restoreBatchStatus, Text("FAILED"));
}

}  // namespace
}  // namespace quillon
