// The restore model against the test cloud: real HTTPS, the gateway's
// restore stream, the batch reports and the history row.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "RestoreFixture.h"
#include "model/Base64.h"
#include "model/MD5Generator.h"

namespace quillon {
namespace {

using testing::FakeCloud;
using testing::RestoreFixture;

// Restores from the test cloud through the restore model and compares what lands on disk with what
// the cloud was given. The list in stored feeds both sides: storeState() turns it into the cloud's
// JSON and expected() into a map of path to MD5, which tree() yields for the real destination. The
// order matters: state first, then openDevice(), which loads the listing, then drill() and clicks,
// then restore(). UI actions go through onUi(), and settle() waits before results are read. The
// cloud is one shared instance, so its requests and state are reset before each test.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RestoreCloudTest : public RestoreFixture {
  protected:
    // One backed-up file. Since the cloud's state and the expected tree both come from these
    // records, a test that rewrites folder before storeState() changes both sides together.
    struct Stored {
        std::string folder;
        std::string name;
        std::string content;
    };

    void SetUp() override {
        RestoreFixture::SetUp();
        // The instance outlives a test; without the reset batchStatuses() would also count the
        // requests of the test before.
        cloud().reset();
        const auto keystore =
            testing::writeFile(dir.path() / "resource" / "keystore.pem", testing::readFile(cloud().caFile()));
        SettingHelper::setKeystorePath(keystore.string());
        SettingHelper::setCurrentCloudIpAddress(cloud().host());
        // A tree of 20 files in three folders.
        for (int i = 0; i < 20; ++i) {
            // Files 0 to 7 go to docs, 8 to 13 to docs/old and 14 to 19 to media, so docs restores
            // as 8 + 6 = 14 files. Later tests rely on file14.txt and file15.txt being in
            // /srv/media.
            const std::string folder = i < 8 ? "/home/alice/docs" : (i < 14 ? "/home/alice/docs/old" : "/srv/media");
            // The number and the padding make contents and lengths differ: file0 has no padding,
            // file15 has 15 * 7 = 105 x's. A swapped or cut file therefore shows in its MD5.
            stored.push_back(
                {folder, "file" + std::to_string(i) + ".txt",
                 "content of file " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7), 'x')});
        }
    }

    static FakeCloud& cloud() { return FakeCloud::instance(); }

    // browseKnobs is pasted in as raw JSON, so it must be a complete value, with "{}" for no
    // special behaviour. Folders and names are not escaped either; only the content is protected,
    // by Base64.
    void storeState(const std::string& browseKnobs = "{}") {
        std::string list;
        for (const auto& f : stored) {
            if (!list.empty()) list += ",";
            list += R"({"path":")" + f.folder + R"(","name":")" + f.name + R"(","content_b64":")" +
                    base64Encode(f.content) + R"(","mtime":1700000000000})";
        }
        cloud().setState(R"({"devices":["laptop"],"files":[)" + list + R"(],"restore_browse":)" + browseKnobs + "}");
    }

    // Sets only the gateway and leaves the other services as RestoreServices has them. The lambda
    // holds its own copy of the host, because it is called after this function has returned.
    void makeReal() {
        RestoreServices services;
        const std::string gateway = cloud().host();
        services.gateway = [gateway] { return Text(gateway); };
        make(std::move(services));
    }

    // The assertion ends only this helper, not the calling test. The wait before it is needed
    // because the device list arrives after open() has returned.
    void openDevice() {
        makeReal();
        onUi([&] { model->open(); });
        settle();
        ASSERT_EQ(model->devices().size(), 1u);
        // Select, then open, in one UI call, as a real double-click delivers them.
        onUi([&] {
            model->clickDevice(0);
            model->doubleClickDevice(0);
        });
        settle();
    }
    // Double-clicks the entry of that name in the open listing.
    void drill(const std::string& name) {
        // A missing name gives entries().size(), so this check keeps an index past the end from
        // reaching the model.
        std::size_t row = rowOf(name);
        ASSERT_LT(row, model->entries().size()) << name;
        onUi([&] { model->doubleClickEntry(row); });
        settle();
    }
    // Returns entries().size() when nothing matches. The entry's own name is in filePath, while
    // fileName holds its parent folder, as the first test checks.
    std::size_t rowOf(const std::string& name) const {
        for (std::size_t i = 0; i < model->entries().size(); ++i)
            if (model->entries()[i].filePath == Text(name)) return i;
        return model->entries().size();
    }
    // The result says whether a run started, not how it ended: a dropped stream still gives true.
    // The wait lets the run end, so callers can read files and reports at once.
    bool restore() {
        bool started = false;
        onUi([&] { started = model->restoreClicked(out.string()); });
        settle();
        return started;
    }

    // Keeps the order and number of the reports, so comparing with the whole list also catches a
    // repeated or missing one. A report without the header appears as "?" instead of vanishing.
    std::vector<std::string> batchStatuses() const {
        std::vector<std::string> found;
        for (const auto& r : cloud().requests())
            if (r.path == "/ossory/cloud/acme/backupBatch/save") found.push_back(r.header("batchStatus").value_or("?"));
        return found;
    }
    // The files below the folder, relative, with the MD5 of their bytes.
    static std::map<std::string, std::string> tree(const std::filesystem::path& root) {
        // The iterator does not descend into linked folders by default, so files behind a link are
        // not counted. Empty folders leave no trace in the map, and the root has to exist.
        std::map<std::string, std::string> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file())
                found[e.path().lexically_relative(root).string()] =
                    MD5Generator::generateMD5OfString(readAll(e.path()));
        return found;
    }
    // Builds the map tree() should return. For below "/home/alice/docs" and prefix "docs/", a file
    // in "/home/alice/docs/old" leaves the rest "/old", which becomes "old/" and gives
    // "docs/old/file8.txt".
    std::map<std::string, std::string> expected(const std::string& below, const std::string& prefix) const {
        std::map<std::string, std::string> found;
        for (const auto& f : stored) {
            // The added slash keeps a sibling such as "/home/alice/docs2" from passing as a folder
            // below "/home/alice/docs".
            if (f.folder != below && f.folder.rfind(below + "/", 0) != 0) continue;
            std::string rest = f.folder.substr(below.size());
            if (!rest.empty()) rest = rest.substr(1) + "/";
            found[prefix + rest + f.name] = MD5Generator::generateMD5OfString(f.content);
        }
        return found;
    }

    std::vector<Stored> stored;
};

