// The compact form of the previous snapshot that the sync crawl consults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/PreviousSnapshotIndex.h"

namespace quillon {
namespace {

TEST(PreviousSnapshotIndex, FindsWhatWasAddedAndNothingElse) {
    PreviousSnapshotIndex index;
    EXPECT_FALSE(index.lookup());
    for (int i = 0; i < 20000; ++i)
        index.add("/home/u/Corvana/d" + std::to_string(i % 97) + "/f" + std::to_string(i), 1000 + i, i % 3 != 0);
    index.add("/home/u/Corvana/twice", 1, true);
    index.add("/home/u/Corvana/twice", 2, false);  // a later row of the same path wins
    EXPECT_FALSE(index.find("/home/u/Corvana/twice")) << "nothing is found before the index is sealed";
    index.seal();
    ASSERT_TRUE(index.lookup());
    for (int i = 0; i < 20000; i += 7) {
        auto e = index.find("/home/u/Corvana/d" + std::to_string(i % 97) + "/f" + std::to_string(i));
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(e->lastModifiedTimestamp, 1000 + i);
        EXPECT_EQ(e->isExists, i % 3 != 0);
    }
    auto twice = index.find("/home/u/Corvana/twice");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->lastModifiedTimestamp, 2);
    EXPECT_FALSE(twice->isExists);
    struct Miss {
        const char* path;
    };
    for (const Miss m : {Miss{"/home/u/Corvana/d1/f0"}, Miss{"/home/u/Corvana/d0/f0/"}, Miss{"/home/u/Corvana"},
                         Miss{""}, Miss{"/home/u/Corvana/d0/F0"}})
        EXPECT_FALSE(index.find(m.path)) << m.path;
    EXPECT_TRUE(index.find("/home/u/Corvana/d0/f0"));
    EXPECT_EQ(index.size(), 20002u);
}

TEST(PreviousSnapshotIndex, SmallIndexesFindEveryEntry) {
    // The bucket directory's edges: no bucket bits, one, a few.
    for (int n : {1, 2, 3, 4, 5, 8, 9, 17, 100, 1000}) {
        SCOPED_TRACE(n);
        PreviousSnapshotIndex index;
        for (int i = 0; i < n; ++i) index.add("/h/Corvana/f" + std::to_string(i), i, true);
        index.seal();
        for (int i = 0; i < n; ++i) {
            auto e = index.find("/h/Corvana/f" + std::to_string(i));
            ASSERT_TRUE(e) << i;
            EXPECT_EQ(e->lastModifiedTimestamp, i);
        }
        EXPECT_FALSE(index.find("/h/Corvana/f" + std::to_string(n)));
    }
    PreviousSnapshotIndex empty;
    empty.seal();
    EXPECT_FALSE(empty.find("/h/Corvana/f0"));
}

TEST(PreviousSnapshotIndex, NotesWhatTheCrawlSkippedAsUnchanged) {
    // The crawl looks up every file; it hashes (and so does not skip) the
    // ones whose time changed. Only a path found as existing and not hashed
    // since counts as skipped.
    PreviousSnapshotIndex index;
    index.add("/u/Corvana/same", 1, true);
    index.add("/u/Corvana/changed", 1, true);
    index.add("/u/Corvana/gone-before", 1, false);
    index.add("/u/Corvana/not-crawled", 1, true);
    index.seal();
    auto lookup = index.lookup();
    ASSERT_TRUE(lookup);
    for (const char* p : {"/u/Corvana/same", "/u/Corvana/changed", "/u/Corvana/gone-before", "/u/Corvana/new"})
        lookup(p);
    index.changed("/u/Corvana/changed");
    index.changed("/u/Corvana/new");  // not recorded: nothing to take back
    struct Case {
        const char* path;
        bool skipped;
    };
    for (const Case c :
         {Case{"/u/Corvana/same", true}, Case{"/u/Corvana/changed", false}, Case{"/u/Corvana/gone-before", false},
          Case{"/u/Corvana/not-crawled", false}, Case{"/u/Corvana/new", false}, Case{"/u/Corvana/Same", false}})
        EXPECT_EQ(index.skippedAsUnchanged(c.path), c.skipped) << c.path;
    EXPECT_FALSE(PreviousSnapshotIndex().skippedAsUnchanged("/u/Corvana/same"));
}

TEST(PreviousSnapshotIndex, TellsWhenEveryExistingPathWasSkipped) {
    // Whether the crawl skipped every path recorded as existing: then none of
    // them can be gone. Paths recorded as gone and paths new to the index do
    // not count.
    struct Case {
        const char* what;
        std::vector<const char*> looked, hashed, written;
        bool every;
    } cases[] = {
        {"all skipped", {"/u/a", "/u/b", "/u/new"}, {}, {}, true},
        {"one not crawled", {"/u/a"}, {}, {}, false},
        {"one hashed", {"/u/a", "/u/b"}, {"/u/b"}, {}, false},
        {"a new one hashed", {"/u/a", "/u/b", "/u/new"}, {"/u/new"}, {}, true},
        {"one hashed and written again", {"/u/a", "/u/b"}, {"/u/b"}, {"/u/b"}, true},
        {"one only written (a folder)", {"/u/a"}, {}, {"/u/b"}, true},
        {"one gone before written", {"/u/a"}, {}, {"/u/gone-before"}, false},
    };
    for (const auto& c : cases) {
        PreviousSnapshotIndex index;
        index.add("/u/a", 1, true);
        index.add("/u/b", 2, true);
        index.add("/u/gone-before", 3, false);
        EXPECT_FALSE(index.skippedEveryExisting()) << "not sealed";
        index.seal();
        auto lookup = index.lookup();
        for (const char* p : c.looked) lookup(p);
        for (const char* p : c.hashed) index.changed(p);
        for (const char* p : c.written) index.written(p);
        EXPECT_EQ(index.skippedEveryExisting(), c.every) << c.what;
    }
}

}  // namespace
}  // namespace quillon
