#pragma once
// The media folders (MKFT) and the image of the media files already handled
// (MKIT), in "MediaDB".

#include <optional>
#include <string>
#include <vector>

#include "db/BaseDAO.h"

namespace quillon {

// The media types, in the order every operation that handles all of them
// follows.
inline constexpr const char* MEDIA_TYPES[] = {"Music", "Picture", "Video"};

class MediaTableDAO {
  public:
    virtual ~MediaTableDAO() = default;
    virtual bool createMediaTable() = 0;
    virtual bool clearTable() = 0;
    // True only when the table was read and holds no row: a file that cannot
    // be read counts as not empty, so nobody overwrites the user's folders.
    virtual bool checkIfTableIsEmpty() = 0;
    virtual bool insertAParentFolder(const MediaFolderTO& folder) = 0;
    virtual std::optional<std::vector<MediaFolderTO>> getAllFolderToBackUpFiles() = 0;
    // The folder of the media type; empty when there is none.
    virtual std::string getSyncPath(const Text& mediaType) = 0;
    virtual bool removeAParentFolder(const MediaFolderTO& folder) = 0;
    virtual bool removeListOfFolderFromTable(const std::vector<MediaFolderTO>& folders) = 0;
};

class MediaFolderDAOImpl : public BaseDAO, public MediaTableDAO {
  public:
    explicit MediaFolderDAOImpl(std::filesystem::path mediaDbFile);

    bool createMediaTable() override;
    bool clearTable() override;
    bool checkIfTableIsEmpty() override;
    bool insertAParentFolder(const MediaFolderTO& folder) override;
    std::optional<std::vector<MediaFolderTO>> getAllFolderToBackUpFiles() override;
    std::string getSyncPath(const Text& mediaType) override;
    bool removeAParentFolder(const MediaFolderTO& folder) override;
    bool removeListOfFolderFromTable(const std::vector<MediaFolderTO>& folders) override;
};

class MediaImageTableDAO {
  public:
    virtual ~MediaImageTableDAO() = default;
    virtual void createTable() = 0;
    virtual bool insertListIntoTable(const std::vector<MediaTO>& files) = 0;
    virtual std::optional<std::vector<MediaTO>> readAllEntriesFromTable() = 0;
    virtual bool removeListFromTable(const std::vector<MediaTO>& files) = 0;
};

class MediaImageDAOImpl : public BaseDAO, public MediaImageTableDAO {
  public:
    explicit MediaImageDAOImpl(std::filesystem::path mediaDbFile);

    void createTable() override;
    bool insertListIntoTable(const std::vector<MediaTO>& files) override;
    std::optional<std::vector<MediaTO>> readAllEntriesFromTable() override;
    bool removeListFromTable(const std::vector<MediaTO>& files) override;
};

}  // namespace quillon
