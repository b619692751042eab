// The connection discipline every data-access object follows: one connection
// per object, re-entry on the same thread does nothing, another thread waits,
// and a writer waits for another connection's lock up to the busy time-out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "DbTestSupport.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseBootstrap.h"
#include "platform/Log.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using testing::DbFolder;
using testing::openDb;

ActivityTO activity(const char* state, std::int64_t millis) {
    ActivityTO a;
    a.activityName = state;
    a.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
    a.uploadCount = "0";
    a.downloadCount = "0";
    a.batchId = "b";
    return a;
}

// An operation that calls another operation of its own object while it holds
// the connection.
class NestingActivityDAO : public ActivityHistoryImpl {
  public:
    using ActivityHistoryImpl::ActivityHistoryImpl;

    struct Outcome {
        bool outerCompleted = false;
        std::optional<std::vector<ActivityTO>> innerRead;
        std::int64_t innerInsert = -1;
        std::int32_t connectionsInside = 0;
    };

    Outcome outerCallingInner() {
        Outcome out;
        out.outerCompleted = run(Open::Plain, "outer failed", [&](db::Db& db) {
            out.innerRead = getAllHistoryActivityHistoryTable();
            out.innerInsert = addEventToActivityHistoryTable(activity("SCANNING", 1));
            out.connectionsInside = getNumOfConnections();
            // The outer operation's connection is still open and usable.
            db.exec("INSERT INTO ActivityHistory (currentactivity) Values('FINISHED')");
        });
        return out;
    }
};

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ActivityHistoryImpl(folder.files.activityDb).createActivityHistoryDB()); }
    void TearDown() override { BaseDAO::setBusyTimeout(BaseDAO::DEFAULT_BUSY_TIMEOUT); }

    DbFolder folder;
};

TEST_F(ConnectionTest, ReentryOnTheSameThreadDoesNothingAndLeavesTheOuterOperationIntact) {
    logging::Capture capture;
    NestingActivityDAO dao(folder.files.activityDb);

    auto out = dao.outerCallingInner();

    EXPECT_TRUE(out.outerCompleted);
    EXPECT_FALSE(out.innerRead.has_value());  // none, not an empty list
    EXPECT_EQ(out.innerInsert, 0);
    EXPECT_EQ(out.connectionsInside, 1);
    EXPECT_EQ(dao.getNumOfConnections(), 0);
    EXPECT_TRUE(capture.lines().empty()) << capture.joined();
    // Only the outer operation's row was written.
    auto rows = dao.getAllHistoryActivityHistoryTable();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().activityName, "FINISHED");
}

TEST_F(ConnectionTest, ClosingAClosedObjectIsANoOp) {
    ActivityHistoryImpl dao(folder.files.activityDb);
    dao.closeConnection();
    dao.closeConnection();
    EXPECT_EQ(dao.getNumOfConnections(), 0);
    ASSERT_TRUE(dao.getConnection());
    EXPECT_FALSE(dao.getConnection());  // already open
    EXPECT_EQ(dao.getNumOfConnections(), 1);
    dao.closeConnection();
    dao.closeConnection();
    EXPECT_EQ(dao.getNumOfConnections(), 0);
    EXPECT_GT(dao.addEventToActivityHistoryTable(activity("SCANNING", 5)), 0);
}

