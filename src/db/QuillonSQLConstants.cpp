/*
 * Builds the CREATE text of a sync snapshot table and vets such names. The suffix is spliced in
 * unchecked, so the name must pass isImageTableName before createImageTable runs.
 */
#include "db/QuillonSQLConstants.h"

namespace quillon {

std::string QuillonSQLConstants::createImageTable(std::string_view suffix) {
    std::string sql = "CREATE TABLE if not exists ImageTable";
    sql += suffix;
    sql +=
        " (filename NOT NULL,filepath TEXT NOT NULL,miniCloudId TEXT NOT NULL, checksum "
        "TEXT,metadata TEXT, "
        "modifiedtimestamp Text NOT NULL,folder INTEGER NOT NULL,exist INTEGER NOT NULL, Primary "
        "key (filename, "
        "filepath) UNIQUE (filename, filepath) ON CONFLICT REPLACE);";
    return sql;
}

bool QuillonSQLConstants::isImageTableName(std::string_view name) {
    std::string_view prefix = IMAGE_TABLE_PREFIX;
    // The size test turns away the bare prefix: "ImageTable" has 10 characters and fails,
    // "ImageTable7" has 11 and goes on to the character check.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size())) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace quillon
