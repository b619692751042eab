/*
 * Keeps the user's media folders in MKFT and the files already handled in MKIT. Apart from
 * readAllEntriesFromTable, which goes through queryList, the operations hand run a lambda together
 * with the text for a failure. Answers leave the lambda through captured locals, so a local keeps
 * its starting value when the lambda fails early, and that value has to be a sensible answer. MKIT
 * holds timestamps and flags as text, so its insert and its read must convert them in matching
 * ways. The create methods must have run before the other operations find their tables.
 */
#include "db/MediaDAO.h"

#include <string>

#include "db/BackUpFolderDAO.h"
#include "db/QuillonSQLConstants.h"

namespace quillon {

namespace {

// Shared by getAllFolderToBackUpFiles and getSyncPath; the media type is the only parameter.
constexpr const char* kByType = " select * from MKFT where mediaType = ?;";

// Columns are found by name, so the order in which "select *" delivers them does not matter, but
// renaming a column in the create statement must be followed here.
MediaFolderTO mediaFolderRow(const db::Stmt& s) {
    MediaFolderTO f;
    f.id = static_cast<std::int32_t>(s.getInt64(s.column("id")));
    f.folderPath = s.getText(s.column("completefolderpath"));
    f.mediaType = s.getText(s.column("mediaType"));
    f.lastSyncTime = s.getInt64(s.column("lastSynced"));
    return f;
}

}  // namespace

MediaFolderDAOImpl::MediaFolderDAOImpl(std::filesystem::path mediaDbFile)
    : BaseDAO(std::move(mediaDbFile), "MediaFolderDAOImpl") {}

bool MediaFolderDAOImpl::createMediaTable() {
    return run(Open::ForCreating, "SQLException while creating backup media folder table:", [](db::Db& db) {
        db.exec(QuillonSQLConstants::CREATE_MEDIA_FOLDER_TABLE_QUERY);
    });
}

// Empties the folder table only; the rows of MKIT stay.
bool MediaFolderDAOImpl::clearTable() {
    return run(Open::Plain,
               "SQLException while deleting fromm media table:", [](db::Db& db) { db.exec("delete from MKFT"); });
}

bool MediaFolderDAOImpl::checkIfTableIsEmpty() {
    // Turns true only after the query ran and its first step found no row. The result of run is
    // dropped, so a failure leaves false.
    bool empty = false;
    run(Open::Plain, "SQLException while selcting from backup media table", [&](db::Db& db) {
        auto st = db.prepare(" select * from MKFT;");
        empty = !st.step();
    });
    return empty;
}

bool MediaFolderDAOImpl::insertAParentFolder(const MediaFolderTO& folder) {
    return run(Open::Plain, "SQLException while inserting parent folder", [&](db::Db& db) {
        db.prepare("insert into MKFT(completefolderpath,lastSynced,mediaType) values(?,?,?);")
            .bind(1, folder.folderPath)
            .bind(2, folder.lastSyncTime)
            .bind(3, folder.mediaType)
            .run();
    });
}

std::optional<std::vector<MediaFolderTO>> MediaFolderDAOImpl::getAllFolderToBackUpFiles() {
    // One connection per media type; a failure of one type does not stop the
    // next one.
    std::optional<std::vector<MediaFolderTO>> all;
    for (const char* type : MEDIA_TYPES) {
        std::optional<std::vector<MediaFolderTO>> rows;
        run(Open::Plain, "SQLException while selcting from MKFT table", [&](db::Db& db) {
            auto st = db.prepare(kByType);
            st.bind(1, type);
            readAll(st, rows, mediaFolderRow);
        });
        if (rows) {
            // The list comes into being with the first type that delivered one. The caller thus
            // gets nullopt when no type could be read, and an incomplete list when only some
            // could.
            if (!all) all.emplace();
            all->insert(all->end(), rows->begin(), rows->end());
        }
    }
    return all;
}

// With several rows of one type the last one read wins. A failed query gives the same empty text
// as a missing folder.
std::string MediaFolderDAOImpl::getSyncPath(const Text& mediaType) {
    std::string path;
    run(Open::Plain, "SQLException while selcting from backup", [&](db::Db& db) {
        auto st = db.prepare(kByType);
        st.bind(1, mediaType);
        while (st.step()) path = st.getString(st.column("completefolderpath"));
    });
    return path;
}

bool MediaFolderDAOImpl::removeAParentFolder(const MediaFolderTO& folder) {
    return run(Open::Plain, "SQLException while deleting parent folder", [&](db::Db& db) {
        // Both deletes belong together: commit is reached only when the folder row and the image
        // rows of its files are gone. The first delete goes by media type and so takes each folder
        // of that type, while the second follows the path in the argument.
        db::Txn txn(db);
        db.prepare("delete from MKFT where mediaType= ?;").bind(1, folder.mediaType).run();
        deleteFilesBelowFolder(db, "MKIT", folder.folderPath);
        txn.commit();
    });
}

// Matches by path alone, whatever the media type, and leaves MKIT untouched. One prepared
// statement serves the whole list.
bool MediaFolderDAOImpl::removeListOfFolderFromTable(const std::vector<MediaFolderTO>& folders) {
    return run(Open::Plain, "SQLException while removing List Of Folder From  Table", [&](db::Db& db) {
        auto st = db.prepare("delete from MKFT where completefolderpath=?;");
        writeRows(db, st, folders, CommitPoints::AtEnd, [](db::Stmt& s, const MediaFolderTO& f) {
            s.bind(1, f.folderPath);
            return true;
        });
    });
}

// --- MediaImageDAOImpl --------------------------------------------------------

MediaImageDAOImpl::MediaImageDAOImpl(std::filesystem::path mediaDbFile)
    : BaseDAO(std::move(mediaDbFile), "MediaImageDAOImpl") {}

// The result of run is not passed on, so a caller cannot tell from this call whether the table
// exists.
void MediaImageDAOImpl::createTable() {
    run(Open::ForCreating, "SQLException while creating media image table:", [](db::Db& db) {
        db.exec(QuillonSQLConstants::CREATE_MEDIA_IMAGE_TABLE_QUERY);
    });
}

bool MediaImageDAOImpl::insertListIntoTable(const std::vector<MediaTO>& files) {
    return run(Open::Plain, "SQLException while inserting", [&](db::Db& db) {
        // No columns are named, so the eight values must stand in the order of the table's
        // columns; a column added to the create statement needs a value here too.
        auto st = db.prepare("insert into MKIT values(?,?,?,?,?,?,?,?);");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const MediaTO& f) {
            s.bind(1, f.fileName).bind(2, f.abstractFilePath).bind(3, f.md5checksum).bind(4, f.metaData);
            // Timestamp and folder flag are written as text; readAllEntriesFromTable turns them
            // back with parseDecimalOrZero and isTrueText.
            s.bind(5, std::to_string(f.lastModifiedTimestamp)).bind(6, boolText(f.isFolder));
            s.bind(7, f.mediaType).bind(8, f.extension);
            return true;
        });
    });
}

