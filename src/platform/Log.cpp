/*
 * Builds the logging chain and runs it: a named logger hands its line to one shared head sink,
 * which masks registered secrets and passes the line to a distribution sink that fans out to the
 * level files, the console and added sinks. The process-wide state sits in one registry, created
 * on first use, so loggers may be made before or after the files are opened. File sinks write into
 * stdio buffers; a warning or worse flushes at once, while for lower levels a flag wakes a
 * background flusher. Locks are taken from the registry inwards to the distribution sink, and code
 * that runs inside a sink must not take the registry's main mutex. Escaping text from outside is a
 * separate step that callers apply before they log.
 */
#include "platform/Log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <shared_mutex>
#include <thread>

#include "platform/Ascii.h"
#include "platform/LogFlush.h"
#include "platform/LogLevel.h"
#include "platform/LogRotation.h"
#include "platform/LogText.h"
#include "platform/Platform.h"
#include "platform/UniqueFd.h"

namespace quillon::logging {

namespace {

// A line starts with the date and the time to the millisecond and goes on like "[worker] info
// SyncJob - Sync started". "%*" is not a flag of spdlog's own; makeFormatter supplies it.
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e [%*] %l %n - %v";
constexpr const char* kMask = "****";
constexpr std::size_t kMinSecretLength = 4;

// "%*": the thread's own name (platform::setThreadName), or its id.
class ThreadNameFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string& name = platform::threadName();
        if (!name.empty()) {
            dest.append(name.data(), name.data() + name.size());
        } else {
            fmt::format_to(std::back_inserter(dest), "{}", msg.thread_id);
        }
    }
    // spdlog clones the handler when it compiles the pattern and again when the whole formatter is
    // cloned, so this must give a working handler of the same kind.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> makeFormatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before the pattern is set: the pattern is compiled at that moment,
    // and an unknown flag would be printed as plain text.
    f->add_flag<ThreadNameFlag>('*').set_pattern(kPattern);
    return f;
}

// Counts a line below the warning level written to a file (it waits in the
// file's buffer): the living FlushAfterWrites is woken by the first of them.
void noteUnflushed();

