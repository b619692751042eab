/*
 * Opens, locks and closes the connection of a data-access object, and holds helpers for the
 * concrete classes. The getConnection variants all lead to open, which locks mutex_ and on success
 * leaves it locked; closeConnection, called by the same thread, unlocks it, so each successful
 * open needs one close. owner_ names the thread inside an operation and lets both calls recognise
 * re-entry or a foreign thread before they touch the mutex or the connection.
 */
#include "db/BaseDAO.h"

#include <charconv>

namespace quillon {

namespace {

std::atomic<std::int64_t>& busyTimeoutMillis() {
    // One value for all objects, read when a connection is opened: a change reaches only
    // connections opened afterwards.
    static std::atomic<std::int64_t> value{BaseDAO::DEFAULT_BUSY_TIMEOUT.count()};
    return value;
}

}  // namespace

BaseDAO::BaseDAO(std::filesystem::path connectionURL_, const std::string& loggerName)
    : logger(logging::get(loggerName)),
      connectionURL(std::move(connectionURL_)),
      baseLogger_(logging::get("BaseDAO")) {}

BaseDAO::~BaseDAO() {
    closeConnection();
}

void BaseDAO::setBusyTimeout(std::chrono::milliseconds timeout) {
    busyTimeoutMillis().store(timeout.count());
}

std::chrono::milliseconds BaseDAO::busyTimeout() {
    return std::chrono::milliseconds(busyTimeoutMillis().load());
}

bool BaseDAO::open(const std::filesystem::path& file, db::OpenMode mode, bool wal, std::string_view failureMessage) {
    // An operation of this object further up the same thread holds the
    // connection: do nothing, and leave its connection alone.
    if (owner_.load() == std::this_thread::get_id()) return false;
    // The test above needs no lock, because a thread's own id is only ever stored by that thread.
    // On success this lock outlives the function; the failure path below has to give it back
    // itself.
    mutex_.lock();
    try {
        db::Db db = db::Db::open(file, mode, busyTimeout());
        if (wal) db.prepare("pragma journal_mode = WAL;").run();
        if (connectionPragmas_ != nullptr) db.exec(connectionPragmas_);
        conn_ = std::move(db);
    } catch (const db::DbError& e) {
        baseLogger_->error("{}{}", failureMessage, e.what());
        mutex_.unlock();
        return false;
    }
    numOfConnections.store(MAX_CONNECTIONS);
    owner_.store(std::this_thread::get_id());
    return true;
}

bool BaseDAO::getConnection() {
    return open(connectionURL, db::OpenMode::CreateIfMissing, false, "SQLException while geting Connection");
}

bool BaseDAO::getConnection(const std::filesystem::path& path) {
    return open(path, db::OpenMode::CreateIfMissing, false, "SQLException while geting Connection with new url");
}

bool BaseDAO::getConnectionForCreatingDatabase() {
    return open(connectionURL, db::OpenMode::CreateIfMissing, false,
                "SQLException whiel get Connection For Creating Database");
}

bool BaseDAO::getConnectionForCreatingDatabase(const std::filesystem::path& path) {
    return open(path, db::OpenMode::CreateIfMissing, false,
                "SQLException while geting Connection For Creating Database(x)");
}

bool BaseDAO::getConnectionForWALMode() {
    return open(connectionURL, db::OpenMode::CreateIfMissing, true,
                "SQLException while geting Connection For Creating Database");
}

bool BaseDAO::getConnectionToExisting(const std::filesystem::path& path) {
    return open(path, db::OpenMode::ExistingOnly, false, "SQLException while geting Connection with new url");
}

void BaseDAO::closeConnection() {
    // Closed already, or the connection of an operation on another thread.
    if (owner_.load() != std::this_thread::get_id()) return;
    if (numOfConnections.load() > 0) numOfConnections.fetch_sub(1);
    if (conn_) {
        try {
            conn_->close();
        } catch (const db::DbError& e) {
            baseLogger_->error("SQLException while closing Connection{}", e.what());
        }
        conn_.reset();
    }
    // Cleared before the unlock: afterwards another thread may have stored its own id, which this
    // store would wipe out.
    owner_.store(std::thread::id());
    mutex_.unlock();
}

// Gives up when this thread is inside an operation, since it already holds mutex_ and locking a
// std::mutex twice on one thread is undefined.
void BaseDAO::releaseKeptConnection() {
    if (owner_.load() == std::this_thread::get_id()) return;
    std::lock_guard lock(mutex_);
    kept_.reset();
}

void BaseDAO::logFailure(const Failure& failure, const std::exception& e) const {
    if (failure.direct) {
        logger->error("{}{}", failure.text, e.what());
    } else {
        logger->error("{}\n{}", failure.text, e.what());
    }
}

void runAlterSteps(db::Db& db, std::span<const AlterStep> steps, const logging::Logger& log) {
    for (const auto& step : steps) {
        try {
            db.exec(step.sql);
        } catch (const db::DbError& e) {
            log->info("{}{}", step.label, e.what());
        }
    }
}

bool hasColumn(db::Db& db, std::string_view table, std::string_view column) {
    auto st = db.prepare("select count(*) from pragma_table_info(?) where name = ? collate nocase");
    st.bind(1, std::string(table)).bind(2, std::string(column));
    return st.step() && st.getInt64(0) > 0;
}

LocalFile describeLocalFile(const std::filesystem::path& file) {
    LocalFile f;
    std::error_code ec;
    f.name = file.filename().string();
    auto absolute = std::filesystem::absolute(file, ec);
    f.absolutePath = ec ? file.string() : absolute.string();
    f.isDirectory = std::filesystem::is_directory(file, ec);
    if (!f.isDirectory) {
        auto size = std::filesystem::file_size(file, ec);
        // On error file_size returns the largest unsigned value, which the cast would turn into
        // -1; hence the test of ec.
        f.size = ec ? 0 : static_cast<std::int64_t>(size);
    }
    return f;
}

BackUpCrawlFileTO crawlFileRow(const db::Stmt& st) {
    BackUpCrawlFileTO f;
    f.completePath = st.getText(st.column("filepath"));
    f.id = static_cast<std::int32_t>(st.getInt64(st.column("Id")));
    return f;
}

std::int64_t parseDecimalOrZero(const Text& text, const logging::Logger& log, std::string_view column) {
    if (text && !text->empty()) {
        const char* first = text->data();
        const char* last = first + text->size();
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(first, last, value);
        // The whole text must be used up: "42" gives 42 and "-7" gives -7, while "42 KB" stops at
        // the blank, "+7" is refused and a number beyond 64 bits sets an error, so these three
        // read as 0.
        if (ec == std::errc() && end == last) return value;
    }
    log->debug("{} is not a decimal number ({}): read as 0", column, orNull(text));
    return 0;
}

}  // namespace quillon