TEST(ConnectionThreadsTest, TwoThreadsOnOneObjectBothComplete) {
    testing::MemoryDbFolder folder;
    ActivityHistoryImpl dao(folder.files.activityDb);
    ASSERT_TRUE(dao.createActivityHistoryDB());
    constexpr int kPerThread = 150;
    std::atomic<int> emptyResults{0};
    auto writer = [&](int base) {
        for (int i = 0; i < kPerThread; ++i) {
            if (dao.addEventToActivityHistoryTable(activity("SCANNING", base + i)) == 0) ++emptyResults;
            if (!dao.getCurrentStatusFromActivityHistoryTable()) ++emptyResults;
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 100000);
    a.join();
    b.join();

    EXPECT_EQ(emptyResults.load(), 0);
    EXPECT_EQ(testing::count(folder.files.activityDb, "select count(*) from ActivityHistory"), 2 * kPerThread);
}

// A writer meets another connection's open write transaction, which ends after
// a while: with a busy time-out it waits and succeeds; without one it fails.
TEST_F(ConnectionTest, AWriterWaitsForAnotherConnectionsLockUpToTheBusyTimeOut) {
    struct Case {
        std::chrono::milliseconds timeout;
        bool succeeds;
    };
    for (const Case& c : {Case{std::chrono::milliseconds(10000), true}, Case{std::chrono::milliseconds(0), false}}) {
        BaseDAO::setBusyTimeout(c.timeout);
        auto other = openDb(folder.files.activityDb);
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT INTO ActivityHistory (currentactivity) Values('SCANNING')");
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other.exec("COMMIT");
        });

        ActivityHistoryImpl dao(folder.files.activityDb);
        std::int64_t id = dao.addEventToActivityHistoryTable(activity("FINISHED", 7));
        release.join();

        EXPECT_EQ(id > 0, c.succeeds) << "time-out " << c.timeout.count();
    }
}

// A reader on a connection kept between its calls: it holds no lock between
// them (another connection writes at once, with no busy time-out), sees what
// others committed meanwhile, re-entry on its thread does nothing, and the
// connection's pragmas hold whenever it is opened again.
class KeptActivityReader : public ActivityHistoryImpl {
  public:
    explicit KeptActivityReader(const std::filesystem::path& file) : ActivityHistoryImpl(file) {
        setKeptConnectionPragmas("PRAGMA cache_size = -4096");
    }
    // The first column of the query's first row; none when it failed.
    std::optional<std::int64_t> number(const char* sql) {
        std::optional<std::int64_t> n;
        runOnKeptConnection("kept read failed", [&](db::Db& db) {
            auto st = db.prepare(sql);
            if (st.step()) n = st.getInt64(0);
        });
        return n;
    }
    std::optional<std::int64_t> rows() { return number("select count(*) from ActivityHistory"); }
    // The kept connection's page cache (KiB, negative), as its pragmas set it.
    std::optional<std::int64_t> cacheSize() { return number("PRAGMA cache_size"); }
    bool reentry() {
        bool inner = true;
        runOnKeptConnection("outer failed", [&](db::Db&) { inner = runOnKeptConnection("inner", [](db::Db&) {}); });
        return inner;
    }
    void release() { releaseKeptConnection(); }
};

TEST_F(ConnectionTest, AKeptConnectionHoldsNoLockBetweenCallsAndSeesOthersWrites) {
    KeptActivityReader reader(folder.files.activityDb);
    ASSERT_EQ(reader.rows(), 0);
    BaseDAO::setBusyTimeout(std::chrono::milliseconds(0));
    ActivityHistoryImpl writer(folder.files.activityDb);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_GT(writer.addEventToActivityHistoryTable(activity("SCANNING", i)), 0) << i;
        EXPECT_EQ(reader.rows(), i);
    }
    EXPECT_FALSE(reader.reentry());
    EXPECT_EQ(reader.cacheSize(), -4096);
    reader.release();
    EXPECT_EQ(reader.rows(), 3);
    EXPECT_EQ(reader.cacheSize(), -4096);
    // A failure is logged and gives nothing; the next calls read again, with
    // the connection's pragmas.
    {
        logging::Capture capture;
        EXPECT_FALSE(reader.number("select count(*) from NoSuchTable"));
        EXPECT_TRUE(capture.containsFragment("kept read failed")) << capture.joined();
    }
    EXPECT_EQ(reader.rows(), 3);
    EXPECT_EQ(reader.cacheSize(), -4096);
    EXPECT_EQ(reader.getNumOfConnections(), 0);
}

