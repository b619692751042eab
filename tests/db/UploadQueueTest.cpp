// The upload queue's paged sorted read and its batch removal (the sync
// upload worker's reads and the close-out of a confirmed batch).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "DbTestSupport.h"
#include "db/QueueTableDAO.h"

namespace quillon {
namespace {

using testing::DbFolder;

FileTO entry(const std::string& folder, const std::string& name, bool isFolder = false) {
    FileTO f;
    f.fileName = name;
    f.abstractFilePath = folder;
    f.miniCloudId = "0";
    f.md5checksum = "1";
    f.lastModifiedTimestamp = 1700000000000;
    f.isFolder = isFolder;
    f.isExists = true;
    return f;
}

std::string keyOf(const FileTO& f) {
    return orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName);
}

class UploadQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(upload.createUploadTable()); }
    std::set<std::string> left() {
        std::set<std::string> out;
        for (const auto& f : upload.selectListFromTable()) out.insert(keyOf(f));
        return out;
    }
    DbFolder folder;
    UploadTableImpl upload{folder.files.uploadTableDb};
};

// Pages follow folders first and parents before children, with either
// separator, and rows removed meanwhile neither repeat nor shift the reading.
TEST_F(UploadQueueTest, PagesReadFoldersFirstParentsFirstWhileRowsGo) {
    ASSERT_TRUE(upload.insertListToTable({entry("C\\a\\b", "deep.txt"), entry("C\\a\\b", "c", true),
                                          entry("C", "top.txt"), entry("C/a", "b", true), entry("C", "a", true),
                                          entry("C\\a", "mid.txt"), entry("C\\a\\b\\c", "gone.txt")}));
    UploadCursor cursor;
    std::vector<std::string> order;
    bool removedUnread = false;
    while (true) {
        auto page = upload.selectSortedPage(cursor, 2);
        ASSERT_TRUE(page);
        if (page->empty()) break;
        for (const auto& f : *page) order.push_back(keyOf(f));
        // The rows read are done with; one row not read yet goes too.
        ASSERT_TRUE(upload.removeEntries(*page));
        if (!removedUnread) {
            ASSERT_TRUE(upload.removeEntries({entry("C\\a\\b\\c", "gone.txt")}));
            removedUnread = true;
        }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"C|a", "C/a|b", "C\\a\\b|c", "C|top.txt", "C\\a|mid.txt", "C\\a\\b|deep.txt"}));
    EXPECT_TRUE(left().empty());
}

// The order read once as row ids is the paged read's order; the rows are
// then read by id, and a row removed meanwhile is left out.
TEST_F(UploadQueueTest, SortedRowIdsFollowThePageOrderAndRowsReadByIdSkipRemovedOnes) {
    ASSERT_TRUE(
        upload.insertListToTable({entry("C\\a\\b", "deep.txt"), entry("C\\a\\b", "c", true), entry("C", "top.txt"),
                                  entry("C/a", "b", true), entry("C", "a", true), entry("C\\a", "mid.txt")}));
    const auto ids = upload.selectSortedRowIds();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 6u);
    ASSERT_TRUE(upload.removeEntries({entry("C", "top.txt")}));
    std::vector<std::string> order;
    for (std::size_t at = 0; at < ids->size(); at += 4) {
        auto rows = upload.selectRows(
            std::span<const std::int64_t>(*ids).subspan(at, std::min<std::size_t>(4, ids->size() - at)));
        ASSERT_TRUE(rows);
        for (const auto& q : *rows) order.push_back(keyOf(q.row));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"C|a", "C/a|b", "C\\a\\b|c", "C\\a|mid.txt", "C\\a\\b|deep.txt"}));

    DbFolder other;
    UploadTableImpl missing{other.files.uploadTableDb};
    EXPECT_FALSE(missing.selectSortedRowIds());
    EXPECT_FALSE(missing.selectRows(*ids));
}

