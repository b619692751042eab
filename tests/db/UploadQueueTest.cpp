// The upload queue's paged sorted read and its batch removal (the sync
// upload worker's reads and the close-out of a confirmed batch).
#include <gtest/gtest.h>

#include <algorithm>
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
        for (const auto& f : *rows) order.push_back(keyOf(f));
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

TEST_F(UploadQueueTest, BatchRemovalWithoutTheTableFailsAndSaysSo) {
    DbFolder other;
    UploadTableImpl missing{other.files.uploadTableDb};
    EXPECT_FALSE(missing.removeEntries({entry("docs", "a")}));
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
