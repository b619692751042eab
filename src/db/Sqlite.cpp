#include "db/Sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "model/Ascii.h"

namespace quillon::db {

namespace {

[[noreturn]] void raise(sqlite3* db, int rc) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    throw DbError(code, message);
}

bool equalsIgnoreAsciiCase(std::string_view a, const char* b) {
    return ascii::equalsIgnoreCase(a, b);
}

std::atomic<bool> memoryStatistics{false};

// Memory for the page-cache arena below, kept for the life of the process,
// in huge pages where the kernel gives them and filled in one call. Null when
// no memory is left.
void* arenaMemory(std::size_t bytes) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    void* mapped = ::mmap(nullptr, bytes + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    // Placed on a huge-page boundary: the slack before and after goes back.
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const auto address = (start + hugePage - 1) & ~(hugePage - 1);
    if (address > start) ::munmap(mapped, address - start);
    if (address + bytes < start + bytes + hugePage)
        ::munmap(reinterpret_cast<void*>(address + bytes), start + hugePage - address);
    void* arena = reinterpret_cast<void*>(address);
    // Both are hints: without them the pages come one fault at a time.
    ::madvise(arena, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    ::madvise(arena, bytes, MADV_POPULATE_WRITE);
#endif
    return arena;
}

// A page-cache arena shared by all connections of the process. Each
// operation opens and closes its own connection; without the arena every
// close hands the connection's page cache back to the C heap, which returns
// it to the kernel, and the next connection faults it in again (a large
// share of the cost of writing a long crawl list by list). Connections take
// their pages from the arena first and from the heap when it is used up.
//
// SQLite writes a link into every line of the arena when it starts, so the
// whole arena is resident from then on: it is mapped with huge pages where
// the kernel gives them, and filled in one call, instead of taking a fault
// for each of its 4 KiB pages (those faults were most of the start of a
// short process, an unchanged backup run's crawl among them). Its size
// holds what a first backup of 20k files takes at most (about 1500 lines);
// the crawl's reads of its lists go through a memory map and take none.
void configurePageCacheOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int kLines = 2048;  // 8 MiB of 4 KiB pages: a few connections' default caches
        int header = 0;
        if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return;
        const int lineSize = (4096 + header + 7) / 8 * 8;
        // Fails harmlessly when SQLite was already started in this process;
        // without the memory every page comes from the heap.
        if (void* arena = arenaMemory(static_cast<std::size_t>(lineSize) * kLines)) {
            sqlite3_config(SQLITE_CONFIG_PAGECACHE, arena, lineSize, kLines);
        }
        // No memory statistics unless a test reads them: with them every
        // allocation inside SQLite takes one process-wide lock, which the
        // threads that read and delete rows at the same time (the sync
        // upload worker and its upload threads) meet on.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, memoryStatistics.load() ? 1 : 0);
    });
}

// SQLite creates a file with mode 0644 less the umask, except a journal or
// WAL file, which takes its database's mode (and the shared-memory file,
// made outside xOpen, likewise): a database it creates (ATTACH of a missing
// file) or the super-journal of a transaction over attached databases (left
// behind by a kill) would be readable by other users. This VFS is the
// default one except that it creates each such file 0600 itself before
// SQLite opens it. A umask around the opens would change the mode of every
// file any thread of the process makes meanwhile; a journal of a database
// someone made readable on purpose keeps following the database.
sqlite3_vfs* baseVfs = nullptr;

int openPrivately(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    const int ownMode = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_DELETEONCLOSE;
    if (name == nullptr || (flags & SQLITE_OPEN_CREATE) == 0 || (flags & ownMode) != 0) {
        return baseVfs->xOpen(baseVfs, name, file, flags, outFlags);
    }
    const bool exclusive = (flags & SQLITE_OPEN_EXCLUSIVE) != 0;
    const int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : 0), 0600);
    if (fd < 0 && exclusive) return SQLITE_CANTOPEN;
    if (fd >= 0) ::close(fd);
    // The file exists now (made here when it must be new).
    const int rc = baseVfs->xOpen(baseVfs, name, file, flags & ~SQLITE_OPEN_EXCLUSIVE, outFlags);
    if (rc != SQLITE_OK && exclusive) ::unlink(name);
    return rc;
}

const char* privateVfsName() {
    static sqlite3_vfs vfs;
    static const bool registered = [] {
        baseVfs = sqlite3_vfs_find(nullptr);
        if (baseVfs == nullptr) return false;
        vfs = *baseVfs;
        vfs.pNext = nullptr;
        vfs.zName = "quillon-private";
        vfs.xOpen = openPrivately;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return registered ? vfs.zName : nullptr;
}

}  // namespace

void keepMemoryStatistics() {
    memoryStatistics = true;
}

// --- Stmt ------------------------------------------------------------------

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        raise(db, rc);
    }
    if (stmt_ == nullptr) throw DbError(SQLITE_MISUSE, "empty statement");
}

