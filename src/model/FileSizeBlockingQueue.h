#pragma once
#include "model/SizeBoundedQueue.h"
#include "model/TransferObjects.h"

namespace quillon {

// The upload pipelines' queue of files to send: both pipelines create it with
// a capacity of 100 entries and a limit of 1 GiB.
using FileSizeBlockingQueue = SizeBoundedQueue<BackupTO>;

inline constexpr std::int32_t UPLOAD_QUEUE_CAPACITY = 100;
inline constexpr std::int64_t UPLOAD_QUEUE_SIZE_LIMIT = 1'073'741'824;

}  // namespace quillon
