#pragma once
// The tables a sync run's workers meet, for the worker benchmarks: the upload
// queue, the activity history with the run's "SCANNING" row and the run's
// snapshot table.
#include <chrono>
#include <string>

#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseFiles.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QueueTableDAO.h"

namespace qnbench {

// The run's time stamp (milliseconds), which names its snapshot.
inline constexpr const char* kSyncRunStamp = "1750000000000";

// Creates them in FILES (at a fixed time stamp); the snapshot table's name.
inline std::string createSyncRunTables(const quillon::DatabaseFiles& files) {
    using namespace quillon;
    UploadTableImpl(files.uploadTableDb).createUploadTable();
    ActivityHistoryImpl(files.activityDb).createActivityHistoryDB();
    ImageTableHistoryImpl history(files.imageTableHistoryDb, kSyncRunStamp, files.baseDb);
    history.createImageTableHistory();
    ActivityTO activity;
    activity.activityName = "SCANNING";
    activity.activityTimeStamp =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(std::stoll(kSyncRunStamp)));
    activity.uploadCount = "0";
    activity.downloadCount = "0";
    activity.batchId = "bench";
    ActivityHistoryImpl(files.activityDb).addEventToActivityHistoryTable(activity);
    return *history.createImageTable(activity)->imageTableName;
}

}  // namespace qnbench
