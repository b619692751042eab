/*
 * Pins down the plain records that carry backup, restore and registration data: their initial
 * values, text forms, equality and constructor order. Field values are rendered through the show
 * overloads so that one table can hold fields of different types. Equality is checked by a shared
 * template that also tests hashing and set membership, because a set relies on both agreeing.
 * Small helpers build a record and vary it, so that a case differs from its base in the fields it
 * is about.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "model/TransferObjects.h"

namespace quillon {
namespace {

// Records made only through their full constructors.
static_assert(!std::is_default_constructible_v<DeviceRegTo>);
static_assert(!std::is_default_constructible_v<BackupCheckTO>);
static_assert(!std::is_default_constructible_v<NetworkDriveTo>);
// A stored file over 2 GiB must fit in a restore listing entry.
static_assert(std::numeric_limits<decltype(DeviceTo::size)>::max() >= 4'294'967'296LL);

// Renders a field so that absent and empty texts differ in a failure message.
std::string show(const Text& t) {
    return t ? "\"" + *t + "\"" : "<absent>";
}
std::string show(std::int32_t n) {
    return std::to_string(n);
}
std::string show(std::int64_t n) {
    return std::to_string(n);
}
// Needs its own overload: a bool would otherwise be promoted to the 32-bit version and print 1
// instead of true.
std::string show(bool b) {
    return b ? "true" : "false";
}

// Holds both sides as text, so that numbers, flags and optional texts fit in one table.
struct DefaultCase {
    const char* field;
    std::string actual;
    std::string expected;
};

TEST(TransferObjectsTest, NewRecordsHoldTheirDefaults) {
    // The quotes are part of the rendered text: "\"\"" stands for a text that is present but
    // empty, <absent> for no text at all. The two differ between fields of the same record, as
    // with batchStatus and batchId, and code that tests has_value() would behave differently if
    // one became the other.
    const std::vector<DefaultCase> cases = {
        {"BackupActivityTO.failCode", show(BackupActivityTO{}.failCode), "909"},
        {"BackupActivityTO.restartID", show(BackupActivityTO{}.restartID), "1"},
        {"BackupActivityTO.batchStatus", show(BackupActivityTO{}.batchStatus), "\"\""},
        {"BackupActivityTO.batchId", show(BackupActivityTO{}.batchId), "<absent>"},
        {"BackupActivityTO.totalUploadSize", show(BackupActivityTO{}.totalUploadSize), "0"},
        {"ResponseTO.uiVersion", show(ResponseTO{}.uiVersion), "1"},
        {"ResponseTO.responseCode", show(ResponseTO{}.responseCode), "0"},
        {"ResponseTO.token", show(ResponseTO{}.token), "<absent>"},
        {"BackupFolderTO.policyName", show(BackupFolderTO{}.policyName), "\"\""},
        {"BackupFolderTO.createBy", show(BackupFolderTO{}.createBy), "<absent>"},
        {"BackupFolderTO.folderPath", show(BackupFolderTO{}.folderPath), "<absent>"},
        {"InclusionTO.policyName", show(InclusionTO{}.policyName), "\"\""},
        {"InclusionTO.filterType", show(InclusionTO{}.filterType), "<absent>"},
        {"ScheduleTO.policyName", show(ScheduleTO{}.policyName), "\"\""},
        {"ScheduleTO.containerName", show(ScheduleTO{}.containerName), "\"\""},
        {"ScheduleTO.scheduleName", show(ScheduleTO{}.scheduleName), "<absent>"},
        {"ScriptTo.scriptTimestamp", show(ScriptTo{}.scriptTimestamp), "\"\""},
        {"ScriptTo.scriptName", show(ScriptTo{}.scriptName), "<absent>"},
        {"RestoreActivityTO.restoreBatchStatus", show(RestoreActivityTO{}.restoreBatchStatus), "\"\""},
        {"RestoreActivityTO.restoreBatchId", show(RestoreActivityTO{}.restoreBatchId), "<absent>"},
        {"GatewayTO.policyName", show(GatewayTO{}.policyName), "<absent>"},
        {"FileTO.md5checksum", show(FileTO{}.md5checksum), "<absent>"},
        {"FileTO.isFolder", show(FileTO{}.isFolder), "false"},
        {"BackupTO.restartId", show(BackupTO{}.restartId), "0"},
        {"BackupTO.baseFolder", show(BackupTO{}.baseFolder), "false"},
        {"BackupPolicyTO.compressionEnabled", show(BackupPolicyTO{}.compressionEnabled), "false"},
        {"BackupPolicyTO.chunkSize", show(BackupPolicyTO{}.chunkSize), "0"},
        {"DisplayTo.size", show(DisplayTo{}.size), "0"},
        {"DisplayTo.isBaseFolder", show(DisplayTo{}.isBaseFolder), "<absent>"},
        {"BackupOrRestoreStatusTo.isFullBackup", show(BackupOrRestoreStatusTo{}.isFullBackup), "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;

    // Lists and a time stamp have no show overload here, so they are checked directly.
    const BackupResultTO result;
    EXPECT_TRUE(result.crawledFileList.empty());
    EXPECT_TRUE(result.backupImageList.empty());
    EXPECT_FALSE(ActivityTO{}.activityTimeStamp.has_value());
    EXPECT_TRUE(FileTO{}.chunkFileList.empty());
}

TEST(TransferObjectsTest, FileTextFormListsTheLoggedFields) {
    BackupTO f;  // a backup entry logs through its file form
    f.fileName = "report.docx";
    f.abstractFilePath = "Users\\ann\\Documents";
    f.md5checksum = "9e107d9d372bb6826bd81d3542a419d6";
    f.isExists = true;
    f.lastModifiedTimestamp = 1700000000123;
    f.bkupStatus = "FAILED";
    // Set on purpose although the expected text does not contain it: the log form has to leave
    // this field out.
    f.clientData = "C:\\Users\\ann\\Documents\\report.docx";

    // The match is byte for byte, including the spelling of the labels and the uneven tabs: two
    // after the first two labels, then a blank and one tab. metaData was not set, and an absent
    // text prints as null.
    EXPECT_EQ(toString(f),
              "\n\t fileName\t\treport.docx"
              "\n\t fileCompletePath\t\tUsers\\ann\\Documents"
              "\n\t isExists \ttrue"
              "\n\t isFolder \tfalse"
              "\n\t md5checksum \t9e107d9d372bb6826bd81d3542a419d6"
              "\n\t metaData \tnull"
              "\n\t lastmdodified \t1700000000123"
              "\n\t bkupstatus \tFAILED");

    // A fresh record must print without failing on its absent texts; the flags show false and the
    // time stamp 0.
    EXPECT_EQ(toString(FileTO{}),
              "\n\t fileName\t\tnull\n\t fileCompletePath\t\tnull\n\t isExists \tfalse"
              "\n\t isFolder \tfalse\n\t md5checksum \tnull\n\t metaData \tnull"
              "\n\t lastmdodified \t0\n\t bkupstatus \tnull");
}

TEST(TransferObjectsTest, ChunkTextFormShowsNameAndDigest) {
    EXPECT_EQ(toString(ChunkFileTO{}), "FileName: null, md5: null");

    ChunkFileTO c;
    c.fileName = "cvchnkz_1";
    // An empty digest prints as nothing after the label, which keeps it apart from an absent one,
    // printed as null.
    c.md5Checksum = "";
    EXPECT_EQ(toString(c), "FileName: cvchnkz_1, md5: ");
    c.md5Checksum = "d41d8cd98f00b204e9800998ecf8427e";
    EXPECT_EQ(toString(c), "FileName: cvchnkz_1, md5: d41d8cd98f00b204e9800998ecf8427e");
}

// Checks equality both ways, that equal records hash alike, and that a set
// keeps one record for an equal pair and two otherwise.
template <typename T>
struct EqualityCase {
    const char* what;
    T a;
    T b;
    bool equal;
};

template <typename T>
void checkEquality(const std::vector<EqualityCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        // Inequality is checked by itself, so that it cannot drift from equality if it has a
        // definition of its own.
        EXPECT_EQ(c.a != c.b, !c.equal);
        if (c.equal) {
            // Equal records must hash alike or a set would look in the wrong bucket. Unequal ones
            // may share a hash by chance, so nothing is asked of them.
            EXPECT_EQ(std::hash<T>{}(c.a), std::hash<T>{}(c.b));
        }
        // Uses hash and equality together, the way callers with a set would: an equal pair
        // collapses to one element.
        std::unordered_set<T> set{c.a, c.b};
        EXPECT_EQ(set.size(), c.equal ? 1U : 2U);
    }
}

// Fills just the four fields that decide equality, and works for a record type that has members of
// these names. The rest keep their defaults, so two results differ only where the arguments do.
template <typename T>
T entry(const char* folder, const char* name, const char* md5, bool isFolder) {
    T r;
    r.abstractFilePath = folder;
    r.fileName = name;
    r.md5checksum = md5;
    r.isFolder = isFolder;
    return r;
}

// Takes the record by value, so the caller's base stays as it was. The type must be written out,
// as in with<FileTO>: a lambda converts to the function pointer only when T is not deduced from
// it.
template <typename T>
T with(T r, void (*change)(T&)) {
    change(r);
    return r;
}

TEST(TransferObjectsTest, FileEntriesAreEqualByFolderNameDigestAndFolderFlag) {
    const auto base = entry<FileTO>("Docs", "a.txt", "aa11", false);
    // After the first row, each case changes one of the deciding fields, so a comparison that
    // forgot that field would fail in a row that names it. The last row sets an absent digest
    // against an empty one, which an implementation that falls back to an empty text would wrongly
    // call equal.
    checkEquality<FileTO>({
        {"same entry, other fields differ", base,
         with<FileTO>(base,
                      [](FileTO& f) {
                          f.fileSize = 42;
                          f.metaData = "m";
                          f.isExists = true;
                      }),
         true},
        {"different digest", base, entry<FileTO>("Docs", "a.txt", "bb22", false), false},
        {"different folder", base, entry<FileTO>("Other", "a.txt", "aa11", false), false},
        {"different name", base, entry<FileTO>("Docs", "b.txt", "aa11", false), false},
        {"folder flag differs", base, entry<FileTO>("Docs", "a.txt", "aa11", true), false},
        {"absent digest is not the empty digest", with<FileTO>(base, [](FileTO& f) { f.md5checksum.reset(); }),
         with<FileTO>(base, [](FileTO& f) { f.md5checksum = ""; }), false},
    });
}

TEST(TransferObjectsTest, BackupEntriesInDifferentFoldersStayDistinct) {
    // The folders differ in their last part alone, 2023 against 2024, while name, digest and flag
    // agree. If the folder were left out of the comparison, a set would keep one of these two
    // files and drop the other.
    const auto base = entry<BackupTO>("C:\\Users\\ann\\2023", "notes.txt", "aa11", false);
    checkEquality<BackupTO>({
        {"same name and digest in two folders", base,
         entry<BackupTO>("C:\\Users\\ann\\2024", "notes.txt", "aa11", false), false},
        {"same entry, backup fields differ", base,
         with<BackupTO>(base,
                        [](BackupTO& b) {
                            b.clientData = "x";
                            b.gatewayIP = "10.0.0.1";
                            b.restartId = 7;
                            b.baseFolder = true;
                        }),
         true},
        {"different digest", base, entry<BackupTO>("C:\\Users\\ann\\2023", "notes.txt", "bb22", false), false},
    });

    // Media entries follow the same rule: the folder separates two files, while media type and
    // extension do not.
    const auto media = entry<MediaTO>("Pictures\\2023", "img.jpg", "cc33", false);
    checkEquality<MediaTO>({
        {"same name and digest in two folders", media, entry<MediaTO>("Pictures\\2024", "img.jpg", "cc33", false),
         false},
        {"same entry, media fields differ", media,
         with<MediaTO>(media,
                       [](MediaTO& m) {
                           m.mediaType = "image";
                           m.extension = "jpg";
                       }),
         true},
    });
}

// Here one text decides: the path for both folder types, and the name for the gateway and vault
// records. The remaining fields may differ between equal records, so a lookup can return a stored
// one whose other values are not those of the probe.
TEST(TransferObjectsTest, NamedRecordsAreEqualByTheirName) {
    const auto folder = [](const char* path, std::int32_t id, const char* by, const char* policy) {
        BackupFolderTO f;
        f.folderPath = path;
        f.id = id;
        f.createBy = by;
        f.policyName = policy;
        return f;
    };
    // The first row changes id, creator and policy together and must still be equal; the second
    // keeps all three and changes the path.
    checkEquality<BackupFolderTO>({
        {"same path, other fields differ", folder("C:\\Data", 1, "IA", "P1"), folder("C:\\Data", 2, "user", ""), true},
        {"different path", folder("C:\\Data", 1, "IA", "P1"), folder("D:\\Data", 1, "IA", "P1"), false},
    });

    const auto mediaFolder = [](const char* path, const char* type) {
        MediaFolderTO f;
        f.folderPath = path;
        f.mediaType = type;
        return f;
    };
    // Two entries for one path are equal even when their media types differ, so a set holds a path
    // once and not once per type.
    checkEquality<MediaFolderTO>({
        {"same path", mediaFolder("C:\\Pics", "image"), mediaFolder("C:\\Pics", "video"), true},
        {"different path", mediaFolder("C:\\Pics", "image"), mediaFolder("C:\\Vids", "image"), false},
    });

    const auto gateway = [](const char* name, std::int64_t hit) {
        GatewayTO g;
        g.gatewayName = name;
        g.hitTime = hit;
        return g;
    };
    // The hit time is 10 in one record and 99 in the other, and must not make them different.
    checkEquality<GatewayTO>({
        {"same name", gateway("gw1", 10), gateway("gw1", 99), true},
        {"different name", gateway("gw1", 10), gateway("gw2", 10), false},
    });

    const auto vault = [](const char* name, std::int64_t hit) {
        DunmereTO d;
        d.dunmereName = name;
        d.hitTime = hit;
        return d;
    };
    // Follows the gateway rule, with dunmereName as the deciding field.
    checkEquality<DunmereTO>({
        {"same name", vault("vault-a", 5), vault("vault-a", 50), true},
        {"different name", vault("vault-a", 5), vault("vault-b", 5), false},
    });
}

TEST(TransferObjectsTest, BackupFolderSetKeepsOnePerPath) {
    // Five records with three different paths go in. insert leaves an equal element in place, so
    // id 3 for C:\Data and id 4 for D:\Work are dropped and the ids 1, 2 and 5 remain.
    std::unordered_set<BackupFolderTO> folders;
    for (const auto& [path, id] : std::vector<std::pair<const char*, std::int32_t>>{
             {"C:\\Data", 1}, {"D:\\Work", 2}, {"C:\\Data", 3}, {"D:\\Work", 4}, {"E:\\", 5}}) {
        BackupFolderTO f;
        f.folderPath = path;
        f.id = id;
        folders.insert(f);
    }
    EXPECT_EQ(folders.size(), 3U);
    // The path alone is enough to find the stored record, since neither the hash nor the
    // comparison depends on the id.
    BackupFolderTO probe;
    probe.folderPath = "C:\\Data";
    ASSERT_TRUE(folders.contains(probe));
    EXPECT_EQ(folders.find(probe)->id, 1);  // the first one stays
}

TEST(TransferObjectsTest, ConstructorsTakeTheirArgumentsInOrder) {
    // Eight of the text arguments stand side by side, so swapping two of them would still compile.
    // Each therefore gets a text of its own, and the checks below show in which field it arrived.
    const DeviceRegTo reg(201, nullptr, "sync", "backup", "ldap", "uuid-1", "restore", "decoupled", "cloud", "external",
                          3, "serverBackup");
    EXPECT_EQ(reg.status, 201);
    EXPECT_EQ(reg.deviceRegistrationElement, nullptr);
    EXPECT_EQ(reg.syncEnabled, "sync");
    EXPECT_EQ(reg.backupEnabled, "backup");
    EXPECT_EQ(reg.ldapEnabled, "ldap");
    EXPECT_EQ(reg.deviceUUId, "uuid-1");
    EXPECT_EQ(reg.restoreEnabled, "restore");
    EXPECT_EQ(reg.isDecoupled, "decoupled");
    EXPECT_EQ(reg.cloudName, "cloud");
    EXPECT_EQ(reg.isExternalStorageSelected, "external");
    EXPECT_EQ(reg.uiVersion, 3);
    EXPECT_EQ(reg.serverBackupEnabled, "serverBackup");

    // A bool and a number convert into each other silently, so the order of the last two arguments
    // also needs a check at run time.
    const BackupCheckTO check("<backup/>", true, 409);
    EXPECT_EQ(check.backupElementXml, "<backup/>");
    EXPECT_TRUE(check.isConflict);
    EXPECT_EQ(check.responseCode, 409);

    // An absent message is accepted as it is and must stay absent, not become an empty text.
    const NetworkDriveTo drive(std::nullopt, true);
    EXPECT_FALSE(drive.errorMessage.has_value());
    EXPECT_TRUE(drive.status);
}

}  // namespace
}  // namespace quillon