std::optional<std::vector<MediaTO>> MediaImageDAOImpl::readAllEntriesFromTable() {
    return queryList<MediaTO>(
        "select * from MKIT", "SQLException while reading All Entries From Table", [&](const db::Stmt& s) {
            MediaTO f;
            f.fileName = s.getText(s.column("filename"));
            f.abstractFilePath = s.getText(s.column("filepath"));
            f.md5checksum = s.getText(s.column("checksum"));
            f.metaData = s.getText(s.column("metadata"));
            f.lastModifiedTimestamp =
                parseDecimalOrZero(s.getText(s.column("modifiedtimestamp")), logger, "modifiedtimestamp");
            f.isFolder = isTrueText(s.getText(s.column("folder")));
            f.mediaType = s.getText(s.column("mediaType"));
            f.extension = s.getText(s.column("extension"));
            return f;
        });
}

bool MediaImageDAOImpl::removeListFromTable(const std::vector<MediaTO>& files) {
    return run(Open::Plain, "SQLException while removing List From Table", [&](db::Db& db) {
        // Name and path must both match. In SQL a comparison with NULL is never true, so a row
        // lacking either value is not found this way.
        auto st = db.prepare("delete from MKIT where filename=? And filepath=?;");
        writeRows(db, st, files, CommitPoints::AtEnd, [](db::Stmt& s, const MediaTO& f) {
            s.bind(1, f.fileName).bind(2, f.abstractFilePath);
            return true;
        });
    });
}

}  // namespace quillon