// A file that holds exactly one level (error also takes critical); past its
// size bound it becomes <name>.1 (the older ones move up, the oldest goes).
class ExactLevelFileSink final : public spdlog::sinks::sink {
  public:
    ExactLevelFileSink(const std::filesystem::path& file, spdlog::level::level_enum level, const Rotation& rotation)
        : level_(level), inner_(privateRotatingFile(file, rotation)) {
        inner_->set_formatter(makeFormatter());
    }
    void log(const spdlog::details::log_msg& msg) override {
        // Trace has no file of its own and goes to the debug file, as critical goes to the error
        // file. An info line, by contrast, matches the info file alone.
        bool mine = msg.level == level_ || (level_ == spdlog::level::err && msg.level == spdlog::level::critical) ||
                    (level_ == spdlog::level::debug && msg.level == spdlog::level::trace);
        if (!mine) return;
        inner_->log(msg);
        // Warnings and worse are left out because get() sets each logger to flush on them, so they
        // do not wait in the buffer.
        if (msg.level < spdlog::level::warn) noteUnflushed();
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    spdlog::level::level_enum level_;
    std::shared_ptr<spdlog::sinks::sink> inner_;
};

class Secrets {
  public:
    void add(std::string_view s) {
        // Very short values would also match inside ordinary words. A value of 3 bytes is dropped
        // silently, one of 4 is kept.
        if (s.size() < kMinSecretLength) return;
        std::unique_lock lock(mutex_);
        // A value added twice is stored once, so a single remove() ends its masking, however many
        // times it was registered.
        if (std::find(values_.begin(), values_.end(), s) != values_.end()) return;
        values_.emplace_back(s);
        // Longest first, so a secret that contains another is masked whole.
        std::sort(values_.begin(), values_.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
    void remove(std::string_view s) {
        std::unique_lock lock(mutex_);
        values_.erase(std::remove(values_.begin(), values_.end(), s), values_.end());
    }
    // True when the text was changed.
    bool apply(std::string& text) const {
        // A shared lock lets several threads mask their lines at the same time; only add() and
        // remove() exclude them.
        std::shared_lock lock(mutex_);
        bool changed = false;
        for (const auto& secret : values_) {
            // The search goes on behind the mask just written. Without that step a secret that
            // itself reads "****" would be found at the same position for ever.
            for (std::size_t pos = text.find(secret); pos != std::string::npos;
                 pos = text.find(secret, pos + std::char_traits<char>::length(kMask))) {
                text.replace(pos, secret.size(), kMask);
                changed = true;
            }
        }
        return changed;
    }

  private:
    mutable std::shared_mutex mutex_;
    std::vector<std::string> values_;
};

Secrets& secrets() {
    static Secrets s;
    return s;
}

// The head of the chain every logger writes to: masks secrets, then hands the
// line to the distribution sink (files, console, captures).
class RedactingSink final : public spdlog::sinks::sink {
  public:
    explicit RedactingSink(std::shared_ptr<spdlog::sinks::dist_sink_mt> next) : next_(std::move(next)) {}
    void log(const spdlog::details::log_msg& msg) override {
        std::string text(msg.payload.data(), msg.payload.size());
        if (!secrets().apply(text)) {
            next_->log(msg);
            return;
        }
        // The copy keeps the time, level, thread and logger name and changes the text alone. Its
        // payload is only a view into `text`, so a sink further on that wants to keep the message
        // after the call must copy it.
        spdlog::details::log_msg copy = msg;
        copy.payload = text;
        next_->log(copy);
    }
    void flush() override { next_->flush(); }
    // Setting a pattern on a logger reaches its sinks through these two methods. Ignoring it here
    // keeps one caller from changing the line format for all loggers, since they share this sink.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    std::shared_ptr<spdlog::sinks::dist_sink_mt> next_;
};

struct Registry {
    // Guards loggers, files, console and level. The distribution sink has a lock of its own, which
    // is why flush() and addSink() do without this one.
    std::mutex mutex;
    std::map<std::string, Logger> loggers;
    // Must stay declared before `head`, whose initializer passes this pointer on; members are
    // initialized in the order of declaration.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<RedactingSink> head = std::make_shared<RedactingSink>(dist);
    std::vector<std::shared_ptr<spdlog::sinks::sink>> files;
    std::shared_ptr<spdlog::sinks::sink> console;
    spdlog::level::level_enum level = spdlog::level::debug;
    // Lines below the warning level written to a file and not yet flushed.
    std::atomic<bool> unflushed{false};
    // Separate from `mutex` on purpose: noteUnflushed() runs while the distribution sink holds its
    // lock, and configureFiles() takes `mutex` first and that lock second. Using `mutex` for the
    // flusher too would allow a deadlock.
    std::mutex flusherMutex;
    std::shared_ptr<FlushAfterWrites::State> flusher;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may be used at exit
    return *r;
}

}  // namespace

Logger get(const std::string& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    // Loggers hold the shared head and not the files, so a logger handed out earlier follows later
    // changes of files or console without being made again.
    auto logger = std::make_shared<spdlog::logger>(name, r.head);
    logger->set_level(r.level);
    logger->flush_on(spdlog::level::warn);
    r.loggers.emplace(name, logger);
    return logger;
}

void setLevel(spdlog::level::level_enum level) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Stored as well as applied, because get() gives this level to loggers made later.
    r.level = level;
    for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

spdlog::level::level_enum currentLevel() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.level;
}

std::optional<spdlog::level::level_enum> parseLevel(std::string_view name) {
    const std::string lower = ascii::lower(name);
    // Only these four words count, so "WARN" gives warn while "warning" and "trace" give no value.
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    return std::nullopt;
}

namespace {

// Opens the file for appending without following a link: a link, or anything
// but a plain file with one name, found at the name is removed and a new file
// made in its place. The file is the user's alone (0600) from the start.
platform::UniqueFd openPrivateFile(const std::string& name, bool empty) {
    // O_NOFOLLOW makes a link at the name fail with ELOOP. O_NONBLOCK keeps a named pipe without a
    // reader from blocking the open; it fails with ENXIO instead.
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second attempt comes after the name was cleared and uses O_EXCL, so it succeeds only
        // by making a new file. If something else has taken the name in between, the open fails
        // and the function throws.
        platform::UniqueFd fd(::open(name.c_str(), flags | O_CREAT | (attempt == 0 ? 0 : O_EXCL), 0600));
        struct stat st {};
        // The checks look at the opened descriptor and not at the name, so they hold for the very
        // file that will be written. A link count above 1 means the same file has another name
        // elsewhere.
        const bool plain = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
        if (plain) {
            // Emptying waits until the file has passed the checks; O_TRUNC in the open would
            // already have cut a file that turns out to be hard-linked. The mode given to open()
            // counts only for a new file, hence the fchmod for one that existed.
            if (::fchmod(fd.get(), 0600) != 0 || (empty && ::ftruncate(fd.get(), 0) != 0)) break;
            return fd;
        }
        if (fd || errno == ELOOP || errno == ENXIO) {
            fd.reset();
            // ENOENT is accepted because the name is then free, which is all the next attempt
            // needs.
            if (::unlink(name.c_str()) != 0 && errno != ENOENT) break;
            continue;
        }
        break;
    }
    throw spdlog::spdlog_ex("cannot open the log file " + name, errno);
}

// A size-bounded file that never follows a link: past its bound it becomes
// <name>.1 (the earlier ones move up, the oldest goes) and a new file begins.
class PrivateRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    PrivateRotatingFileSink(std::string file, const Rotation& rotation) : base_(std::move(file)), rotation_(rotation) {
        if (rotation_.maxBytes == 0) throw spdlog::spdlog_ex("a log file's bound cannot be zero");
        // Earlier files from before are the user's alone too; a link there
        // is left as it is (a rotation replaces it).
        for (std::size_t i = 1; i <= rotation_.earlierFiles; ++i) {
            // A missing earlier file simply fails to open and is skipped. The mode is changed
            // through the descriptor, so a link at the name is not followed.
            const platform::UniqueFd earlier(
                ::open(nameOf(i).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            struct stat st {};
            if (earlier && ::fstat(earlier.get(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(earlier.get(), 0600);
        }
        open(rotation_.startEmpty);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // With a bound of 100, a file of 80 bytes takes a line of 20, but one of 90 is rotated
        // first. The test for a size above 0 lets a line longer than the bound go into an empty
        // file instead of rotating that empty file away.
        if (size_ > 0 && size_ + formatted.size() > rotation_.maxBytes) rotate();
        if (!file_) open(true);  // a failed rotation left no file
        writeAll(formatted.data(), formatted.size());
    }
    void flush_() override {
        if (file_) std::fflush(file_.get());
    }

  private:
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    // The number goes before the extension: index 1 of "Quillon.info" is "Quillon.1.info". Index 0
    // is the base name itself, which rotate() relies on for its last move.
    std::string nameOf(std::size_t index) const {
        return spdlog::sinks::rotating_file_sink_mt::calc_filename(base_, index);
    }

    void open(bool empty) {
        platform::UniqueFd fd = openPrivateFile(base_, empty);
        struct stat st {};
        // Starting from the size found on disk makes the bound count what earlier runs wrote to
        // the same file.
        size_ = ::fstat(fd.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
        file_.reset(::fdopen(fd.get(), "a"));
        if (!file_) throw spdlog::spdlog_ex("cannot open the log file " + base_, errno);
        // From here the FILE owns the descriptor and closes it. Released only after fdopen
        // succeeded, so that on failure UniqueFd still closes it.
        fd.release();
    }

    // rename() moves a link as a link and replaces whatever is at the
    // target, so nothing outside the folder is touched.
    void rotate() {
        // Closing first writes the buffered lines into the old file before it gets its new name.
        file_.reset();
        // Goes from the oldest down, so no file is overwritten before it has moved: with 3 earlier
        // files, 2 becomes 3, then 1 becomes 2, then the current file becomes 1. Gaps in the
        // series are skipped.
        for (std::size_t i = rotation_.earlierFiles; i > 0; --i) {
            const std::string from = nameOf(i - 1);
            struct stat st {};
            if (::lstat(from.c_str(), &st) != 0) continue;
            if (::rename(from.c_str(), nameOf(i).c_str()) != 0) {
                // Saved at once, since the system calls inside open() may overwrite errno before
                // the exception is built.
                const int error = errno;
                open(true);  // the bound holds even when the move failed
                throw spdlog::spdlog_ex("cannot move the log file " + from + " to " + nameOf(i), error);
            }
        }
        // With no earlier files to keep, the loop above moves nothing, so the full file is removed
        // here.
        if (rotation_.earlierFiles == 0) ::unlink(base_.c_str());
        open(true);
    }

    void writeAll(const char* data, std::size_t size) {
        const std::size_t written = std::fwrite(data, 1, size, file_.get());
        // Counts bytes handed to stdio, whether or not they have reached the disk, so the bound is
        // checked without asking the file system for each line.
        size_ += written;
        if (written != size) throw spdlog::spdlog_ex("cannot write the log file " + base_, errno);
    }

    std::string base_;
    Rotation rotation_;
    std::unique_ptr<std::FILE, Close> file_;
    std::size_t size_ = 0;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> privateRotatingFile(const std::filesystem::path& file, const Rotation& rotation) {
    return std::make_shared<PrivateRotatingFileSink>(file.string(), rotation);
}

void configureFiles(const std::filesystem::path& logFolder) {
    configureFiles(logFolder, Rotation{});
}

void configureFiles(const std::filesystem::path& logFolder, const Rotation& rotation) {
    std::filesystem::create_directories(logFolder);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The old sinks go before the new ones open. Dropping the last reference closes their files
    // and writes out their buffers, so when the folder is the same, the new sinks see the full
    // size. If opening a new file throws, the old ones are already detached.
    for (auto& f : r.files) r.dist->remove_sink(f);
    r.files.clear();
    const std::pair<const char*, spdlog::level::level_enum> files[] = {
        {"Quillon.debug", spdlog::level::debug},
        {"Quillon.info", spdlog::level::info},
        {"Quillon.warn", spdlog::level::warn},
        {"Quillon.error", spdlog::level::err},
    };
    for (const auto& [name, level] : files) {
        auto sink = std::make_shared<ExactLevelFileSink>(logFolder / name, level, rotation);
        r.files.push_back(sink);
        r.dist->add_sink(sink);
    }
}

void closeFiles() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& f : r.files) {
        f->flush();
        r.dist->remove_sink(f);
    }
    r.files.clear();
}

void flush() {
    // Goes straight to the distribution sink, as the masking step holds nothing back. It leaves
    // the registry mutex alone and can be called from the flusher's thread.
    registry().dist->flush();
}

// Held by shared pointer, because a logging thread in noteUnflushed() may still be using it while
// the FlushAfterWrites object is being destroyed.
struct FlushAfterWrites::State {
    std::mutex mutex;
    // The _any variant is needed for waits that also end on a stop token.
    std::condition_variable_any wake;
    bool pending = false;
    std::size_t flushes = 0;
};

namespace {

void noteUnflushed() {
    Registry& r = registry();
    // Only the change from false to true goes further, so a burst of lines costs one wake-up and
    // otherwise a single atomic exchange each. Without a flusher the flag stays set, and the next
    // FlushAfterWrites finds it.
    if (r.unflushed.exchange(true)) return;
    std::shared_ptr<FlushAfterWrites::State> state;
    {
        std::lock_guard lock(r.flusherMutex);
        state = r.flusher;
    }
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        state->pending = true;
    }
    state->wake.notify_one();
}

}  // namespace

FlushAfterWrites::FlushAfterWrites(std::chrono::milliseconds within) : state_(std::make_shared<State>()) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.flusherMutex);
        r.flusher = state_;
    }
    {
        std::lock_guard lock(state_->mutex);
        // Read after the state was published: a line noted before that found no flusher to wake
        // but left the flag set, and a later one sets `pending` itself. In the other order a line
        // in between could be missed.
        state_->pending = r.unflushed.load();
    }
    thread_ = std::jthread([state = state_, within](std::stop_token stop) {
        std::unique_lock lock(state->mutex);
        // On a stop request the wait returns the predicate's value, so lines still pending get one
        // more round and an idle thread leaves the loop.
        while (state->wake.wait(lock, stop, [&] { return state->pending; })) {
            // Lines that follow within the period go out with this one.
            state->wake.wait_for(lock, stop, within, [] { return false; });
            state->pending = false;
            // Cleared before the flush: a line written during the flush sets the flag again and
            // starts a new round. Cleared afterwards, such a line could stay in the buffer with
            // nobody told.
            registry().unflushed.store(false);
            // The state's mutex must be free during the flush. A logging thread holds the
            // distribution sink's lock while it waits for this mutex, and flush() needs that lock,
            // so keeping both would deadlock.
            lock.unlock();
            flush();
            lock.lock();
            ++state->flushes;
            if (stop.stop_requested()) break;
        }
    });
}

FlushAfterWrites::~FlushAfterWrites() {
    Registry& r = registry();
    {
        std::lock_guard lock(r.flusherMutex);
        // Withdraws only its own state, so a newer flusher that has already taken the place stays
        // registered.
        if (r.flusher == state_) r.flusher.reset();
    }
    thread_.request_stop();
    thread_.join();
    // Picks up lines noted after the state was withdrawn or after the thread's last round.
    if (r.unflushed.exchange(false)) flush();
}

std::size_t FlushAfterWrites::flushes() const {
    std::lock_guard lock(state_->mutex);
    return state_->flushes;
}

void setConsole(bool on) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Repeated calls with the same value change nothing, so the console is never attached twice.
    if (on && !r.console) {
        r.console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        r.console->set_formatter(makeFormatter());
        r.dist->add_sink(r.console);
    } else if (!on && r.console) {
        r.dist->remove_sink(r.console);
        r.console.reset();
    }
}

