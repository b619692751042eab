// Mass changes through the driver: many local deletes reach the server, the
// server's deletes touch only what the other device left unchanged, and a
// renamed folder of many files arrives whole. The sizes keep the suite fast
// (kMany files; the 10k and 5k run the same code paths).

#include "SyncEndToEnd.h"

namespace quillon::testing {
namespace {

constexpr int kMany = 500;

TEST_F(SyncEndToEnd, MassDeletesAndAFolderRenameConverge) {
    Device a = device("a"), b = device("b");
    for (int i = 0; i < kMany; ++i) put(a, "Gone/f" + std::to_string(i) + ".txt", "g" + std::to_string(i));
    for (int i = 0; i < kMany / 2; ++i) put(a, "Big/f" + std::to_string(i) + ".txt", "b" + std::to_string(i));
    ASSERT_EQ(drive(a).value("status"), "100/12");
    const DriverRun firstB = drive(b);
    ASSERT_EQ(firstB.value("status"), "100/12") << firstB.output;
    ASSERT_EQ(localTree(b), localTree(a));

    // b edits a few of the files a then deletes.
    for (int i = 0; i < 5; ++i) put(b, "Gone/f" + std::to_string(i) + ".txt", "edited on b");
    stdfs::remove_all(a.folder() / "Gone");
    stdfs::rename(a.folder() / "Big", a.folder() / "Renamed");
    const DriverRun deletes = drive(a);
    EXPECT_EQ(deletes.value("status"), "100/12") << deletes.output;
    const Tree server = serverTree();
    EXPECT_EQ(server.count("Corvana/Gone/f" + std::to_string(kMany - 1) + ".txt"), 0u) << "the deletes reached it";
    EXPECT_EQ(server, localTree(a));

    const DriverRun applied = drive(b);
    EXPECT_EQ(applied.value("status"), "100/3") << "the edited files were kept\n" << applied.output;
    Tree local = localTree(b);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(local.count("Corvana/Gone/f" + std::to_string(i) + ".txt"), 1u) << i;
    EXPECT_EQ(local.count("Corvana/Gone/f5.txt"), 0u);
    EXPECT_EQ(local.count("Corvana/Big/f0.txt"), 0u);
    EXPECT_EQ(local.count("Corvana/Renamed/f" + std::to_string(kMany / 2 - 1) + ".txt"), 1u);

    // One more run each: the kept files went back and both devices agree.
    drive(b);
    drive(a);
    EXPECT_EQ(localTree(a), localTree(b));
    EXPECT_EQ(serverTree(), localTree(a));
}

}  // namespace
}  // namespace quillon::testing