TEST_F(RestoreCloudTest, RestoresOneFolderReportsTheBatchAndKeepsItsRow) {
    storeState();
    openDevice();
    ASSERT_EQ(model->entries().size(), 2u);  // "home" and "srv"
    drill("home");
    drill("alice");
    EXPECT_EQ(model->pathLabel(), "home/alice");
    const std::size_t docs = rowOf("docs");
    ASSERT_LT(docs, model->entries().size());
    EXPECT_EQ(model->entries()[docs].fileName, Text("/home/alice"));
    onUi([&] { model->clickEntry(docs); });
    ASSERT_TRUE(restore());
    EXPECT_EQ(tree(out), expected("/home/alice/docs", "docs/"));
    // The count keeps two empty maps from passing as equal.
    EXPECT_EQ(tree(out).size(), 14u);
    EXPECT_EQ(batchStatuses(), (std::vector<std::string>{"STARTED", "COMPLETED"}));
    const auto rows = historyRows();
    // Both reports belong to one history row, which ends up with the last status.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].restoreBatchStatus, Text("COMPLETED"));
    std::string status;
    onUi([&] { status = model->refreshDisplay().status; });
    EXPECT_EQ(status, "Restored successfully");
    EXPECT_TRUE(titles().empty());
}

TEST_F(RestoreCloudTest, RestoresAFolderOfABackupStoredWithTheRootMark) {
    // The Linux backup stores each folder as "ROOT" + its path: the window
    // lists "ROOT" at the top and asks for "/ROOT/home/alice/docs".
    for (auto& f : stored) f.folder = "ROOT" + f.folder;
    struct Case {
        const char* what;
        std::string knobs;
        std::string status, second, batch;
    };
    // The stray file lies beside docs, not below it. In that case the 14 proper files are still
    // written, but the single refusal turns the batch to FAILED.
    const std::vector<Case> cases = {
        {"the folder alone", "{}", "Restored successfully", "", "COMPLETED"},
        {"and a file outside it", R"({"extra":[{"path":"ROOT/home/alice/other","name":"stray.txt","content":"x"}]})",
         "Restore failed - 1 files refused.", "Their paths are not below the restored folder or not safe to write.",
         "FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case's model is closed and settled before its destination is removed and the
        // cloud reset, so that late work cannot leak into the next case.
        if (model) {
            onUi([&] { model->close(); });
            settle();
            model.reset();
        }
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        cloud().reset();
        storeState(c.knobs);
        openDevice();
        drill("ROOT");
        drill("home");
        drill("alice");
        const std::size_t docs = rowOf("docs");
        ASSERT_LT(docs, model->entries().size());
        onUi([&] { model->clickEntry(docs); });
        ASSERT_TRUE(restore());
        // The request has a leading slash which the stored folders lack; expected() compares with
        // the stored form and so goes without it.
        EXPECT_EQ(model->lastRequest().devicePath, Text("/ROOT/home/alice/docs"));
        EXPECT_EQ(tree(out), expected("ROOT/home/alice/docs", "docs/"));
        EXPECT_EQ(tree(out).size(), 14u);
        RestoreDisplay d;
        onUi([&] { d = model->refreshDisplay(); });
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.second, c.second);
        EXPECT_EQ(batchStatuses(), (std::vector<std::string>{"STARTED", c.batch}));
    }
}

