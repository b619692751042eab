#pragma once
// A thin RAII layer over the SQLite C API: a connection (Db), a prepared
// statement (Stmt) and a write transaction (Txn) that rolls back unless it was
// committed. Every failure raises DbError with SQLite's own message; the
// data-access objects catch it, log it and return their empty result, so
// nothing above the database layer ever sees a DbError.
//
// Values are always bound as parameters; statement texts are fixed or built
// only from validated identifiers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/Text.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace quillon::db {

class DbError : public std::runtime_error {
  public:
    DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    // SQLite's primary or extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...).
    int code() const { return code_; }

  private:
    int code_;
};

class Db;

class Stmt {
  public:
    Stmt() = default;
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt();
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&& other) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters count from 1, as in SQL.
    Stmt& bindNull(int index);
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, std::int32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, std::string_view value);
    Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    // An absent text is bound as SQL NULL.
    Stmt& bind(int index, const Text& value);
    Stmt& bind(int, bool) = delete;  // flags are stored as "true"/"false" or 1/0: say which

    // Runs one step: true when a row is ready, false when the statement is done.
    bool step();
    // Runs the statement to its end, ignoring any rows.
    void run();
    // Makes the statement ready to run again and clears its bindings.
    void reset();

    // Columns count from 0.
    int columnCount() const;
    bool isNull(int column) const;
    std::int64_t getInt64(int column) const;  // NULL reads 0
    std::string getString(int column) const;  // NULL reads ""
    Text getText(int column) const;           // NULL reads absent
    // The index of the result column of that name (ASCII case ignored, as SQL
    // names are); throws DbError when the result has no such column.
    int column(std::string_view name) const;

    bool valid() const { return stmt_ != nullptr; }
    sqlite3_stmt* handle() const { return stmt_; }

  private:
    void check(int rc) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// The arguments of one call of a function the program defines on a
// connection (Db::defineFunction). Arguments count from 0.
class FunctionArgs {
  public:
    std::int64_t getInt64(int i) const;     // NULL reads 0
    std::string_view getText(int i) const;  // NULL reads ""; valid during the call

  private:
    friend class Db;
    FunctionArgs(int count, sqlite3_value** values) : count_(count), values_(values) {}
    int count_;
    sqlite3_value** values_;
};

// A function defined on a connection; its destruction removes it.
class DefinedFunction {
  public:
    ~DefinedFunction();
    DefinedFunction(const DefinedFunction&) = delete;
    DefinedFunction& operator=(const DefinedFunction&) = delete;

  private:
    friend class Db;
    DefinedFunction(sqlite3* db, std::string name, int args) : db_(db), name_(std::move(name)), args_(args) {}
    sqlite3* db_;
    std::string name_;
    int args_;
};

// How a file is opened.
enum class OpenMode {
    CreateIfMissing,  // SQLite's default: a missing file is created (mode 0600)
    ExistingOnly      // a missing file is an error and is not created
};

class Db {
  public:
    Db() = default;
    // Opens the file; busyTimeout is how long a statement waits for another
    // connection's lock before it fails with SQLITE_BUSY. Double-quoted string
    // literals are switched off: every literal in this code is single-quoted.
    static Db open(const std::filesystem::path& file, OpenMode mode, std::chrono::milliseconds busyTimeout);

    ~Db();
    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    Stmt prepare(std::string_view sql);
    // Runs one or more statements without parameters.
    void exec(std::string_view sql);
    // Defines the SQL function `name` of `args` arguments on this connection
    // for this program's own statements (the schema's views and triggers
    // cannot call it) until the returned object goes; statements that call
    // it must be gone by then. It answers an integer; an exception it throws
    // fails the statement with the exception's text. It runs on the thread
    // that steps the statement.
    [[nodiscard]] DefinedFunction defineFunction(std::string name, int args,
                                                 std::function<std::int64_t(const FunctionArgs&)> function);
    std::int64_t lastInsertRowid() const;
    // True outside an explicit transaction.
    bool autocommit() const;
    // Closes the connection; a failure is raised (the handle is released anyway).
    void close();

    bool valid() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

  private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A write transaction begun with BEGIN IMMEDIATE (the write lock is taken at
// once, waiting up to the busy time-out). Destroyed without commit() it rolls
// back; commitAndBegin() commits what was written so far and opens the next
// transaction (the lists that commit every 1000 rows).
class Txn {
  public:
    explicit Txn(Db& db);
    ~Txn();
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;

    void commit();
    void commitAndBegin();

  private:
    Db& db_;
    bool open_ = false;
};

// Runs the statements in one transaction.
void execInTransaction(Db& db, const std::vector<std::string_view>& statements);

// SQLite keeps no memory statistics in this process (with them every
// allocation inside SQLite takes one process-wide lock). A test that reads
// them (sqlite3_memory_highwater) calls this before the process opens its
// first database.
void keepMemoryStatistics();

}  // namespace quillon::db
