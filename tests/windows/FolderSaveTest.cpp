// The chooser's Save on a real backup database and the test cloud's
// add-folder route: removals first, then each addition with the server's
// answer deciding what is stored and whether the rest is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/CloudFixture.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DbTestSupport.h"
#include "model/xml/Xmlparser.h"
#include "settings/SettingHelper.h"
#include "windows/model/FolderChooserModel.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;

// Drives FolderSave::run with hand-built FolderChanges, then compares what the test cloud
// received, which rows the database holds and which notices reached the callback. The fixture
// points the settings at the test cloud and makes real folders under src, because an added path
// that does not exist is not sent. Tests open their own DbFolder and read the outcome back through
// sent() and bkft(). The request log belongs to the cloud, so a test that saves several times has
// to reset it between saves.
class FolderSaveTest : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // The settings are reached through static calls, so they are put back to their initial
        // values first; called after the setters below, this would undo them.
        SettingHelper::restoreInitialValues();
        SettingHelper::setKeystorePath(Text(keystore));
        SettingHelper::setCurrentCloudIpAddress(Text(host()));
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setTokenFileUrl(Text((dir / "token").string()));
        // Takes the token but no path, so the token file's location has to be set before this
        // call.
        SettingHelper::createTokenFile("tok-1");
        // x/Same and y/Same share their last component, which the name clash case needs. The
        // folder "gone" used further down is not created here.
        for (const char* name : {"A", "B", "C", "x/Same", "y/Same", "odd & <\"name\">"}) {
            stdfs::create_directories(src / name);
        }
    }
    void TearDown() override {
        SettingHelper::restoreInitialValues();
        CloudFixture::TearDown();
    }

    std::vector<std::string> bkft(const testing::DbFolder& db) {
        std::vector<std::string> out;
        BackUpFolderDAOImpl dao(db.files.backUpDb);
        // A failed read becomes an empty list, so an expected empty result does not tell an empty
        // table from an unreadable one.
        for (const auto& f : dao.getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{})) {
            out.push_back(orNull(f.folderPath) + " " + std::to_string(f.lastSyncTime));
        }
        // Sorted so that comparisons do not depend on the order the DAO returns rows in; expected
        // lists must be sorted as well.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The folder names the server was sent, in order.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& r : cloud().requests()) {
            // Keeps just the add-folder requests. A body that cannot be parsed still yields an
            // entry, so the number of requests stays visible.
            if (!r.path.ends_with("/backup/addfolder")) continue;
            auto e = Xmlparser::parseBackupElementResponse(Text(r.body));
            out.push_back(e ? orNull(e->fileName) : "<unreadable>");
        }
        return out;
    }
    std::string at(const std::string& name) { return (src / name).string(); }

    // Initialised from the base class's dir, which is already constructed at this point.
    stdfs::path src = dir / "src";
};

