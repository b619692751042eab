#pragma once
// The folder set that the sync engine knew at the end of its last cycle
// (table FolderSync in the file "FolderSync").

#include <filesystem>

#include "db/BaseDAO.h"
#include "db/QuillonSQLConstants.h"

namespace quillon {

class FolderDAO {
public:
    static constexpr const char* CREATE_FOLDER_TABLE_SQL_QUERY = QuillonSQLConstants::CREATE_FOLDER_TABLE_SQL;
    virtual ~FolderDAO() = default;
    virtual bool createFolderDB() = 0;
};

class FolderDaoImpl : public BaseDAO, public FolderDAO {
public:
    explicit FolderDaoImpl(std::filesystem::path folderDbFile);
    bool createFolderDB() override;
};

}  // namespace quillon