TEST_F(UploadQueueTest, BatchRemovalMatchesPathAndNameExactly) {
    ASSERT_TRUE(upload.insertListToTable(
        {entry("docs", "a"), entry("docs2", "a"), entry("Docs", "a"), entry("docs", "a "), entry("docs", "b")}));
    ASSERT_TRUE(upload.removeEntries({entry("docs", "a"), entry("docs", "b"), entry("docs", "missing")}));
    EXPECT_EQ(left(), (std::set<std::string>{"docs2|a", "Docs|a", "docs|a "}));
    EXPECT_TRUE(upload.removeEntries({}));
}

// Rows read by id are deleted by id, each only while its id still holds
// the entry it was read with.
TEST_F(UploadQueueTest, RowsGoByIdOnlyWhileTheIdStillHoldsTheirEntry) {
    ASSERT_TRUE(upload.insertListToTable(
        {entry("docs", "a"), entry("docs", "b"), entry("docs", "c"), entry("docs", "d"), entry("docs", "e")}));
    const auto ids = upload.selectSortedRowIds();
    ASSERT_TRUE(ids);
    const auto rows = upload.selectRows(*ids);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 5u);
    std::vector<QueuedRowKey> keys;
    for (const auto& q : *rows) keys.push_back({q.rowId, *q.row.abstractFilePath, *q.row.fileName});
    EXPECT_EQ(keys[0].fileName, "a");
    EXPECT_EQ(keys[4].fileName, "e");

    // Meanwhile: "b" renamed in place (same id, other entry); "e", the last
    // row, deleted and its id taken by a new entry; "c" deleted.
    UploadTableImpl other{folder.files.uploadTableDb};
    RenamedTO rename;
    rename.abstractFilePath = "docs";
    rename.oldFileName = "b";
    rename.newfileName = "b (1)";
    ASSERT_TRUE(other.updateTable({rename}));
    ASSERT_TRUE(other.removeEntries({entry("docs", "e"), entry("docs", "c")}));
    ASSERT_TRUE(other.insertListToTable({entry("docs", "new")}));
    ASSERT_TRUE(other.selectRows(std::vector<std::int64_t>{keys[4].rowId}).value().size() == 1u)
        << "the deleted last row's id is taken again";

    // One entry's path differs only in case: it is another entry.
    QueuedRowKey otherCase = keys[3];
    otherCase.filePath = "Docs";
    ASSERT_TRUE(upload.removeRows(std::vector<QueuedRowKey>{keys[0], keys[1], keys[2], otherCase, keys[4]}));
    EXPECT_EQ(left(), (std::set<std::string>{"docs|b (1)", "docs|d", "docs|new"}));
    EXPECT_TRUE(upload.removeRows({}));
    upload.endOfRun();
    ASSERT_TRUE(upload.removeRows(std::vector<QueuedRowKey>{keys[3]}));
    EXPECT_EQ(left(), (std::set<std::string>{"docs|b (1)", "docs|new"}));
}