TEST_F(RestoreCloudTest, RestoresAWholeDevice) {
    storeState();
    openDevice();
    // openDevice() left the listing open; this click makes the device itself the thing to restore.
    onUi([&] { model->clickDevice(0); });
    ASSERT_TRUE(restore());
    // The warning box appears, yet the run goes on. The folder test gets no box at all.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Warning!"}));
    auto all = expected("/home", "home/");
    // The prefixes differ, so merging loses nothing: 14 files from home and 6 from srv.
    for (auto& [k, v] : expected("/srv", "srv/")) all[k] = v;
    EXPECT_EQ(tree(out), all);
    EXPECT_EQ(batchStatuses(), (std::vector<std::string>{"STARTED", "COMPLETED"}));
}

TEST_F(RestoreCloudTest, RestoresOneVersionOfAFile) {
    storeState();
    // This second state adds the versions and leaves the file list in place, which the drills
    // below still need. The key has no leading slash.
    cloud().setState(R"({"versions":{"srv/media/file15.txt":[)"
                     R"({"backupId":"bk-new","content_b64":")" +
                     base64Encode("newest") +
                     R"(","exists":true,"mtime":1700000000000},)"
                     R"({"backupId":"bk-gone","content_b64":"","exists":false},)"
                     R"({"backupId":"bk-old","content_b64":")" +
                     base64Encode("oldest") + R"(","exists":true,"mtime":1600000000000}]}})");
    openDevice();
    drill("srv");
    drill("media");
    drill("file15.txt");
    // Three versions are stored but two are listed, as the one with exists false is left out. Row
    // 1 is therefore bk-old, and its content lands directly in the destination without a media
    // folder.
    ASSERT_EQ(model->entries().size(), 2u);
    EXPECT_EQ(model->entries()[1].displayName, Text(" Version 1"));
    onUi([&] { model->clickEntry(1); });
    ASSERT_TRUE(restore());
    EXPECT_EQ(tree(out),
              (std::map<std::string, std::string>{{"file15.txt", MD5Generator::generateMD5OfString("oldest")}}));
    EXPECT_EQ(batchStatuses(), (std::vector<std::string>{"STARTED", "COMPLETED"}));
}

TEST_F(RestoreCloudTest, AStreamNamingPathsOutsideTheDestinationWritesNothingThere) {
    const auto outside = dir.path() / "escape";
    // Covers relative climbs, an absolute path and "/srv/media/..", which begins like the restored
    // folder but leads out of it. The six proper files must still arrive.
    storeState(R"({"extra":[{"path":"..","name":"escape","content":"x"},)"
               R"({"path":"../..","name":"escape","content":"x"},)"
               R"({"path":")" +
               dir.path().string() +
               R"(","name":"escape","content":"x"},)"
               R"({"path":"/srv/media/..","name":"escape","content":"x"}]})");
    openDevice();
    drill("srv");
    onUi([&] { model->clickEntry(rowOf("media")); });
    ASSERT_TRUE(restore());
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape"));
    EXPECT_FALSE(std::filesystem::exists(out.parent_path() / "escape"));
    EXPECT_EQ(tree(out), expected("/srv/media", "media/"));
}

