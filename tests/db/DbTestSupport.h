#pragma once
// Helpers of the database tests: a databases folder in a temporary folder,
// direct access to a file (fixtures, inspection, failure triggers).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/DatabaseFiles.h"
#include "db/Sqlite.h"
#include "support/TempDir.h"

namespace quillon::testing {

// A connection of the test itself to a database file.
inline db::Db openDb(const std::filesystem::path& file) {
    return db::Db::open(file, db::OpenMode::CreateIfMissing, std::chrono::milliseconds(5000));
}

inline std::int64_t count(const std::filesystem::path& file, const std::string& sqlCount) {
    auto db = openDb(file);
    auto st = db.prepare(sqlCount);
    return st.step() ? st.getInt64(0) : -1;
}

// The names of the tables in the file.
inline std::set<std::string> tableNames(const std::filesystem::path& file) {
    auto db = openDb(file);
    auto st = db.prepare("select name from sqlite_master where type = 'table'");
    std::set<std::string> names;
    while (st.step()) names.insert(st.getString(0));
    return names;
}

// Column name -> declared type of a table.
inline std::vector<std::pair<std::string, std::string>> columns(const std::filesystem::path& file,
                                                                const std::string& table) {
    auto db = openDb(file);
    auto st = db.prepare("select name, type from pragma_table_info(?)");
    st.bind(1, table);
    std::vector<std::pair<std::string, std::string>> cols;
    while (st.step()) cols.emplace_back(st.getString(0), st.getString(1));
    return cols;
}

// Makes every insert into the table fail once `column` has the value `when`
// (the trigger aborts the statement as a full disk or a broken row would).
inline void failInsertWhen(const std::filesystem::path& file, const std::string& table, const std::string& column,
                           const std::string& when) {
    auto db = openDb(file);
    db.exec("CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table + " WHEN NEW." + column + " = '" + when +
            "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
}

inline void failEveryInsert(const std::filesystem::path& file, const std::string& table) {
    auto db = openDb(file);
    db.exec("CREATE TRIGGER fail_all_" + table + " BEFORE INSERT ON " + table +
            " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
}

// A temporary folder in memory (/dev/shm) when the machine has one, for the
// tests that commit thousands of times: they test locking, not the disk.
class MemoryDir {
  public:
    MemoryDir() {
        std::error_code ec;
        std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : fallback_.path();
        std::string pattern = (base / "qn-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~MemoryDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    MemoryDir(const MemoryDir&) = delete;
    MemoryDir& operator=(const MemoryDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    TempDir fallback_;
    std::filesystem::path path_;
};

// A temporary databases folder with the standard file names.
class DbFolder {
  public:
    DbFolder() : files(DatabaseFiles::inFolder(dir.path() / "databases")) {
        std::filesystem::create_directories(files.baseDb);
    }
    TempDir dir;
    DatabaseFiles files;
};

// The same in memory.
class MemoryDbFolder {
  public:
    MemoryDbFolder() : files(DatabaseFiles::inFolder(dir.path() / "databases")) {
        std::filesystem::create_directories(files.baseDb);
    }
    MemoryDir dir;
    DatabaseFiles files;
};

}  // namespace quillon::testing
