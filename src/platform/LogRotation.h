#pragma once
// How large the per-level log files grow: past maxBytes "Quillon.info"
// becomes "Quillon.1.info" (the earlier ones move up, the oldest goes) and a
// new file begins; earlierFiles are kept. configureFiles(folder) of Log.h
// opens the files with the default bound.

#include <cstddef>
#include <filesystem>

namespace quillon::logging {

struct Rotation {
    std::size_t maxBytes = 10 * 1024 * 1024;
    std::size_t earlierFiles = 3;
};

// configureFiles with the files' size bound given.
void configureFiles(const std::filesystem::path& logFolder, const Rotation& rotation);

}  // namespace quillon::logging