// A conflict skips one folder and the save continues, while the limit, authorization and failure
// answers end it. With answers 201 and 417 for A, B and C, A is stored, B raises LIMIT and C is
// never sent.
TEST_F(FolderSaveTest, EachAnswerDecidesWhatIsStoredAndWhetherTheRestIsSent) {
    const ChooserNotice none{};
    struct Case {
        const char* what;
        // Answers are used up in request order; with an empty list the cloud decides by itself, as
        // in the name clash case.
        std::string plan;  // the test cloud's planned answers (JSON list)
        std::vector<std::string> added;
        // Last path components as sent to the server, whereas added and stored hold paths relative
        // to src.
        std::vector<std::string> sent;
        std::vector<std::string> stored;  // names under src, each with last backup 0
        std::vector<ChooserNotice> boxes;
    };
    const Case cases[] = {
        {"no change", "[]", {}, {}, {}, {}},
        {"created", "[]", {"A"}, {"A"}, {"A"}, {}},
        {"accepted with 200", R"([{"status": 200}])", {"A"}, {"A"}, {"A"}, {}},
        {"a conflict, then the rest",
         R"([{"status": 409}, {"status": 201}])",
         {"A", "B"},
         {"A", "B"},
         {"B"},
         {FolderSave::CONFLICT}},
        {"the server's own name clash",
         "[]",
         {"x/Same", "y/Same", "A"},
         {"Same", "Same", "A"},
         {"x/Same", "A"},
         {FolderSave::CONFLICT}},
        {"limit", R"([{"status": 417}])", {"A", "B"}, {"A"}, {}, {FolderSave::LIMIT}},
        {"expired credentials 421", R"([{"status": 421}])", {"A", "B"}, {"A"}, {}, {FolderSave::AUTHORIZATION}},
        {"expired credentials 401", R"([{"status": 401}])", {"A", "B"}, {"A"}, {}, {FolderSave::AUTHORIZATION}},
        {"a server error is a refusal",
         R"([{"status": 500}, {"status": 201}])",
         {"A", "B"},
         {"A"},
         {},
         {FolderSave::FAILED}},
        {"not found is a refusal", R"([{"status": 404}])", {"A"}, {"A"}, {}, {FolderSave::FAILED}},
        {"a dropped connection", R"([{"close": "before-status"}])", {"A", "B"}, {"A"}, {}, {FolderSave::FAILED}},
        {"the second of three over the limit",
         R"([{"status": 201}, {"status": 417}])",
         {"A", "B", "C"},
         {"A", "B"},
         {"A"},
         {FolderSave::LIMIT}},
        {"a folder gone since it was added", "[]", {"gone", "B"}, {"B"}, {"B"}, {}},
        {"a name with markup characters", "[]", {"odd & <\"name\">"}, {"odd & <\"name\">"}, {"odd & <\"name\">"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the requests and folders of the previous case; otherwise sent() would include
        // them and A, added in many cases, would clash with itself.
        cloud().reset();
        cloud().setState(R"({"addfolder_answers": )" + c.plan + "}");
        testing::DbFolder db;
        BackUpFolderDAOImpl dao(db.files.backUpDb);
        // A fatal assertion here ends the whole test, so the remaining cases would not run.
        ASSERT_TRUE(dao.createBackUpTable());
        FolderChanges changes;
        for (const auto& name : c.added) changes.added.push_back(at(name));

        std::vector<ChooserNotice> boxes;
        FolderSave::run(changes, dao, realAddFolderRequest(), "/", [&](const ChooserNotice& n) { boxes.push_back(n); });

        EXPECT_EQ(sent(), c.sent);
        std::vector<std::string> expected;
        // The trailing 0 is the last sync time of a folder that has been added but not yet backed
        // up, in the format bkft() builds.
        for (const auto& name : c.stored) expected.push_back(at(name) + " 0");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(bkft(db), expected);
        EXPECT_EQ(boxes, c.boxes);
    }
}

TEST_F(FolderSaveTest, TheDocumentDescribesTheFolderAndCarriesTheToken) {
    testing::DbFolder db;
    initiateAndCreateDatabases(db.files);
    BackUpFolderDAOImpl dao(db.files.backUpDb);
    FolderSave::run({{at("A")}, {}}, dao, realAddFolderRequest(), "/", [](const ChooserNotice&) {});

    auto seen = cloud().requests();
    // Fatal because the lines below index seen[0], which does not exist if nothing was sent.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/ossory/cloud/acme/backup/addfolder");
    EXPECT_EQ(seen[0].header("token"), "tok-1");
    auto e = Xmlparser::parseBackupElementResponse(Text(seen[0].body));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->baseFolder);
    // The path is sent whole and in two parts: for src/A, clientData is src/A, fileName is A and
    // fileCompletePath is src.
    EXPECT_EQ(e->clientData, at("A"));
    EXPECT_EQ(e->fileName, "A");
    EXPECT_EQ(e->fileCompletePath, src.string());
    EXPECT_TRUE(e->isExists);
    EXPECT_TRUE(e->isFolder);
    // The checksum of a folder is the text "null", not a missing element.
    EXPECT_EQ(e->md5checksum, "null");
    EXPECT_EQ(e->size, "0");
    EXPECT_GT(e->lastModifiedTimestamp, 0);
}

TEST_F(FolderSaveTest, ADatabaseFailureIsLoggedAndTheSaveGoesOn) {
    testing::DbFolder db;
    BackUpFolderDAOImpl dao(db.files.backUpDb);
    ASSERT_TRUE(dao.createBackUpTable());
    // Makes the insert fail for A's path alone, after the server has already accepted the folder.
    testing::failInsertWhen(db.files.backUpDb, "BKFT", "completefolderpath", at("A"));
    std::vector<ChooserNotice> boxes;
    // The removal names a folder without a row, and it must neither raise a notice nor hold up the
    // additions.
    auto result = FolderSave::run({{at("A"), at("B")}, {"/no/such/folder"}}, dao, realAddFolderRequest(), "/",
                                  [&](const ChooserNotice& n) { boxes.push_back(n); });

    EXPECT_EQ(sent(), (std::vector<std::string>{"A", "B"}));
    // recorded lists the folders whose row was written, so A is missing although it was sent.
    EXPECT_EQ(result.recorded, std::vector<std::string>{at("B")});
    EXPECT_EQ(bkft(db), std::vector<std::string>{at("B") + " 0"});
    EXPECT_TRUE(boxes.empty());
}

// The folder is the one field that varies, so the filepath column is enough to tell which rows
// survived.
BackupTO imageRow(const std::string& folder) {
    BackupTO f;
    f.fileName = "f.txt";
    f.abstractFilePath = folder;
    f.md5checksum = "d41d8cd98f00b204e9800998ecf8427e";
    f.lastModifiedTimestamp = 1700000000000;
    f.fileSize = 1;
    return f;
}

// Removal has to match whole path components and take names literally. /r/Data covers /r/Data/sub
// but not /r/DataOld. In an SQL LIKE pattern the underscore of /r/D_ta would match any character,
// so /r/DXta and /r/D%ta would be lost too.
TEST_F(FolderSaveTest, ARemovalDeletesItsRowAndTheImageRowsBelowItOnly) {
    testing::DbFolder db;
    initiateAndCreateDatabases(db.files);
    BackUpFolderDAOImpl dao(db.files.backUpDb);
    BackUpImageDAOImpl image(db.files.backUpDb);
    for (const char* folder : {"/r/Data", "/r/D_ta", "/r/DataOld"}) {
        BackupFolderTO f;
        f.folderPath = folder;
        ASSERT_TRUE(dao.insertAParentFolder(f));
    }
    ASSERT_TRUE(image.insertListIntoTable({imageRow("/r/Data"), imageRow("/r/Data/sub"), imageRow("/r/DataOld"),
                                           imageRow("/r/DXta"), imageRow("/r/D_ta/x"), imageRow("/r/D%ta")}));

    FolderSave::run({{}, {"/r/Data", "/r/D_ta"}}, dao, realAddFolderRequest(), "/", [](const ChooserNotice&) {});

    // Removing folders is purely local: the cloud hears nothing about it.
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_EQ(bkft(db), std::vector<std::string>{"/r/DataOld 0"});
    auto db2 = testing::openDb(db.files.backUpDb);
    // Byte order puts % before X and X before a, which gives the order of the expected list.
    auto st = db2.prepare("select filepath from BKIT order by filepath");
    std::vector<std::string> left;
    while (st.step()) left.push_back(st.getString(0));
    EXPECT_EQ(left, (std::vector<std::string>{"/r/D%ta", "/r/DXta", "/r/DataOld"}));
}

}  // namespace
}  // namespace quillon
