#pragma once
// How large the per-level log files grow: past maxBytes "Quillon.info"
// becomes "Quillon.1.info" (the earlier ones move up, the oldest goes) and a
// new file begins; earlierFiles are kept. configureFiles(folder) of Log.h
// opens the files with the default bound. Every log file is the user's alone
// (mode 0600) from the moment it is made, also the new file of a rotation.

#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>

namespace quillon::logging {

struct Rotation {
    std::size_t maxBytes = 10 * 1024 * 1024;
    std::size_t earlierFiles = 3;
    bool startEmpty = false;  // the file (not its earlier ones) is emptied when opened
};

// configureFiles with the files' size bound given.
void configureFiles(const std::filesystem::path& logFolder, const Rotation& rotation);

// A size-bounded file sink (`file`, then `file`'s earlier ones) whose files
// are created 0600 whenever it makes one; files it finds are made 0600 too.
// No link is followed: a link (or anything but a plain file) at the file's
// name is replaced by a new file, at the start and at each rotation, and a
// link at an earlier file's name is moved or replaced as a link.
std::shared_ptr<spdlog::sinks::sink> privateRotatingFile(const std::filesystem::path& file, const Rotation& rotation);

}  // namespace quillon::logging
