#pragma once
// Start-up of the local databases: the tables that exist from the first start,
// and the column migrations of files made by earlier versions. The settings
// facade runs both with the paths it holds.

#include "db/DatabaseFiles.h"

namespace quillon {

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
