#pragma once
// The sync engine's persistent transfer queues: UploadTable and DownloadTable,
// each in its own file, and the unused DodTable family.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "db/BaseDAO.h"
#include "db/QuillonSQLConstants.h"

namespace quillon {

class UploadTableDAO {
public:
    static constexpr const char* createUploadTableSqlQuery = QuillonSQLConstants::CREATE_TABLE_UPLOAD_SQLQUERY;
    virtual ~UploadTableDAO() = default;
    virtual bool createUploadTable() = 0;
};

class DownloadTableDAO {
public:
    static constexpr const char* createDownloadTableSqlQuery = QuillonSQLConstants::CREATE_TABLE_DOWNLOAD_SQLQUERY;
    virtual ~DownloadTableDAO() = default;
    virtual bool createDownloadTable() = 0;
};

class UploadTableImpl : public BaseDAO, public UploadTableDAO {
public:
    explicit UploadTableImpl(std::filesystem::path uploadDbFile);
    bool createUploadTable() override;
};

class DownloadTableImpl : public BaseDAO, public DownloadTableDAO {
public:
    explicit DownloadTableImpl(std::filesystem::path downloadDbFile);
    bool createDownloadTable() override;
};

// Kept for the shape of the family: it opens nothing and creates no table.
class DodTableDAO {
public:
    virtual ~DodTableDAO() = default;
    virtual bool createDodTable() = 0;
};

class DodTableImpl : public BaseDAO, public DodTableDAO {
public:
    explicit DodTableImpl(std::filesystem::path dodDbFile);
    bool createDodTable() override { return false; }
};

}  // namespace quillon
