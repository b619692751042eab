#pragma once
// Copies values between the element records and the transfer objects.

#include "model/TransferObjects.h"
#include "model/elements/FileElements.h"

namespace quillon {

class ObjectUtils {
public:
    ObjectUtils() = delete;

    // isExists, abstractFilePath to fileCompletePath, fileName, isFolder,
    // lastModifiedTimestamp, metaData, md5checksum, backupId, fileRevisionId.
    // Size, owner and parts are not copied.
    static void copyFileTOtoFileElement(const FileTO& from, FileElement& to);
};

}  // namespace quillon
