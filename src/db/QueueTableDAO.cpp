#include "db/QueueTableDAO.h"

namespace quillon {

UploadTableImpl::UploadTableImpl(std::filesystem::path uploadDbFile)
    : BaseDAO(std::move(uploadDbFile), "UploadTableImpl") {}

bool UploadTableImpl::createUploadTable() {
    return run(Open::ForCreating, "SQLException while createing Upload Table",
               [](db::Db& db) { db.exec(createUploadTableSqlQuery); });
}

DownloadTableImpl::DownloadTableImpl(std::filesystem::path downloadDbFile)
    : BaseDAO(std::move(downloadDbFile), "DownloadTableImpl") {}

bool DownloadTableImpl::createDownloadTable() {
    return run(Open::ForCreating, "SQLException while creating Download Table",
               [](db::Db& db) { db.exec(createDownloadTableSqlQuery); });
}

DodTableImpl::DodTableImpl(std::filesystem::path dodDbFile) : BaseDAO(std::move(dodDbFile), "DodTableImpl") {}

}  // namespace quillon
