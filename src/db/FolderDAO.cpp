/*
 * Stores and reads the list of selected folders in a one-table SQLite file. Apart from
 * updateFolderListForCrawl, the methods hand a body to BaseDAO's run and return its result or what
 * the body read. createFolderDB has to have made the table before the other statements can work.
 * applySelectedFolders replaces the list, while setFolderListForCrawl adds to it.
 */
#include "db/FolderDAO.h"

namespace quillon {

namespace {
constexpr const char* kInsert = "INSERT INTO FolderSync Values(?,?)";
bool bindFolder(db::Stmt& s, const std::string& folder) {
    // The flag is the text "true", and both reading queries bind the same text; a row with another
    // value would be neither counted nor listed.
    s.bind(1, folder).bind(2, "true");
    return true;
}
}  // namespace

FolderDaoImpl::FolderDaoImpl(std::filesystem::path folderDbFile) : BaseDAO(std::move(folderDbFile), "FolderDaoImpl") {}

bool FolderDaoImpl::applySelectedFolders(const std::vector<std::string>& folders) {
    return run(Open::Plain, "SQLException while applying Selected Folders", [&](db::Db& db) {
        db::Txn txn(db);
        // If an insert throws, the commit is not reached and the deleted rows are not lost.
        db.exec("delete from FolderSync");
        auto st = db.prepare(kInsert);
        for (const auto& f : folders) {
            bindFolder(st, f);
            st.run();
            st.reset();
        }
        txn.commit();
    });
}

bool FolderDaoImpl::createFolderDB() {
    return run(Open::ForCreating, "sqlExeception while creating Folder DB",
               [](db::Db& db) { db.exec(CREATE_FOLDER_TABLE_SQL_QUERY); });
}

bool FolderDaoImpl::deselectAllFolders() {
    return run(Open::Plain, "SQLException while deleting All Folders from Folder sync table",
               [](db::Db& db) { db.exec("delete from FolderSync"); });
}

std::int32_t FolderDaoImpl::getFolderListCountForCrawl() {
    // A result of 0 stands for an empty table and for a failed query alike.
    std::int32_t n = 0;
    run(Open::Plain, "SQLException while geting Folder List Count For Crawl", [&](db::Db& db) {
        auto st = db.prepare("select count(*) from FolderSync where isselected =?");
        st.bind(1, "true");
        if (st.step()) n = static_cast<std::int32_t>(st.getInt64(st.column("count(*)")));
    });
    return n;
}

std::optional<std::vector<std::string>> FolderDaoImpl::getFolderListForCrawl() {
    std::optional<std::vector<std::string>> rows;
    run(Open::Plain, "SQLException while getting folder list for crawl from foldersync table", [&](db::Db& db) {
        auto st = db.prepare("select folderpath from FolderSync where isselected =?;");
        st.bind(1, "true");
        readAll(st, rows, [](const db::Stmt& s) { return s.getString(0); });
    });
    return rows;
}

bool FolderDaoImpl::setFolderListForCrawl(const std::vector<std::string>& folders) {
    return run(Open::Plain, "SQLException while setting FolderList For Crawl", [&](db::Db& db) {
        auto st = db.prepare(kInsert);
        writeRows(db, st, folders, CommitPoints::EveryThousand, bindFolder);
    });
}

bool FolderDaoImpl::updateFolderListForCrawl(const std::vector<std::string>&, const std::vector<std::string>&) {
    return true;
}

}  // namespace quillon