Stmt::~Stmt() {
    sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Stmt::check(int rc) const {
    if (rc != SQLITE_OK) raise(db_, rc);
}

Stmt& Stmt::bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
    check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Stmt& Stmt::bind(int index, const Text& value) {
    return value ? bind(index, std::string_view(*value)) : bindNull(index);
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error of sqlite3_step is the connection's current one; reset the
    // statement so that it holds no lock while the caller handles the failure.
    std::string message = sqlite3_errmsg(db_);
    int code = sqlite3_extended_errcode(db_);
    sqlite3_reset(stmt_);
    throw DbError(code, message);
}

void Stmt::run() {
    while (step()) {
    }
}

void Stmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Stmt::columnCount() const {
    return sqlite3_column_count(stmt_);
}

bool Stmt::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Stmt::getInt64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Stmt::getString(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Text Stmt::getText(int column) const {
    if (isNull(column)) return std::nullopt;
    return getString(column);
}

int Stmt::column(std::string_view name) const {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        if (equalsIgnoreAsciiCase(name, sqlite3_column_name(stmt_, i))) return i;
    }
    throw DbError(SQLITE_ERROR, "no such column: '" + std::string(name) + "'");
}

// --- Db --------------------------------------------------------------------

Db Db::open(const std::filesystem::path& file, OpenMode mode, std::chrono::milliseconds busyTimeout) {
    configurePageCacheOnce();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    // SQLite would create the file world-readable (it holds passwords and the
    // user's file names): the private VFS makes it 0600, and each file SQLite
    // makes beside it too (its journal and WAL files take its mode).
    if (mode == OpenMode::CreateIfMissing) flags |= SQLITE_OPEN_CREATE;
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &handle, flags, privateVfsName());
    if (rc != SQLITE_OK) {
        std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close_v2(handle);
        throw DbError(rc, message + " (" + file.string() + ")");
    }
    Db db(handle);
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, static_cast<int>(busyTimeout.count()));
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    return db;
}

Db::~Db() {
    sqlite3_close_v2(db_);
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Stmt Db::prepare(std::string_view sql) {
    return Stmt(db_, sql);
}

void Db::exec(std::string_view sql) {
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw DbError(sqlite3_extended_errcode(db_), message);
    }
}

std::int64_t FunctionArgs::getInt64(int i) const {
    return sqlite3_value_int64(values_[i]);
}

std::string_view FunctionArgs::getText(int i) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values_[i]));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_value_bytes(values_[i]))};
}

DefinedFunction::~DefinedFunction() {
    sqlite3_create_function_v2(db_, name_.c_str(), args_, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
}

DefinedFunction Db::defineFunction(std::string name, int args,
                                   std::function<std::int64_t(const FunctionArgs&)> function) {
    using Function = std::function<std::int64_t(const FunctionArgs&)>;
    auto* held = new Function(std::move(function));
    const auto call = [](sqlite3_context* context, int count, sqlite3_value** values) {
        const auto& f = *static_cast<const Function*>(sqlite3_user_data(context));
        try {
            sqlite3_result_int64(context, f(FunctionArgs(count, values)));
        } catch (const std::exception& e) {
            sqlite3_result_error(context, e.what(), -1);
        } catch (...) {
            sqlite3_result_error(context, "unknown failure in a defined function", -1);
        }
    };
    const auto release = [](void* p) { delete static_cast<Function*>(p); };
    // On failure SQLite has released `held` already.
    const int rc = sqlite3_create_function_v2(db_, name.c_str(), args, SQLITE_UTF8 | SQLITE_DIRECTONLY, held, call,
                                              nullptr, nullptr, release);
    if (rc != SQLITE_OK) raise(db_, rc);
    return DefinedFunction(db_, std::move(name), args);
}

std::int64_t Db::lastInsertRowid() const {
    return sqlite3_last_insert_rowid(db_);
}

bool Db::autocommit() const {
    return sqlite3_get_autocommit(db_) != 0;
}

void Db::close() {
    sqlite3* handle = std::exchange(db_, nullptr);
    if (handle == nullptr) return;
    int rc = sqlite3_close(handle);
    if (rc != SQLITE_OK) {
        std::string message = sqlite3_errmsg(handle);
        sqlite3_close_v2(handle);  // released once its last statement goes
        throw DbError(rc, message);
    }
}

// --- Txn -------------------------------------------------------------------

Txn::Txn(Db& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
    open_ = true;
}

Txn::~Txn() {
    if (open_ && !db_.autocommit()) {
        char* error = nullptr;
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, &error);
        sqlite3_free(error);
    }
}

void Txn::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

void Txn::commitAndBegin() {
    db_.exec("COMMIT");
    open_ = false;
    db_.exec("BEGIN IMMEDIATE");
    open_ = true;
}

void execInTransaction(Db& db, const std::vector<std::string_view>& statements) {
    Txn txn(db);
    for (auto sql : statements) db.exec(sql);
    txn.commit();
}

}  // namespace quillon::db
