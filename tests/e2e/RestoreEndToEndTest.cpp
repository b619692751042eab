// Restores of the driver program (quillon-e2e --kind restore), each in a
// process of its own, against the test cloud's gateway download: a folder
// restored below the destination, a refused request, and the kill table,
// where a restore kills itself at a named point and a fresh process then
// restores again in the same home.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "E2eDriver.h"
#include "db/DatabaseFiles.h"
#include "db/Sqlite.h"
#include "support/FakeCloud.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using testing::DriverRun;
using testing::FakeCloud;
namespace stdfs = std::filesystem;

class RestoreEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud().reset();
        // Three files of the device, one of them large.
        cloud().setState(R"({"files": [
            {"path": "/home/alice/Docs", "name": "a.txt", "content_b64": "YWxwaGE="},
            {"path": "/home/alice/Docs", "name": "b.txt", "content_b64": "YnJhdm8="},
            {"path": "/home/alice/Docs/sub", "name": "c.bin", "content_b64": ")" +
                         std::string(40000, 'Q') + R"("}]})");
        driver_ = testing::driverProgram();
        ASSERT_TRUE(stdfs::exists(driver_)) << "the driver program " << driver_;
    }
    static FakeCloud& cloud() { return FakeCloud::instance(); }
    stdfs::path home() const { return dir / "home"; }
    stdfs::path destination() const { return dir / "restored"; }

    DriverRun drive(const std::vector<std::string>& more, const std::string& killAt = "") const {
        std::vector<std::string> argv = {driver_,        "--kind",       "restore",
                                         "--cloud",      cloud().host(), "--gateway",
                                         cloud().host(), "--ca",         cloud().caFile().string(),
                                         "--home",       home().string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return testing::runDriver(argv, killAt);
    }
    // Every file below `root` with its size.
    static std::map<std::string, std::uintmax_t> filesBelow(const stdfs::path& root) {
        std::map<std::string, std::uintmax_t> out;
        if (!stdfs::exists(root)) return out;
        for (const auto& e : stdfs::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) out[stdfs::relative(e.path(), root).string()] = e.file_size();
        }
        return out;
    }
    nlohmann::json batches() const {
        return nlohmann::json::parse(cloud().state()).value("restore_batches", nlohmann::json::object());
    }
    std::string driver_;
    testing::TempDir dir;
};

TEST_F(RestoreEndToEnd, AFolderIsRestoredBelowTheDestinationAndReportedCompleted) {
    const DriverRun run = drive({"--paths", "/home/alice/Docs/", "--destination", destination().string()});
    EXPECT_EQ(run.value("kind"), "restore");
    EXPECT_EQ(run.value("accepted"), "true");
    EXPECT_EQ(run.value("successfulRestore"), "1");
    EXPECT_EQ(run.value("row.status"), "COMPLETED");
    const std::string batch = run.value("batch");
    ASSERT_FALSE(batch.empty());
    EXPECT_EQ(batches()[batch].back()[0], "COMPLETED");
    const auto restored = filesBelow(destination());
    ASSERT_EQ(restored.size(), 3u) << run.output;
    for (const auto& [path, size] : restored) EXPECT_GT(size, 0u) << path;
    // Nothing outside the destination besides the driver's home.
    for (const auto& e : stdfs::directory_iterator(dir.path())) {
        EXPECT_TRUE(e.path() == home() || e.path() == destination()) << e.path();
    }
}