// A run's last rows empty the table only when they are every row it holds
// and each still holds its entry; otherwise exactly those rows go.
TEST_F(UploadQueueTest, TheLastRowsEmptyTheTableOnlyWhenTheyAreAllItHolds) {
    struct Case {
        const char* what;
        std::function<void(UploadTableImpl&, std::vector<QueuedRowKey>&)> meanwhile;
        std::set<std::string> left;
    } cases[] = {
        {"every row", [](UploadTableImpl&, std::vector<QueuedRowKey>&) {}, {}},
        {"one more row queued meanwhile",
         [](UploadTableImpl& t, std::vector<QueuedRowKey>&) { ASSERT_TRUE(t.insertListToTable({entry("docs", "z")})); },
         {"docs|z"}},
        {"one row not among them",
         [](UploadTableImpl&, std::vector<QueuedRowKey>& keys) { keys.pop_back(); },
         {"docs|c"}},
        {"as many rows, one renamed meanwhile",
         [](UploadTableImpl& t, std::vector<QueuedRowKey>&) {
             RenamedTO r;
             r.abstractFilePath = "docs";
             r.oldFileName = "b";
             r.newfileName = "b (1)";
             ASSERT_TRUE(t.updateTable({r}));
         },
         {"docs|b (1)"}},
        {"as many rows, one id taken by another entry",
         [](UploadTableImpl& t, std::vector<QueuedRowKey>&) {
             ASSERT_TRUE(t.removeEntries({entry("docs", "c")}));
             ASSERT_TRUE(t.insertListToTable({entry("docs", "new")}));
         },
         {"docs|new"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        upload.clearTable();
        ASSERT_TRUE(upload.insertListToTable({entry("docs", "a"), entry("docs", "b"), entry("docs", "c")}));
        const auto rows = upload.selectRows(upload.selectSortedRowIds().value());
        ASSERT_TRUE(rows);
        std::vector<QueuedRowKey> keys;
        for (const auto& q : *rows) keys.push_back({q.rowId, *q.row.abstractFilePath, *q.row.fileName});
        UploadTableImpl other{folder.files.uploadTableDb};
        c.meanwhile(other, keys);
        ASSERT_TRUE(upload.removeLastRows(keys));
        EXPECT_EQ(left(), c.left);
    }
}

TEST_F(UploadQueueTest, BatchRemovalWithoutTheTableFailsAndSaysSo) {
    DbFolder other;
    UploadTableImpl missing{other.files.uploadTableDb};
    EXPECT_FALSE(missing.removeEntries({entry("docs", "a")}));
    EXPECT_FALSE(missing.removeRows(std::vector<QueuedRowKey>{{1, "docs", "a"}}));
    EXPECT_FALSE(missing.removeLastRows(std::vector<QueuedRowKey>{{1, "docs", "a"}}));
    UploadCursor cursor;
    EXPECT_FALSE(missing.selectSortedPage(cursor, 10));
}

// The writer that fills the queue from the delta: one transaction, so other
// connections see all the rows or none, and a failure leaves nothing.
TEST_F(UploadQueueTest, TheWriterCommitsAllRowsOrNone) {
    std::vector<FileTO> rows;
    for (int i = 0; i < 2500; ++i) rows.push_back(entry("C", "f" + std::to_string(i)));
    {
        auto writer = upload.openWriter();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add(rows));
        EXPECT_EQ(upload.getRowCountFromTable(), 0) << "rows are visible before the commit";
        ASSERT_TRUE(writer->commit());
        EXPECT_EQ(writer->added(), 2500u);
    }
    EXPECT_EQ(upload.getRowCountFromTable(), 2500);
    const auto order = upload.selectListFromTable();
    ASSERT_EQ(order.size(), 2500u);
    EXPECT_EQ(*order.front().fileName, "f0");
    EXPECT_EQ(*order.back().fileName, "f2499");

    upload.clearTable();
    {
        auto writer = upload.openWriter();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add(rows));
    }  // dropped without a commit
    EXPECT_EQ(upload.getRowCountFromTable(), 0);

    testing::failInsertWhen(folder.files.uploadTableDb, "UploadTable", "filename", "f1500");
    {
        auto writer = upload.openWriter();
        ASSERT_TRUE(writer);
        EXPECT_FALSE(writer->add(rows));
        EXPECT_FALSE(writer->add(entry("C", "after")));
        EXPECT_FALSE(writer->commit());
    }
    EXPECT_EQ(upload.getRowCountFromTable(), 0);
    EXPECT_FALSE(UploadTableImpl(folder.files.baseDb / "NoSuchQueue").openWriter());
    EXPECT_FALSE(std::filesystem::exists(folder.files.baseDb / "NoSuchQueue"));
}

}  // namespace
}  // namespace quillon
