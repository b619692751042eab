// The post-restore script of a restored path, run for real: it receives the
// restored folder ("-myPath") and the request's time stamp ("-timeStamp") as
// arguments of their own, however they are spelt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/CommandRestore.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DatabaseFiles.h"
#include "db/PolicyStatements.h"
#include "model/NotificationHelper.h"
#include "model/PropertyHelper.h"
#include "service/ScriptFixture.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;

// Runs one restore with a faked gateway and download, then compares the arguments a real shell
// script received with an expected list. SetUp writes the container and folder rows into the
// database files that the settings name, so they must be in place before the restore starts. The
// script leaves its arguments in a file under dir, and args() splits that file back into a list.
class RestoreScriptTest : public testing::ScriptFixture {
  protected:
    void SetUp() override {
        testing::ScriptFixture::SetUp();
        // Sealing and unsealing hand the text back unchanged, so the script should receive the
        // same "pw" that is stored below.
        setContainerPasswordSealer([](const Text& pw) { return pw; });
        setContainerPasswordUnsealer([](const Text& s) { return s; });
        const auto files = DatabaseFiles::inFolder(dir / "databases");
        initiateAndCreateDatabases(files);
        SettingHelper::setBackUpDbUrl(files.backUpDb.string());
        SettingHelper::setActivityDBUrl(files.activityDb.string());
        SettingHelper::setIsExternalStorageSelected("true");
        // The key in the properties file starts with the container type stored below, MSSQL.
        fake.env[PropertyHelper::SC_PATH_ENV] =
            testing::writeFile(dir / "SC.properties", "MSSQLpostRestoreF=post-restore.sh\n").string();
        // printf repeats its format for each argument and ends each with a NUL, a byte no argument
        // can contain, so spaces, quotes and line breaks survive.
        script("post-restore.sh", "printf '%s\\0' \"$@\" > '" + (dir / "args").string() + "'");
        BackupPolicyDAOImpl dao(files.backUpDb);
        ASSERT_TRUE(dao.replaceBackupPolicy([&](BackupPolicyWriter& w) {
            ContainerDetailsTo c;
            c.policyname = "Gold";
            c.containerName = "sqlA";
            c.containerType = "MSSQL";
            c.containerUserName = "sa";
            c.containerPassword = "pw";
            c.containerLocation = "db.local";
            c.containerPort = "1433";
            w.insertContainerDetails(c);
            BackupFolderTO f;
            f.folderPath = std::string("/data/dump");
            f.createBy = "IA";
            f.policyName = std::string("Gold");
            w.insertParentFolder(f);
        }));
    }
    void TearDown() override {
        // These hooks and the notification values are static state that would otherwise carry over
        // into the next test.
        setContainerPasswordSealer(nullptr);
        setContainerPasswordUnsealer(nullptr);
        NotificationHelper::setCurrentContainerName("");
        NotificationHelper::setCurrentPolicyName("");
        NotificationHelper::setRestoreStarted(false);
        testing::ScriptFixture::TearDown();
    }
    // Counts on a NUL after the last argument too: "a\0b\0" gives "a" and "b", then start is 4,
    // the size, and the loop ends.
    std::vector<std::string> args() const {
        const std::string bytes = testing::readFile(dir / "args");
        std::vector<std::string> out;
        for (std::size_t start = 0; start < bytes.size();) {
            const auto end = bytes.find('\0', start);
            out.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
};

TEST_F(RestoreScriptTest, ThePostRestoreScriptGetsTheFolderAndTheTimeStampAsArgumentsOfTheirOwn) {
    CommandRestore::Neighbours n;
    n.gateway = [] { return std::string("localhost:1"); };
    n.download = [](const std::string&, RestoreElement&) { return 4; };
    CommandRestore restore(n);
    // A shell would run the command in the name.
    const std::string destination = (dir / "dest").string() + " ; $(touch " + (dir / "x").string() + ")";
    // The time stamp holds a space and both kinds of quote, so any splitting or requoting on the
    // way would change the list.
    restore.initiateRestore(nlohmann::json{
        {"containerName", "sqlA"},
        {"deviceUUID", "dev-1"},
        {"destinationPath", destination},
        {"options", {{"timestamp", "17 00 '\"x"}}},
        {"paths", {{{"isFolder", "true"}, {"path", "/data/dump/Docs"}}}},
    });
    ASSERT_TRUE(stdfs::exists(dir / "args"));
    const std::vector<std::string> expected = {destination + "/sqlA/Docs/",  "sqlA", "sa",        "pw", "db.local",
                                               SettingHelper::getSystemIP(), "1433", "17 00 '\"x"};
    EXPECT_EQ(args(), expected);
    // The request names no policy; "Gold" comes from the stored rows.
    EXPECT_EQ(NotificationHelper::getCurrentPolicyName(), "Gold");
    EXPECT_FALSE(stdfs::exists(dir / "x"));
}

}  // namespace
}  // namespace quillon
