#pragma once
// The backup engine's tests: a profile in a temporary folder (a fake Linux
// platform whose application-data folder lies inside it), the databases with
// every table, a folder tree to crawl, and readers of the tables.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "backup/BackupCrawler.h"
#include "db/DatabaseBootstrap.h"
#include "db/DatabaseFiles.h"
#include "db/DbTestSupport.h"
#include "model/NotificationHelper.h"
#include "platform/FakePlatform.h"
#include "settings/SettingHelper.h"
#include "support/TempDir.h"

namespace quillon::testing {

// Root reads a file of mode 000 all the same. While this lives, the calling
// thread, and every thread it starts, does without the two capabilities that
// let it (as every other user does); nothing changes for any other user.
class WithoutReadOverride {
  public:
    WithoutReadOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutReadOverride() {
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

// The errno a thread started now gets opening the file for reading (0: it
// could read it).
inline int openErrorOnANewThread(const std::filesystem::path& path) {
    return std::async(std::launch::async,
                      [&] {
                          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                          if (fd < 0) return errno;
                          ::close(fd);
                          return 0;
                      })
        .get();
}

// The system's wall clock when the tests started (ms since 1970).
inline std::int64_t realStartMillis() {
    static const std::int64_t start =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return start;
}

class BackupFixture : public ::testing::Test {
  protected:
    BackupFixture() {
        fake.home = (dir / "home").string();
        fake.appData = (dir / "home" / ".local" / "share").string();
        fake.roots = {};
        files = DatabaseFiles::inFolder(dir / "databases");
        // A file's status change time comes from the system's clock, which
        // no test can move: the crawls' clock runs a day ahead of it, so that
        // every file a test writes changed before the crawl times its runs
        // stamp, and counts as changed later by the time the test gives it.
        fake.fakeClock.set(realStartMillis() + kFakeClockAhead);
    }
    static constexpr std::int64_t kFakeClockAhead = 24LL * 3600 * 1000;

    void SetUp() override {
        SettingHelper::restoreInitialValues();
        NotificationHelper::setCurrentPolicyName("");
        NotificationHelper::setBackUpStarted(false);
        initiateAndCreateDatabases(files);
        BackupCrawler crawler(files);
        crawler.createTables();
        alterTables(files);
        std::filesystem::create_directories(tree());
    }

    void TearDown() override {
        SettingHelper::restoreInitialValues();
        NotificationHelper::setBackUpStarted(false);
    }

    std::filesystem::path tree() const { return dir / "tree"; }

    // Writes a file below the tree with the modification time (ms).
    std::filesystem::path file(const std::string& relative, const std::string& content, std::int64_t mtimeMs) {
        auto path = writeFile(tree() / relative, content);
        setMtime(path, mtimeMs);
        return path;
    }
    static void setMtime(const std::filesystem::path& path, std::int64_t mtimeMs) {
        struct timespec times[2];
        times[0].tv_sec = mtimeMs / 1000;
        times[0].tv_nsec = (mtimeMs % 1000) * 1000000;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // The "filepath" values of a file-list table.
    std::set<std::string> imageRows(const std::string& table) const {
        auto db = openDb(files.backUpDb);
        auto st = db.prepare("select filepath from " + table);
        std::set<std::string> rows;
        while (st.step()) rows.insert(st.getString(0));
        return rows;
    }
    // The crawl rows of a generation as local absolute paths.
    std::set<std::string> crawlRows(const std::string& table) const {
        auto db = openDb(files.backUpCrawlDb);
        auto st = db.prepare("select filepath, filename from " + table);
        std::set<std::string> rows;
        while (st.step()) {
            std::string folder = st.getString(0);
            if (folder.starts_with("ROOT")) folder.erase(0, 4);
            rows.insert(folder == "/" ? "/" + st.getString(1) : folder + "/" + st.getString(1));
        }
        return rows;
    }
    std::string below(const std::string& relative) const { return (tree() / relative).string(); }

    TempDir dir;
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    DatabaseFiles files;
};

}  // namespace quillon::testing