void addSink(std::shared_ptr<spdlog::sinks::sink> sink) {
    registry().dist->add_sink(std::move(sink));
}

void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    // The sink is found by pointer, so the caller has to pass the same object it added.
    registry().dist->remove_sink(sink);
}

void registerSecret(std::string_view secret) {
    secrets().add(secret);
}
void forgetSecret(std::string_view secret) {
    secrets().remove(secret);
}

std::string redact(std::string_view text) {
    std::string s(text);
    secrets().apply(s);
    return s;
}

namespace {

// The escaped form of one byte, appended to `out`.
void escapeByte(unsigned char c, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    // The remaining control bytes and DEL become two hex digits: 0x1b gives "\x1b", from the high
    // half 1 and the low half b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
    if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    } else {
        out += static_cast<char>(c);
    }
}

}  // namespace

// Works in two passes. The first tries the whole text against the limit; if it does not fit, the
// second starts again with room left for the tail. With limit 20, a text of 30 letters gets the
// 13-byte tail "...(30 bytes)" after its first 7 letters.
std::string outside(std::string_view text, std::size_t limit) {
    std::string whole;
    whole.reserve(std::min(text.size(), limit) + 8);
    std::size_t i = 0;
    // Escapes the text until it would pass `room`; gives the bytes taken.
    auto escapeUpTo = [&](std::size_t room) {
        while (i < text.size()) {
            std::size_t unit = 1;
            const auto lead = static_cast<unsigned char>(text[i]);
            // A lead byte takes the continuation bytes that follow, at most three, so 0xc3 0xa9 is
            // one unit of 2. A stray continuation byte counts as a unit of its own.
            if (lead >= 0xc0) {
                // A UTF-8 sequence goes whole or not at all.
                while (i + unit < text.size() && unit < 4 &&
                       (static_cast<unsigned char>(text[i + unit]) & 0xc0) == 0x80)
                    ++unit;
            }
            std::string piece;
            for (std::size_t k = 0; k < unit; ++k) escapeByte(static_cast<unsigned char>(text[i + k]), piece);
            // Measures the escaped form, so an escape is never cut in half. 200 newlines become
            // 400 bytes and are shortened at limit 256, although the raw text would fit.
            if (whole.size() + piece.size() > room) return;
            whole += piece;
            i += unit;
        }
    };
    escapeUpTo(limit);
    if (i == text.size()) return whole;
    const std::string tail = "...(" + std::to_string(text.size()) + " bytes)";
    // When the tail alone fills the limit, none of the text is shown and the tail itself is cut,
    // so the result still keeps to the limit.
    if (tail.size() >= limit) return tail.substr(0, limit);
    whole.clear();
    i = 0;
    escapeUpTo(limit - tail.size());
    return whole + tail;
}

