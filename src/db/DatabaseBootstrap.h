#pragma once
// Start-up of the local databases: the tables that exist from the first start,
// and the column migrations of files made by earlier versions. The settings
// facade runs both with the paths it holds.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/DatabaseFiles.h"

namespace quillon {

// A database file that failed its check and was moved out of the way.
struct SetAsideDatabase {
    std::filesystem::path file;        // where it was (a new, empty file goes there)
    std::filesystem::path setAsideAs;  // "<name>.corrupt-<YYYYmmdd-HHMMSS>"
    std::string problem;               // SQLite's words
};

// Checks every database file that exists with PRAGMA quick_check. A file that
// SQLite finds malformed or not a database at all is renamed to
// "<name>.corrupt-<YYYYmmdd-HHMMSS>" (local time `now`), its "-journal",
// "-wal" and "-shm" files with it under the same name, so the next
// initiateAndCreateDatabases builds it anew. A file that cannot be checked
// for another reason (busy, unreadable) stays and is only logged. Run before
// any other connection of this process is open on the files.
std::vector<SetAsideDatabase> setAsideCorruptDatabases(const DatabaseFiles& files,
                                                       std::chrono::system_clock::time_point now);

// Creates the databases folder (private to the user) and every table that
// exists from the first start; each table is its own step, a failure is
// logged and the next one is created. Idempotent: a second run changes
// nothing and logs nothing.
void initiateAndCreateDatabases(const DatabaseFiles& files);

// Adds the columns that files of earlier versions lack. Every ALTER that
// fails (on an up-to-date file: all of them, the column exists) is logged with
// its label and the next one runs; no failure stops a later step.
void alterTables(const DatabaseFiles& files);

}  // namespace quillon
