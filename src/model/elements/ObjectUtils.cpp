#include "model/elements/ObjectUtils.h"

namespace quillon {

void ObjectUtils::copyFileTOtoFileElement(const FileTO& from, FileElement& to) {
    to.isExists = from.isExists;
    to.fileCompletePath = from.abstractFilePath;
    to.fileName = from.fileName;
    to.isFolder = from.isFolder;
    to.lastModifiedTimestamp = from.lastModifiedTimestamp;
    to.metaData = from.metaData;
    to.md5checksum = from.md5checksum;
    to.backupId = from.backupId;
    to.fileRevisionId = from.fileRevisionId;
}

}  // namespace quillon
