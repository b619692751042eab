#include "db/SyncRows.h"

#include <sqlite3.h>

#include <string>

namespace quillon {

SyncFileColumns::SyncFileColumns(const db::Stmt& st, bool withRevision)
    : filename(st.column("filename")),
      filepath(st.column("filepath")),
      miniCloudId(st.column("miniCloudId")),
      checksum(st.column("checksum")),
      metadata(st.column("metadata")),
      modifiedtimestamp(st.column("modifiedtimestamp")),
      folder(st.column("folder")),
      exist(st.column("exist")),
      fileRevId(withRevision ? st.column("fileRevId") : -1) {}

FileTO syncFileRow(const db::Stmt& st, const SyncFileColumns& c, const logging::Logger& log) {
    FileTO f;
    f.fileName = st.getText(c.filename);
    f.abstractFilePath = st.getText(c.filepath);
    f.miniCloudId = st.getText(c.miniCloudId);
    f.md5checksum = st.getText(c.checksum);
    f.metaData = st.getText(c.metadata);
    f.lastModifiedTimestamp = parseDecimalOrZero(st.getText(c.modifiedtimestamp), log, "modifiedtimestamp");
    f.isFolder = st.getInt64(c.folder) == 1;
    f.isExists = st.getInt64(c.exist) == 1;
    if (c.fileRevId >= 0) f.fileRevisionId = st.getText(c.fileRevId);
    return f;
}

void readSyncFiles(db::Stmt& st, std::optional<std::vector<FileTO>>& rows, const logging::Logger& log,
                   bool withRevision) {
    std::optional<SyncFileColumns> columns;
    readAll(st, rows, [&](const db::Stmt& s) {
        if (!columns) columns.emplace(s, withRevision);
        return syncFileRow(s, *columns, log);
    });
}

void bindSyncFile(db::Stmt& st, const FileTO& f, bool withRevision) {
    st.bind(1, f.fileName).bind(2, f.abstractFilePath).bind(3, f.miniCloudId).bind(4, f.md5checksum);
    st.bind(5, f.metaData).bind(6, std::to_string(f.lastModifiedTimestamp)).bind(7, f.isFolder ? 1 : 0);
    if (withRevision) {
        st.bind(8, f.fileRevisionId).bind(9, f.isExists ? 1 : 0);
    } else {
        st.bind(8, f.isExists ? 1 : 0);
    }
}

void attachExisting(db::Db& db, const std::filesystem::path& file, const std::string& schema) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw db::DbError(SQLITE_CANTOPEN, "unable to open database: " + file.string() + " does not exist");
    }
    db.prepare("ATTACH DATABASE ? AS ?").bind(1, file.string()).bind(2, schema).run();
}

void detach(db::Db& db, const std::string& schema) {
    db.prepare("DETACH DATABASE ?").bind(1, schema).run();
}

}  // namespace quillon
