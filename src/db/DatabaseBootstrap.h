#pragma once
// Start-up of the local databases: the tables that exist from the first start,
// and the column migrations of files made by earlier versions. The settings
// facade runs both with the paths it holds.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/DatabaseFiles.h"

namespace quillon {

// What the user is told when the previous sync's snapshot was set aside.
inline constexpr const char* DAMAGED_SNAPSHOT_TITLE = "Sync record set aside";
inline constexpr const char* DAMAGED_SNAPSHOT_NOTICE =
    "The record of your last sync was damaged and has been set aside (the damaged copy is kept beside it). The next "
    "sync compares your files with the cloud again and deletes nothing.";

// A database file that failed its check and was moved out of the way.
struct SetAsideDatabase {
    std::filesystem::path file;        // where it was (a new, empty file goes there)
    std::filesystem::path setAsideAs;  // "<name>.corrupt-<YYYYmmdd-HHMMSS>"
    std::string problem;               // SQLite's words
};

// Checks every database file that exists with PRAGMA quick_check: the
// eleven files and the sync snapshots ("ImageTable<stamp>"). A file that
// SQLite finds malformed or not a database at all is renamed to
// "<name>.corrupt-<YYYYmmdd-HHMMSS>" (local time `now`), its "-journal",
// "-wal" and "-shm" files with it under the same name, so the next
// initiateAndCreateDatabases builds it anew; a snapshot set aside also
// leaves the snapshot register, so the next sync is a first one. A file
// that cannot be checked for another reason (busy, unreadable) stays and is
// only logged.
// Before the checks, what a killed sync left of a snapshot it never
// committed goes: a snapshot the register does not list that still has its
// journal, and a super-journal ("<snapshot>-mj...") whose snapshot is gone
// (the journals it lists are rolled back first).
// Run before any other connection of this process is open on the files.
std::vector<SetAsideDatabase> setAsideCorruptDatabases(const DatabaseFiles& files,
                                                       std::chrono::system_clock::time_point now);

// The same check for one file: set aside when damaged (none when sound,
// missing, or it could not be checked or moved).
std::optional<SetAsideDatabase> setAsideIfDamaged(const std::filesystem::path& file,
                                                  std::chrono::system_clock::time_point now);

// Removes snapshot names from the register ("ImageTableHistory"); a failure
// is logged.
void unregisterSnapshots(const std::filesystem::path& history, const std::vector<std::string>& names);

// True for a sync snapshot's file name: "ImageTable" and the digits of its
// time stamp.
bool isSnapshotFileName(std::string_view name);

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
