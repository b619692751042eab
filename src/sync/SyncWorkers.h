#pragma once
// How the sync run starts its transfer workers. A worker is a BaseJob (start,
// join, requestStop, isTerminated, isAlive) plus the cancelling of its
// request in flight. The run asks a factory for each worker, so the desktop
// agent, the tests and the command-line driver choose the workers they run.
//
// The agent's factory (defaultSyncWorkers) makes the download worker
// (WindowsSyncDownloadJob), the upload worker (MultiThreadSyncUploadJob, or the
// single-stream uploader when the installation setting selects it) and the
// media worker (WindowsSyncMediaUploadJob). A caller may leave a slot empty:
// the run then logs that and leaves the table rows for the next run.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/BaseJob.h"
#include "model/Text.h"
#include "model/TransferObjects.h"
#include "model/fs/SyncPath.h"

namespace quillon {

// One started or startable worker.
struct SyncWorker {
    std::unique_ptr<BaseJob> job;
    // Cancels the worker's request in flight (from another thread); may be
    // empty.
    std::function<void()> abort;
};

// What the download and upload workers are given (the run's values).
struct SyncTransferArgs {
    std::string ip;                 // the current cloud address
    std::optional<int> port;        // its HTTPS port, absent for the default
    std::string cloudName;          //
    std::string tableURL;           // the download or the upload table's file
    std::string devicePath;         // the folder that holds the sync folder
    std::string snapshotDbPath;     // the current snapshot's database file
    std::string crawlTimeStamp;     // the run's start, ms since 1970
    std::string snapshotFolder;     // the databases folder
    std::string snapshotTableName;  // the current snapshot's table
    Text token;                     //
    Text gateway;                   // the chosen privacy gateway
    std::string syncFolderName;     // the sync folder's own name
    // Mini-cloud folders (names directly in the sync folder) held back:
    // what is queued at or below them waits, and no download makes them.
    std::set<std::string> waitingFolders;
};

// Whether the entry (its folder as the tables or the server write it, and
// its name) is one of `folders` (names directly in the sync folder) or lies
// below one.
inline bool atOrBelowAny(const std::set<std::string>& folders, std::string_view filePath, std::string_view fileName,
                         std::string_view syncFolderName) {
    if (folders.empty()) return false;
    const auto path = fs::SyncPath::parse(filePath, syncFolderName);
    if (!path) return false;
    return folders.count(path->below().empty() ? std::string(fileName) : path->below().front()) > 0;
}

// What the media worker is given.
struct SyncMediaArgs {
    Text ip;
    std::optional<int> port;
    std::string cloudName;
    Text token;
    std::vector<MediaTO> media;
    std::string mediaDbPath;
};

struct SyncWorkerFactory {
    std::function<SyncWorker(const SyncTransferArgs&)> download;
    std::function<SyncWorker(const SyncTransferArgs&)> upload;
    std::function<SyncWorker(const SyncMediaArgs&)> media;
};

// The desktop agent's workers: download, upload and media.
SyncWorkerFactory defaultSyncWorkers();

}  // namespace quillon