std::string masked(bool present) {
    return present ? kMask : "null";
}

class Capture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<CapturedLine> lines() {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so callers can walk the lines while other threads go
        // on logging.
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The name and text are copied because the message only views memory that is gone after
        // the call. The payload is taken without the formatter, hence no time or level in the
        // text.
        lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<CapturedLine> lines_;
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
    // Attached behind the masking step, so captured text already shows "****" for secrets, and
    // lines below a logger's level do not arrive.
    registry().dist->add_sink(sink_);
}

Capture::~Capture() {
    registry().dist->remove_sink(sink_);
}

std::vector<CapturedLine> Capture::lines() const {
    return sink_->lines();
}

bool Capture::contains(std::string_view text) const {
    for (const auto& l : sink_->lines())
        if (l.text == text) return true;
    return false;
}

bool Capture::containsFragment(std::string_view fragment) const {
    // An empty fragment is found in any line, so it tells only whether something was captured.
    for (const auto& l : sink_->lines())
        if (l.text.find(fragment) != std::string::npos) return true;
    return false;
}

std::string Capture::joined() const {
    std::string out;
    for (const auto& l : sink_->lines()) {
        if (!out.empty()) out += '\n';
        out += l.text;
    }
    return out;
}

void Capture::clear() {
    sink_->clear();
}

}  // namespace quillon::logging
