#pragma once
// The connection owner that every data-access object extends.
//
// An object is built for one database file and holds at most one connection
// to it: each operation opens the connection at its start and closes it at its
// end (a reader that comes back many times may keep one open between its
// calls: runOnKeptConnection). The object serves one operation at a time. A call from another thread
// waits until the running operation has closed its connection; a call made
// while the same thread's operation holds the connection (re-entry) does
// nothing and returns the operation's empty result, leaving the outer
// operation's connection alone. Two objects on the same file hold independent
// connections and meet only in SQLite's file locking, where a writer waits up
// to the busy time-out for another connection's lock.
//
// Database failures never leave an operation: it logs them and returns its
// empty result (false, 0, no list, or the rows read so far).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/Sqlite.h"
#include "model/Ascii.h"
#include "model/TransferObjects.h"
#include "platform/Log.h"

namespace quillon {

class BaseDAO {
  public:
    static constexpr std::int32_t MAX_CONNECTIONS = 1;
    static constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{30000};

    BaseDAO(std::filesystem::path connectionURL, const std::string& loggerName);
    virtual ~BaseDAO();
    BaseDAO(const BaseDAO&) = delete;
    BaseDAO& operator=(const BaseDAO&) = delete;

    // Closes the connection; does nothing on a closed object (or when called
    // from a thread that does not hold the connection).
    virtual void closeConnection();
    // Open the file at connectionURL (or at the path); SQLite creates a
    // missing file. False when the object's connection is already open on
    // this thread, or when the file cannot be opened (logged).
    virtual bool getConnection();
    virtual bool getConnection(const std::filesystem::path& path);
    virtual bool getConnectionForCreatingDatabase();
    virtual bool getConnectionForCreatingDatabase(const std::filesystem::path& path);
    // Opens as getConnection() and switches the file to write-ahead logging.
    virtual bool getConnectionForWALMode();

    const std::filesystem::path& getConnectionURL() const { return connectionURL; }
    // 1 while an operation holds the connection, else 0.
    std::int32_t getNumOfConnections() const { return numOfConnections.load(); }

    // How long a statement waits for another connection's lock on the file
    // (a setting of the agent; 30 s unless it says otherwise).
    static void setBusyTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds busyTimeout();

  protected:
    // What a failed statement logs: the operation's message, then the
    // failure's text, directly after it or on the next line (as an exception
    // logged beside a message shows).
    struct Failure {
        Failure(const char* text_) : text(text_) {}  // implicit: messages are plain literals
        Failure(std::string_view text_, bool direct_) : text(text_), direct(direct_) {}
        std::string_view text;
        bool direct = false;
    };
    // The message followed directly by the failure's text.
    static Failure direct(std::string_view text) { return Failure(text, true); }

    enum class Open { Plain, ForCreating, WalMode };
    enum class OpenAt { Plain, ForCreating, ExistingOnly };

    // Opens the object's connection as `how` says, runs the body on it, and
    // closes the connection again. True when the body ran to its end; false
    // when the connection could not be opened (the body does not run) or a
    // database failure left the body (logged with the message).
    template <class Body>
    bool run(Open how, Failure failure, Body&& body) {
        bool opened = how == Open::Plain         ? getConnection()
                      : how == Open::ForCreating ? getConnectionForCreatingDatabase()
                                                 : getConnectionForWALMode();
        return opened && runOpened(failure, body);
    }
    // Runs the body as run(Open::Plain) does, under the same lock, on a
    // connection this object keeps open between such calls: a reader that
    // comes back many times saves the open and the schema read of a new
    // connection's first statement. The body must leave no statement
    // running: between calls the connection holds no lock of the file. It is
    // closed by releaseKeptConnection(), after a failure, and with the object.
    template <class Body>
    bool runOnKeptConnection(Failure failure, Body&& body) {
        if (owner_.load() == std::this_thread::get_id()) return false;
        std::lock_guard lock(mutex_);
        struct Owner {
            BaseDAO& dao;
            explicit Owner(BaseDAO& d) : dao(d) { dao.owner_.store(std::this_thread::get_id()); }
            ~Owner() { dao.owner_.store(std::thread::id()); }
        } owner{*this};
        try {
            if (!kept_) {
                kept_ = db::Db::open(connectionURL, db::OpenMode::CreateIfMissing, busyTimeout());
                if (keptPragmas_ != nullptr) kept_->exec(keptPragmas_);
            }
            body(*kept_);
            return true;
        } catch (const db::DbError& e) {
            logFailure(failure, e);
            kept_.reset();
            return false;
        }
    }
    void releaseKeptConnection();
    // Statements the kept connection runs once when it opens (its pragmas).
    void setKeptConnectionPragmas(const char* statements) { keptPragmas_ = statements; }
    // Statements every other connection of the object runs when it opens.
    void setConnectionPragmas(const char* statements) { connectionPragmas_ = statements; }

