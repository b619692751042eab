#include "db/FolderDAO.h"

namespace quillon {

FolderDaoImpl::FolderDaoImpl(std::filesystem::path folderDbFile) : BaseDAO(std::move(folderDbFile), "FolderDaoImpl") {}

bool FolderDaoImpl::createFolderDB() {
    return run(Open::ForCreating, "sqlExeception while creating Folder DB",
               [](db::Db& db) { db.exec(CREATE_FOLDER_TABLE_SQL_QUERY); });
}

}  // namespace quillon
