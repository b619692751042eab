#pragma once
// The system folders of a Windows machine that a backup leaves out unless the
// policy asks for system files, in this order.

#include <array>
#include <string_view>

namespace quillon {

enum class BackupFoldersToBeSkipped { WINDOWS, PROGRAM_FILES, PROGRAMDATA };

struct BackupFoldersToBeSkippedValue {
    BackupFoldersToBeSkipped value;
    std::string_view name;
};

// Every constant with its name, in declaration order.
inline constexpr std::array<BackupFoldersToBeSkippedValue, 3> backupFoldersToBeSkippedValues{{
    {BackupFoldersToBeSkipped::WINDOWS, "WINDOWS"},
    {BackupFoldersToBeSkipped::PROGRAM_FILES, "PROGRAM_FILES"},
    {BackupFoldersToBeSkipped::PROGRAMDATA, "PROGRAMDATA"},
}};

}  // namespace quillon