    // The same for another file than connectionURL (the sync snapshots).
    // ExistingOnly never creates the file: a missing file fails to open.
    template <class Body>
    bool runAt(const std::filesystem::path& file, OpenAt how, Failure failure, Body&& body) {
        bool opened = how == OpenAt::Plain         ? getConnection(file)
                      : how == OpenAt::ForCreating ? getConnectionForCreatingDatabase(file)
                                                   : getConnectionToExisting(file);
        return opened && runOpened(failure, body);
    }

    // Runs a query without parameters on the object's connection and makes
    // one record per row: none when the query did not run, the rows read so
    // far when reading failed (see readAll).
    template <class T, class MakeRow>
    std::optional<std::vector<T>> queryList(std::string_view sql, Failure failure, MakeRow&& make);

    // Opens a file that must exist already (logged like getConnection(path)).
    bool getConnectionToExisting(const std::filesystem::path& path);
    // The open connection; only between a successful open and closeConnection.
    db::Db& conn() { return *conn_; }

    void logFailure(const Failure& failure, const std::exception& e) const;

    logging::Logger logger;  // the concrete class's logger
    const std::filesystem::path connectionURL;

  private:
    template <class Body>
    bool runOpened(const Failure& failure, Body& body) {
        Closer closer{*this};
        try {
            body(conn());
            return true;
        } catch (const db::DbError& e) {
            logFailure(failure, e);
            return false;
        }
    }
    struct Closer {
        BaseDAO& dao;
        ~Closer() { dao.closeConnection(); }
    };

    bool open(const std::filesystem::path& file, db::OpenMode mode, bool wal, std::string_view failureMessage);

    logging::Logger baseLogger_;
    std::mutex mutex_;                      // held by the operation that holds the connection
    std::atomic<std::thread::id> owner_{};  // the thread that holds it
    std::atomic<std::int32_t> numOfConnections{0};
    std::optional<db::Db> conn_;
    std::optional<db::Db> kept_;  // runOnKeptConnection's, guarded by mutex_
    const char* keptPragmas_ = nullptr;
    const char* connectionPragmas_ = nullptr;
};

// --- Helpers shared by the data-access objects --------------------------------

// Runs the query and adds one record per row. `rows` stays absent when the
// query fails at its first step; when reading fails later it keeps the rows
// read so far (the failure still leaves through DbError).
template <class T, class MakeRow>
void readAll(db::Stmt& st, std::optional<std::vector<T>>& rows, MakeRow&& make) {
    bool more = st.step();
    rows.emplace();
    while (more) {
        rows->push_back(make(st));
        more = st.step();
    }
}

template <class T, class MakeRow>
std::optional<std::vector<T>> BaseDAO::queryList(std::string_view sql, Failure failure, MakeRow&& make) {
    std::optional<std::vector<T>> rows;
    run(Open::Plain, failure, [&](db::Db& db) {
        auto st = db.prepare(sql);
        readAll(st, rows, make);
    });
    return rows;
}

// When the writes of a list are committed.
enum class CommitPoints {
    AtEnd,         // all rows of the call in one transaction
    EveryThousand  // after the rows of index 0, 1000, 2000, ... and at the end
};

// Binds and runs the statement once per item inside a write transaction, with
// the commit points given. `bind` returns false to skip an item (its index
// still counts). A failure leaves through DbError and rolls back what was not
// committed yet.
template <class Range, class Bind>
void writeRows(db::Db& db, db::Stmt& st, const Range& items, CommitPoints commits, Bind&& bind) {
    db::Txn txn(db);
    std::size_t i = 0;
    for (const auto& item : items) {
        if (bind(st, item)) {
            st.run();
            st.reset();
        }
        if (commits == CommitPoints::EveryThousand && i % 1000 == 0) txn.commitAndBegin();
        ++i;
    }
    txn.commit();
}

// One column migration: the ALTER statement and the label that its failure
// (the column exists already, on every start of an up-to-date file) is
// logged with.
struct AlterStep {
    const char* sql;
    const char* label;
};
// Runs each ALTER by itself; a failure is logged at info level as the label
// followed by SQLite's text, and the next one runs.
void runAlterSteps(db::Db& db, std::span<const AlterStep> steps, const logging::Logger& log);

// Whether the table has a column of that name (letter case ignored, as
// SQLite compares column names). A migration that adds a column asks first:
// on every start of an up-to-date file the step is done already, which is
// no failure.
bool hasColumn(db::Db& db, std::string_view table, std::string_view column);

// What the crawl tables record of a local file: its name, absolute path,
// whether it is a folder and its size (0 for a folder or a missing file).
struct LocalFile {
    std::string name;
    std::string absolutePath;
    bool isDirectory = false;
    std::int64_t size = 0;
};
LocalFile describeLocalFile(const std::filesystem::path& file);

// A row of a crawl list table read with its full path ("filepath") and row
// number ("Id") only.
BackUpCrawlFileTO crawlFileRow(const db::Stmt& st);

// True when the text equals "true" ignoring case.
using ascii::isTrueText;
// A decimal number kept in a text column. NULL, empty text or anything that
// is not a whole decimal number reads as 0, with a debug line on the logger.
std::int64_t parseDecimalOrZero(const Text& text, const logging::Logger& log, std::string_view column);

}  // namespace quillon
