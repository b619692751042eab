#pragma once
// The folder set that the sync engine knew at the end of its last cycle
// (table FolderSync in the file "FolderSync"); every row is selected ("true").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/BaseDAO.h"
#include "db/QuillonSQLConstants.h"

namespace quillon {

class FolderDAO {
  public:
    static constexpr const char* CREATE_FOLDER_TABLE_SQL_QUERY = QuillonSQLConstants::CREATE_FOLDER_TABLE_SQL;
    virtual ~FolderDAO() = default;
    // Replaces the whole content in one transaction.
    virtual bool applySelectedFolders(const std::vector<std::string>& folders) = 0;
    virtual bool createFolderDB() = 0;
    virtual bool deselectAllFolders() = 0;
    virtual std::int32_t getFolderListCountForCrawl() = 0;
    virtual std::optional<std::vector<std::string>> getFolderListForCrawl() = 0;
    // Adds the folders; commits after the rows of index 0, 1000, 2000, ...
    virtual bool setFolderListForCrawl(const std::vector<std::string>& folders) = 0;
    // Does nothing: true.
    virtual bool updateFolderListForCrawl(const std::vector<std::string>& added,
                                          const std::vector<std::string>& removed) = 0;
};

class FolderDaoImpl : public BaseDAO, public FolderDAO {
  public:
    explicit FolderDaoImpl(std::filesystem::path folderDbFile);

    bool applySelectedFolders(const std::vector<std::string>& folders) override;
    bool createFolderDB() override;
    bool deselectAllFolders() override;
    std::int32_t getFolderListCountForCrawl() override;
    std::optional<std::vector<std::string>> getFolderListForCrawl() override;
    bool setFolderListForCrawl(const std::vector<std::string>& folders) override;
    bool updateFolderListForCrawl(const std::vector<std::string>& added,
                                  const std::vector<std::string>& removed) override;
};

}  // namespace quillon