TEST_F(RestoreEndToEnd, EachFormOfTheAskedPathRestoresWhatTheLinuxBackupStored) {
    // The Linux backup stores a folder as "ROOT" + its path, and the server
    // streams only what the request names, in that form.
    const std::string stored = R"({"restore_browse": {}, "files": [
        {"path": "ROOT/home/alice/Docs", "name": "a.txt", "content_b64": "YWxwaGE="},
        {"path": "ROOT/home/alice/Docs", "name": "b.txt", "content_b64": "YnJhdm8="},
        {"path": "ROOT/home/alice/Docs/sub", "name": "c.bin", "content_b64": "Y2hhcmxpZQ=="},
        {"path": "ROOT/home/alice", "name": "top.txt", "content_b64": "dG9w"}]})";
    const std::set<std::string> docs = {"a.txt", "b.txt", "sub/c.bin"};
    struct Case {
        std::string asked;  // as --paths takes it: a folder ends in "/"
        std::string landsIn;
        std::set<std::string> files;  // below landsIn; none: the restore failed
    };
    const std::vector<Case> cases = {
        {"/home/alice/Docs/", "e2e/Docs", docs},      {"ROOT/home/alice/Docs/", "e2e/Docs", docs},
        {"/ROOT/home/alice/Docs/", "e2e/Docs", docs}, {"/ROOT/home/alice/Docs//", "e2e", docs},
        {"ROOT/home/alice/Docs//", "e2e", docs},      {"/home/alice/top.txt", "", {"top.txt"}},
        {"ROOT/home/alice/top.txt", "", {"top.txt"}}, {"/home/alice/Missing/", "e2e/Missing", {}},
        {"/home/alice/missing.txt", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        cloud().reset();
        cloud().setState(stored);
        stdfs::remove_all(destination());
        stdfs::remove_all(home());
        const DriverRun run = drive({"--paths", c.asked, "--destination", destination().string()});
        EXPECT_EQ(run.value("accepted"), "true") << run.output;
        const std::string status = c.files.empty() ? "FAILED" : "COMPLETED";
        EXPECT_EQ(run.value("row.status"), status) << run.output;
        EXPECT_EQ(run.value("successfulRestore"), c.files.empty() ? "0" : "1");
        const std::string batch = run.value("batch");
        ASSERT_FALSE(batch.empty()) << run.output;
        EXPECT_EQ(batches()[batch].back()[0], status);
        std::set<std::string> found;
        for (const auto& [path, size] : filesBelow(destination())) found.insert(path);
        std::set<std::string> wanted;
        for (const auto& f : c.files) wanted.insert((stdfs::path(c.landsIn) / f).string());
        EXPECT_EQ(found, wanted);
    }
}

