#pragma once
// Logging. Every class logs through its own named logger; a file declares
// it once and calls it where it logs:
//
//     constinit const logging::FileLogger log{"SyncJob"};
//     log()->info("Sync started {}", stamp);
//
// All loggers write through one shared sink chain: a redaction step that
// replaces every registered secret with "****", then the per-level files
// "Quillon.debug", "Quillon.info", "Quillon.warn" and "Quillon.error" in the
// log folder (each file holds exactly its own level; critical lines go to the
// error file), and any capture a test installed.

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Masking.h"

namespace quillon::logging {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of the given name (created on first use, then shared).
Logger get(const std::string& name);

// A file's (or class's) named logger, made on first use and then kept; safe
// to call from any thread, also while other files' statics are being made.
class FileLogger {
  public:
    explicit constexpr FileLogger(const char* name) : name_(name) {}

    const Logger& operator()() const {
        std::call_once(once_, [this] { logger_ = get(name_); });
        return logger_;
    }

  private:
    const char* name_;
    mutable std::once_flag once_;
    mutable Logger logger_;
};

// Opens the four per-level files in the folder (created when missing) and
// directs every logger to them; replaces any files opened before. Lines at
// debug level and above are written.
void configureFiles(const std::filesystem::path& logFolder);
// Closes the per-level files.
void closeFiles();
// Writes out what the files and console hold in their buffers.
void flush();
// Also echo every line to standard error (development runs).
void setConsole(bool on);

// Adds a sink of a program's own after the secret masking (the service's
// debug file); removeSink takes it out again.
void addSink(std::shared_ptr<spdlog::sinks::sink> sink);
void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Registers a secret (password, token, key, certificate text): from now on
// every occurrence of it in a log line is written as "****". Values shorter
// than 4 characters are ignored (they would mask ordinary words).
void registerSecret(std::string_view secret);
void forgetSecret(std::string_view secret);
// Replaces every registered secret in the text with "****".
std::string redact(std::string_view text);

// One captured line (tests).
struct CapturedLine {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;  // the message after redaction, without time or level
};

// Captures every line logged while it lives (tests assert exact texts).
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<CapturedLine> lines() const;
    // True when some line's text equals the text exactly.
    bool contains(std::string_view text) const;
    // True when some line's text contains the fragment.
    bool containsFragment(std::string_view fragment) const;
    // All texts joined with "\n".
    std::string joined() const;
    void clear();

    class Sink;

  private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace quillon::logging