// A function of the program's own serves the connection's statements until
// it goes; what it throws fails the statement with its text.
TEST_F(ConnectionTest, ADefinedFunctionServesUntilItGoesAndItsFailureFailsTheStatement) {
    auto db = openDb(folder.files.activityDb);
    {
        const auto twice = db.defineFunction("qn_twice", 1, [](const db::FunctionArgs& a) {
            if (a.getText(0) == "boom") throw std::runtime_error("no double of boom");
            return 2 * a.getInt64(0);
        });
        auto st = db.prepare("select qn_twice(21), qn_twice(null)");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.getInt64(0), 42);
        EXPECT_EQ(st.getInt64(1), 0);
        try {
            db.prepare("select qn_twice('boom')").step();
            ADD_FAILURE() << "no failure";
        } catch (const db::DbError& e) {
            EXPECT_STREQ(e.what(), "no double of boom");
        }
    }
    EXPECT_THROW(db.prepare("select qn_twice(1)"), db::DbError);
}

TEST_F(ConnectionTest, DoubleQuotedStringLiteralsAreSwitchedOff) {
    auto db = openDb(folder.files.activityDb);
    EXPECT_THROW(db.exec("select * from ActivityHistory where currentactivity = \"FINISHED\""), db::DbError);
    EXPECT_NO_THROW(db.exec("select * from ActivityHistory where currentactivity = 'FINISHED'"));
}

TEST_F(ConnectionTest, TheFolderAndTheFilesArePrivateToTheUser) {
    testing::TempDir dir;
    auto files = DatabaseFiles::inFolder(dir.path() / "agent" / "databases");
    initiateAndCreateDatabases(files);

    struct stat st {};
    ASSERT_EQ(::stat(files.baseDb.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(files.baseDb)) {
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
    }
}

// Under a umask that lets others read: a database ATTACH creates and the
// super-journal of a transaction over two databases are the user's alone.
TEST(DatabaseFilesTest, FilesSqliteMakesBesideADatabaseAreTheUsersAlone) {
    testing::TempDir dir;
    const mode_t before = ::umask(022);
    auto conn = db::Db::open(dir.path() / "main.db", db::OpenMode::CreateIfMissing, std::chrono::seconds(5));
    conn.prepare("ATTACH DATABASE ? AS other").bind(1, (dir.path() / "other.db").string()).run();
    ::umask(before);
    conn.exec("CREATE TABLE main.t (x); CREATE TABLE other.t (x)");
    struct stat st {};
    for (const char* name : {"main.db", "other.db"}) {
        ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // The super-journal lives only while a commit runs: each one made while
    // transactions commit over and over is looked at as soon as it appears.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    ::umask(022);
    std::atomic<bool> seen{false};
    std::thread writer([&] {
        for (int i = 0; !seen && i < 100000; ++i) {
            conn.exec("BEGIN; INSERT INTO main.t VALUES (1); INSERT INTO other.t VALUES (1); COMMIT");
        }
    });
    std::optional<mode_t> superJournal;
    const auto until = std::chrono::steady_clock::now() + testing::scaled(std::chrono::milliseconds(20000));
    while (!superJournal && std::chrono::steady_clock::now() < until) {
        pollfd wait{watch, POLLIN, 0};
        if (::poll(&wait, 1, 100) != 1) continue;
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(watch, buffer, sizeof(buffer));
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0 || std::string(event->name).find("-mj") == std::string::npos) continue;
            if (::stat((dir.path() / event->name).c_str(), &st) == 0) superJournal = st.st_mode & 0777;
        }
    }
    seen = true;
    writer.join();
    ::umask(before);
    ::close(watch);
    ASSERT_TRUE(superJournal.has_value());
    EXPECT_EQ(*superJournal, 0600u);
}

TEST(DatabaseFilesTest, RemovingADatabaseFileRemovesItsCompanions) {
    testing::TempDir dir;
    auto file = dir.path() / "ImageTable1";
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) testing::writeFile(file.string() + suffix, "x");
    testing::writeFile(dir.path() / "ImageTable12", "other");

    EXPECT_TRUE(removeDatabaseFile(file));

    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix;
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "ImageTable12"));
    EXPECT_TRUE(removeDatabaseFile(file));  // nothing left to remove
}

}  // namespace
}  // namespace quillon