TEST_F(RestoreEndToEnd, InASharedFolderARestoreWritesOnlyBelowItsDestinationOrFails) {
    // The destination is a folder others may write to; they plant a folder or
    // a link where the restore makes its own (the container's "e2e", then the
    // folder's "Docs"), or swap a link in while it runs. The link leads to
    // the user's own live copy of the folder.
    const stdfs::path live = dir / "live";
    const stdfs::path container = destination() / "e2e";
    struct Case {
        const char* what;
        bool asRoot;  // another user's folder: made by chown, as root only
        std::function<void()> plant;
        std::vector<std::string> more;   // driver arguments
        std::set<std::string> restored;  // what the destination holds afterwards
    };
    const std::vector<Case> cases = {
        {"a link planted in the container folder's place",
         false,
         [&] { stdfs::create_symlink(live, container); },
         {},
         {}},
        {"a link swapped in for the folder between two of its files",
         false,
         [] {},
         {"--swap-at", "restore.fileRestored:1", "--swap", (container / "Docs").string() + "=" + live.string()},
         {"e2e/Docs.moved/a.txt"}},
        {"a container folder planted by another user",
         true,
         [&] {
             stdfs::create_directories(container);
             ASSERT_EQ(::chown(container.c_str(), testing::OtherUserClient::UID, testing::OtherUserClient::UID), 0);
             stdfs::permissions(container, stdfs::perms::all);
         },
         {},
         {}},
        {"a destination that belongs to another user",
         true,
         [&] {
             stdfs::create_directories(destination());
             ASSERT_EQ(::chown(destination().c_str(), testing::OtherUserClient::UID, testing::OtherUserClient::UID), 0);
             stdfs::permissions(destination(), stdfs::perms::all);
         },
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asRoot && !testing::OtherUserClient::possible()) GTEST_SKIP() << "another user's folder needs root";
        SetUp();
        stdfs::remove_all(destination());
        stdfs::remove_all(live);
        stdfs::remove_all(home());
        stdfs::create_directories(destination());
        const std::map<std::string, std::string> liveFiles = {
            {"a.txt", "live a"}, {"b.txt", "live b"}, {"sub/c.bin", "live c"}, {"Docs/a.txt", "live Docs a"}};
        for (const auto& [name, content] : liveFiles) testing::writeFile(live / name, content);
        c.plant();
        std::vector<std::string> args = {"--paths", "/home/alice/Docs/", "--destination", destination().string()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const DriverRun run = drive(args);
        EXPECT_EQ(run.value("accepted"), "true") << run.output << run.errorOutput;
        EXPECT_EQ(run.value("row.status"), "FAILED") << run.output;
        const std::string batch = run.value("batch");
        ASSERT_FALSE(batch.empty()) << run.output;
        EXPECT_EQ(batches()[batch].back()[0], "FAILED");
        // The live folder is as it was: nothing changed, nothing added.
        std::set<std::string> liveNames, namesAfter;
        for (const auto& [name, content] : liveFiles) liveNames.insert(name);
        for (const auto& [name, size] : filesBelow(live)) namesAfter.insert(name);
        EXPECT_EQ(namesAfter, liveNames);
        for (const auto& [name, content] : liveFiles) {
            EXPECT_TRUE(!namesAfter.contains(name) || testing::readFile(live / name) == content) << name;
        }
        // Nothing anywhere else but in the destination.
        std::set<std::string> found;
        for (const auto& e : stdfs::recursive_directory_iterator(destination())) {
            if (!e.is_symlink() && e.is_regular_file()) found.insert(stdfs::relative(e.path(), destination()).string());
        }
        EXPECT_EQ(found, c.restored);
        for (const auto& e : stdfs::directory_iterator(dir.path())) {
            EXPECT_TRUE(e.path() == home() || e.path() == destination() || e.path() == live) << e.path();
        }
    }
}

TEST_F(RestoreEndToEnd, ARefusedRequestRestoresNothing) {
    const DriverRun run = drive({"--paths", "/home/alice/Docs/a.txt", "--destination", "relative/dest"});
    EXPECT_EQ(run.value("accepted"), "false");
    EXPECT_TRUE(batches().empty());
    EXPECT_FALSE(stdfs::exists(dir / "relative"));
}

TEST_F(RestoreEndToEnd, ARestoreKilledAnywhereAndRunAgainLeavesEveryFileWhole) {
    for (const char* point : {"restore.batchOpened", "restore.chunkWritten:3", "restore.beforeReport"}) {
        SCOPED_TRACE(point);
        cloud().reset();
        SetUp();
        // A fresh home: the cloud's batch ids start again after its reset.
        stdfs::remove_all(destination());
        stdfs::remove_all(home());
        const std::vector<std::string> args = {"--paths", "/home/alice/Docs/", "--destination", destination().string()};
        drive(args, point);
        const DriverRun again = drive(args);
        EXPECT_EQ(again.value("row.status"), "COMPLETED");
        const auto restored = filesBelow(destination());
        ASSERT_EQ(restored.size(), 3u) << again.output;
        // A file the killed run was receiving left no temporary file.
        for (const auto& [path, size] : restored) EXPECT_EQ(path.find(".qntmp"), std::string::npos) << path;
        // The killed run's batch was reported FAILED before the new one.
        const auto all = batches();
        std::size_t failed = 0;
        for (auto it = all.begin(); it != all.end(); ++it) failed += it.value().back()[0] == "FAILED";
        EXPECT_EQ(failed, 1u) << all.dump();
    }
}

TEST_F(RestoreEndToEnd, ARestoreInterruptedOnceBatchIdsGrewADigitIsReportedFailedByTheNext) {
    const std::vector<std::string> args = {"--paths", "/home/alice/Docs/a.txt", "--destination",
                                           destination().string()};
    const auto numberOf = [](const std::string& batch) {
        const auto dash = batch.rfind('-');
        return dash == std::string::npos ? -1 : std::stoi(batch.substr(dash + 1));
    };
    // Whole restores until the server's batch ids reach 9; the next has two
    // digits.
    for (int number = 0; number < 9;) {
        const DriverRun run = drive(args);
        ASSERT_EQ(run.value("row.status"), "COMPLETED") << run.output;
        const int next = numberOf(run.value("batch"));
        ASSERT_GT(next, number) << run.output;
        number = next;
    }
    drive(args, "restore.batchOpened");
    std::string interrupted;
    const auto opened = batches();
    for (auto it = opened.begin(); it != opened.end(); ++it)
        if (it.value().back()[0] == "STARTED") interrupted = it.key();
    ASSERT_GE(numberOf(interrupted), 10) << opened.dump();

    const DriverRun next = drive(args);
    EXPECT_EQ(next.value("row.status"), "COMPLETED") << next.output;
    EXPECT_EQ(batches()[interrupted].back()[0], "FAILED") << batches().dump();
    // The local history closed it too.
    const auto files = DatabaseFiles::inFolder(home() / "databases");
    auto history = db::Db::open(files.activityDb, db::OpenMode::ExistingOnly, std::chrono::seconds(30));
    auto row = history.prepare("select restoreBatchStatus from RestoreActivityHistory where restoreBatchID = ?");
    row.bind(1, interrupted);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.getString(0), "FAILED");
}

}  // namespace
}  // namespace quillon
