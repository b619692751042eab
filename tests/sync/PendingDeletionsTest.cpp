// The record of deletions from the cloud that could not be applied yet: what
// is written is read back whole, and a damaged or unreadable record gives
// only the entries it holds whole, never a half entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "support/TempDir.h"
#include "sync/PendingDeletions.h"

namespace quillon {
namespace {

FileTO entry(const std::string& cloud, const std::string& path, const std::string& name, bool folder) {
    FileTO f;
    f.miniCloudId = cloud;
    f.abstractFilePath = path;
    f.fileName = name;
    f.isFolder = folder;
    return f;
}

// Flattens each entry to one string, such as "|Corvana/box|a.txt|file", so that a single vector
// comparison checks the fields, the count and the order.
std::vector<std::string> shown(const std::vector<FileTO>& entries) {
    std::vector<std::string> out;
    for (const FileTO& f : entries)
        out.push_back(orEmpty(f.miniCloudId) + "|" + orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName) + "|" +
                      (f.isFolder ? "folder" : "file"));
    return out;
}

TEST(PendingDeletions, WhatIsWrittenIsReadBackAndNoneLeavesNoRecord) {
    testing::TempDir dir;
    const PendingDeletions record(dir / "pendingDeletions");
    EXPECT_TRUE(record.read().empty()) << "no record yet";
    // These cover an empty cloud id, a name with a line break, which a record split by lines would
    // tear apart, and a file and a folder that share id and path.
    const std::vector<FileTO> entries = {
        entry("", "Corvana/box", "a.txt", false),
        entry("7", "Corvana/Shared", "line\nbreak and spaces.txt", false),
        entry("7", "Corvana/Shared", "sub", true),
    };
    record.write(entries);
    EXPECT_EQ(shown(record.read()), shown(entries));
    // The mask keeps the permission bits alone, and the equality means that group and others get
    // no access.
    EXPECT_EQ(std::filesystem::status(dir / "pendingDeletions").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Writing an empty list has to remove the file, not leave an empty one behind.
    record.write({});
    EXPECT_FALSE(std::filesystem::exists(dir / "pendingDeletions"));
    EXPECT_TRUE(record.read().empty());
}

TEST(PendingDeletions, ADamagedOrUnreadableRecordGivesOnlyItsWholeEntries) {
    testing::TempDir dir;
    const std::filesystem::path file = dir / "pendingDeletions";
    const PendingDeletions record(file);
    record.write({entry("", "Corvana/box", "a.txt", false), entry("", "Corvana/box", "b.txt", false)});
    const std::string whole = testing::readFile(file);
    // Cut inside the second entry, and cut after its name (no folder flag).
    for (const std::size_t keep : {whole.size() - 3, whole.size() - 2}) {
        SCOPED_TRACE(keep);
        // Each pass cuts the intact bytes held in memory, so the cuts do not add up.
        testing::writeFile(file, whole.substr(0, keep));
        EXPECT_EQ(shown(record.read()), std::vector<std::string>{"|Corvana/box|a.txt|file"});
    }
    std::filesystem::remove(file);
    // The file has to go first: a directory cannot be created under a name that is taken.
    std::filesystem::create_directory(file);
    EXPECT_TRUE(record.read().empty()) << "a folder in the record's place";
}

// Whatever damage the record took, the deletions it loses are not lost
// without a word: a warning names the record.
TEST(PendingDeletions, ADamagedRecordIsNamedInAWarning) {
    testing::TempDir dir;
    const std::filesystem::path file = dir / "pendingDeletions";
    const PendingDeletions record(file);
    record.write({entry("", "Corvana/box", "a.txt", false), entry("", "Corvana/box", "b.txt", false)});
    const std::string whole = testing::readFile(file);
    // The link case points at this undamaged copy, so its warning has to come from the link and
    // not from bad content.
    testing::writeFile(dir / "elsewhere", whole);
    // The garbage case passes the length 8 because the text holds zero bytes; without it the
    // string would end after "x".
    const std::vector<std::pair<std::string, std::function<void()>>> damages = {
        {"cut", [&] { testing::writeFile(file, whole.substr(0, whole.size() - 3)); }},
        {"garbage", [&] { testing::writeFile(file, std::string("x\0\0y\0?\0", 8) + whole); }},
        {"a folder in its place", [&] { std::filesystem::create_directory(file); }},
        {"a link in its place", [&] { std::filesystem::create_symlink(dir / "elsewhere", file); }},
        {"a dangling link in its place", [&] { std::filesystem::create_symlink(dir / "gone", file); }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        // Clears what the previous case left, a directory included. For a link only the link goes,
        // so "elsewhere" survives.
        std::filesystem::remove_all(file);
        damage();
        // Starts after the damage and anew for each case, so an earlier case's warning cannot
        // count for this one.
        logging::Capture log;
        record.read();
        // One warning with the record's full path is enough; its wording and other log lines do
        // not matter.
        bool named = false;
        for (const auto& line : log.lines())
            named = named || (line.level == spdlog::level::warn && line.text.find(file.string()) != std::string::npos);
        EXPECT_TRUE(named) << log.joined();
    }
}

}  // namespace
}  // namespace quillon
