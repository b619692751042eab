// Entries a sync run announced to the cloud and never sent: the cloud's tree
// must not keep them once they are gone from the device.

#include <chrono>
#include <thread>

#include "SyncEndToEnd.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

class SyncAnnouncedEntry : public SyncEndToEnd {
  protected:
    // The model's live entries, as "Corvana/<relative path>" (files with or
    // without content, and folders), against the local tree's names.
    static std::set<std::string> liveEntries() {
        std::set<std::string> out;
        const nlohmann::json m = state()["sync_model"];
        if (m.contains("tree"))
            for (const auto& [k, e] : m["tree"].items())
                if (!flag(e, "deleted")) out.insert(slashed(e["path"].get<std::string>()) + "/" + text(e, "name"));
        return out;
    }
    static std::set<std::string> names(const Tree& tree) {
        std::set<std::string> out;
        for (const auto& [name, content] : tree) out.insert(name);
        return out;
    }
    static std::size_t batchesFrom(std::size_t first) {
        std::size_t n = 0;
        for (const auto& r : requestsFrom(first))
            if (r.path.find("/sync/upload/files/all") != std::string::npos) ++n;
        return n;
    }
};

// A new file announced in the delta changes while its batch waits behind
// three slow ones (not sent: changed), then is renamed before the next run.
// The next run withdraws the announced name: the cloud's tree is the
// device's, and a second device's first run gets every file.
TEST_F(SyncAnnouncedEntry, ANewFileChangedWhileQueuedThenRenamedLeavesTheCloudsTree) {
    state(R"({"backup_model": {}})");  // the cloud keeps the device's batches
    Device a = device("a");
    for (const char* name : {"r0.txt", "r1.txt", "r2.txt"}) put(a, name, std::string("root ") + name);
    put(a, "Sub/x.txt", "first content");
    // Each batch is answered late: the three upload threads are busy with
    // the root files while x.txt's batch (one file a batch) waits for one.
    state(R"({"batch": {"delay_ms": )" +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(scaled(3000ms)).count()) + "}}");
    const std::size_t before = cloud().requests().size();
    DriverRun first;
    std::thread run([&] { first = drive(a, "", {"--batch-limit", "1"}); });
    const bool threeOut = eventually([&] { return batchesFrom(before) >= 3; }, 30000ms);
    put(a, "Sub/x.txt", "changed while its batch waited");
    run.join();
    ASSERT_TRUE(threeOut) << first.output;
    ASSERT_EQ(first.end, platform::ProcessEnd::Exited) << first.output;
    // The scenario took place: x.txt was announced but its bytes never came.
    ASSERT_TRUE(liveEntries().contains("Corvana/Sub/x.txt")) << first.output;
    ASSERT_FALSE(serverTree().contains("Corvana/Sub/x.txt")) << first.output;
    // The run left x.txt for the next one: its batch did not complete.
    EXPECT_EQ(first.value("errorOccuredDuringSync"), "true") << first.output;
    const auto held = batches(a);
    ASSERT_EQ(held.size(), 1u) << first.output;
    EXPECT_EQ(held.begin()->second, "FAILED") << first.output;

    stdfs::rename(a.folder() / "Sub" / "x.txt", a.folder() / "Sub" / "y.txt");
    const DriverRun second = drive(a);
    EXPECT_EQ(second.value("status"), "100/12") << second.output;
    EXPECT_EQ(liveEntries(), names(localTree(a))) << second.output;
    EXPECT_EQ(serverTree(), localTree(a)) << second.output;

    Device b = device("b");
    const DriverRun other = drive(b);
    EXPECT_EQ(other.value("status"), "100/12") << other.output;
    EXPECT_EQ(localTree(b), localTree(a)) << other.output;
}

// A new file announced in the delta whose batch fails waits in
// the upload table for the next run (its snapshot row gone); deleted before
// that run, it is withdrawn by the delta after it.
TEST_F(SyncAnnouncedEntry, ANewFileNotSentThenDeletedLeavesTheCloudsTree) {
    Device a = device("a");
    put(a, "keep.txt", "keep");
    put(a, "Sub/x.txt", "never sent");
    // Every batch breaks off before the cloud has its bytes.
    state(R"({"batch": {"abort_after": 1}})");
    const DriverRun first = drive(a);
    ASSERT_EQ(first.value("errorOccuredDuringSync"), "true") << first.output;
    ASSERT_TRUE(liveEntries().contains("Corvana/Sub/x.txt")) << first.output;
    ASSERT_FALSE(serverTree().contains("Corvana/Sub/x.txt")) << first.output;

    state(R"({"batch": {}})");
    stdfs::remove(a.folder() / "Sub" / "x.txt");
    drive(a);
    const DriverRun third = drive(a);
    EXPECT_EQ(third.value("status"), "100/12") << third.output;
    EXPECT_EQ(liveEntries(), names(localTree(a))) << third.output;
    EXPECT_EQ(serverTree(), localTree(a)) << third.output;
}

}  // namespace
}  // namespace quillon::testing