TEST_F(RestoreCloudTest, ALinkBelowTheDestinationIsNotFollowed) {
    const auto outside = dir.path() / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(out / "media");
    std::filesystem::create_directory_symlink(outside, out / "media" / "sub");
    // The target does not exist, so writing through this link would create it and leave the
    // outside folder no longer empty.
    std::filesystem::create_symlink(outside / "target.txt", out / "media" / "file14.txt");
    storeState(R"({"extra":[{"path":"/srv/media/sub","name":"linked.txt","content":"x"}]})");
    openDevice();
    drill("srv");
    onUi([&] { model->clickEntry(rowOf("media")); });
    ASSERT_TRUE(restore());
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_TRUE(logs.containsFragment("/media/sub is a link"));
    // symlink_status looks at the entry itself, so this proves that the link was replaced by a
    // real file; status would follow a link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(out / "media" / "file14.txt")));
    auto restored = tree(out);
    auto wanted = expected("/srv/media", "media/");
    // Must come before the lookup below: operator[] inserts an empty string for a missing key, and
    // two of those would compare equal.
    EXPECT_EQ(restored.count("media/file15.txt"), 1u);
    EXPECT_EQ(restored["media/file15.txt"], wanted["media/file15.txt"]);
}

TEST_F(RestoreCloudTest, ADestinationFolderThatIsALinkFailsTheRun) {
    const auto outside = dir.path() / "outside";
    std::filesystem::create_directories(outside);
    // Here the restored folder's own top is the link, so the run as a whole fails, unlike a link
    // further down.
    std::filesystem::create_directory_symlink(outside, out / "media");
    storeState();
    openDevice();
    drill("srv");
    onUi([&] { model->clickEntry(rowOf("media")); });
    ASSERT_TRUE(restore());
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_EQ(batchStatuses(), (std::vector<std::string>{"STARTED", "FAILED"}));
}

TEST_F(RestoreCloudTest, ADroppedStreamEndsWithTheConnectionLostTexts) {
    // The run starts and then loses its stream, so the display, the last batch report and the
    // history row must agree on the failure.
    storeState(R"({"drop":true})");
    openDevice();
    onUi([&] { model->clickEntry(rowOf("home")); });
    ASSERT_TRUE(restore());
    RestoreDisplay d;
    onUi([&] { d = model->refreshDisplay(); });
    EXPECT_EQ(d.status, "Restore aborted.  Please check your network connection and try again.");
    EXPECT_EQ(batchStatuses(), (std::vector<std::string>{"STARTED", "FAILED"}));
    EXPECT_EQ(historyRows().at(0).restoreBatchStatus, Text("FAILED"));
}

TEST_F(RestoreCloudTest, RestoreWhileAnotherRestoreRunsDoesNothing) {
    storeState();
    openDevice();
    onUi([&] { model->clickDevice(0); });
    // A static flag stands for the other restore. The checks below are EXPECTs, so a failure still
    // reaches the line that puts the flag back.
    NotificationHelper::restoreStarted = true;
    publishStatus();
    EXPECT_FALSE(restore());
    EXPECT_TRUE(batchStatuses().empty());
    EXPECT_TRUE(tree(out).empty());
    NotificationHelper::restoreStarted = false;
}

TEST_F(RestoreCloudTest, AListingAnsweredWith503ClosesWithServerUnreachable) {
    storeState();
    // Only the child listing is answered with 503. The device list still loads, so openDevice()
    // passes its own check and the error comes with the double-click.
    cloud().setRoutes(
        {{.method = "GET", .path = "/ossory/cloud/acme/backup/files/child/agent", .reply = {.status = 503}}});
    openDevice();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Server unreachable"}));
    EXPECT_EQ(closedByModel, 1);
    EXPECT_FALSE(RestoreHelper::serviceUnavailable);
}

}  // namespace
}  // namespace quillon
