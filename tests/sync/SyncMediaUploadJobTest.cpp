// The media upload worker against the test cloud's media PUT.
#include <gtest/gtest.h>

#include <atomic>

#include "SyncUploadFixture.h"
#include "db/MediaDAO.h"
#include "model/xml/Gzip.h"
#include "sync/SyncMediaUploadJob.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Keeps the job's balloons in the fixture's list instead of showing them, so a test can count them
// and compare their text.
class TestMediaJob : public SyncMediaUploadJob {
  public:
    using SyncMediaUploadJob::SyncMediaUploadJob;
    // The thread is joined here, while this class's override and its pointer still exist. Left to
    // the base destructor, a run still under way could make a virtual call after this part of the
    // object is gone.
    ~TestMediaJob() override { stopAndJoin(); }
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
        balloons->add(title, message);
    }
    // Not owned, and used without a null check: it must be set before start(), as job() does, and
    // its target must outlive the job.
    Balloons* balloons = nullptr;
};

class MediaUpload : public SyncUploadFixture {
  protected:
    void SetUp() override {
        SyncUploadFixture::SetUp();
        // The table exists before any job runs, so an empty stored() means no rows rather than no
        // table.
        MediaImageDAOImpl(files.mediaDb).createTable();
    }

    // Writes the file and builds the list entry that describes it. The two can be made to
    // disagree: mtime sets the time on disk while the entry keeps kRecorded, and listedMd5
    // replaces the digest of the real content. With mtime kRecorded + 5000 and no listedMd5, the
    // file looks touched but unchanged.
    MediaTO media(const std::string& name, const std::string& content, std::int64_t mtime = kRecorded,
                  std::optional<std::string> listedMd5 = std::nullopt) {
        const auto path = local("Pictures/" + name, content, mtime);
        MediaTO m;
        m.fileName = name;
        m.abstractFilePath = "Pictures/";
        m.md5checksum = listedMd5.value_or(md5(content));
        m.lastModifiedTimestamp = kRecorded;
        m.isExists = true;
        m.clientData = path.string();
        m.mediaType = "image";
        m.extension = "jpg";
        return m;
    }

    // Builds a job that is not yet started. It points into the fixture, so it has to go before the
    // fixture does; the tests hold it in a local.
    std::unique_ptr<TestMediaJob> job(std::vector<MediaTO> list, AddressLookupServices lookup = {}) {
        auto j = std::make_unique<TestMediaJob>(host(), port(), "acme", Text("tok-1"), std::move(list),
                                                files.mediaDb.string(), keystore);
        j->balloons = &balloons;
        if (!lookup.lookup) lookup = answering({host(), "127.0.0.1:" + std::to_string(port())}, {"80", "443"});
        j->setAddressLookup(std::move(lookup));
        return j;
    }

    // Makes a lookup that succeeds with fixed answers and counts its calls. The lists are copied
    // into the lambda, but the counter is reached through this, so the services must not outlive
    // the fixture.
    AddressLookupServices answering(std::vector<Text> addresses, std::vector<Text> ports) {
        AddressLookupServices s;
        s.lookup = [this, addresses, ports](std::span<Text> a, std::span<Text> p) {
            ++lookups;
            // Stops at the shorter of the two lists; slots beyond the given answers keep what the
            // caller put in them.
            for (std::size_t i = 0; i < a.size() && i < addresses.size(); ++i) a[i] = addresses[i];
            for (std::size_t i = 0; i < p.size() && i < ports.size(); ++i) p[i] = ports[i];
            return true;
        };
        return s;
    }

    // ASSERT_TRUE leaves just this helper, not the test, so after a failed start the caller's
    // expectations still run.
    static void runToEnd(TestMediaJob& j) {
        ASSERT_TRUE(j.start());
        j.join();
    }

    // File names with a row in the media table. A set hides order and duplicates, and a failed
    // read looks like an empty table.
    std::set<std::string> stored() {
        std::set<std::string> out;
        for (const auto& m :
             MediaImageDAOImpl(files.mediaDb).readAllEntriesFromTable().value_or(std::vector<MediaTO>{}))
            out.insert(orEmpty(m.fileName));
        return out;
    }
    static std::vector<testing::RecordedRequest> puts() { return requestsTo("/ossory/cloud/acme/upload/media"); }
    static std::vector<std::string> putNames() {
        std::vector<std::string> out;
        // A PUT without the note still takes a place as "?", so the list keeps one entry per
        // request.
        for (const auto& r : puts()) out.push_back(r.notes.count("file-name") ? r.notes.at("file-name") : "?");
        return out;
    }

    std::atomic<int> lookups{0};
};

TEST_F(MediaUpload, EmptyListSendsNothingAndShowsZeroOfZero) {
    auto j = job({});
    runToEnd(*j);
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_EQ(NotificationHelper::getUploadCount(), "0/0");
    EXPECT_TRUE(stored().empty());
}

TEST_F(MediaUpload, UploadsRecordsAndTheCloudStoresTheContent) {
    auto j = job({media("a.jpg", "AAAA"), media("b.jpg", "BB")});
    runToEnd(*j);
    EXPECT_EQ(putNames(), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    // The note comes from the test cloud, so it speaks for what arrived, not for what the job
    // believes it sent.
    for (const auto& r : puts()) EXPECT_EQ(r.notes.at("verified"), "true");
    EXPECT_EQ(stored(), (std::set<std::string>{"a.jpg", "b.jpg"}));
    EXPECT_EQ(NotificationHelper::getUploadCount(), "2/2");
    EXPECT_EQ(j->getUploadCount(), 2);
}

// A 419 ends the whole job: m1 is stored, m2 gets the 419, and m3 to m5 are never sent. That
// leaves two PUTs, one balloon and one row, and the global cloudSpaceExceeded flag is set.
TEST_F(MediaUpload, CloudFullOnTheSecondOfFiveStopsWithOneBalloon) {
    std::vector<MediaTO> list;
    for (int i = 1; i <= 5; ++i)
        list.push_back(media("m" + std::to_string(i) + ".jpg", "content " + std::to_string(i)));
    cloud().setRoutes(
        {{.method = "PUT", .path = "/ossory/cloud/acme/upload/media", .times = 1, .reply = {.status = 200}},
         {.method = "PUT", .path = "/ossory/cloud/acme/upload/media", .times = 1, .reply = {.status = 419}}});
    auto j = job(list);
    runToEnd(*j);
    EXPECT_EQ(puts().size(), 2u);
    const auto shown = balloons.all();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Cloud disk space full");
    EXPECT_EQ(shown[0].second, "  Your Corvana Installation has reached its maximum storage limit.");
    EXPECT_TRUE(NotificationHelper::cloudSpaceExceeded.load());
    EXPECT_EQ(stored(), (std::set<std::string>{"m1.jpg"}));
}

// A 507 concerns just the one file, unlike 419. The single scripted reply goes to big.mov;
// small.jpg then gets the cloud's normal answer and is recorded. The balloon texts are compared
// exactly, double blanks included.
TEST_F(MediaUpload, NoRoomForOneFileShowsItsNameAndGoesOn) {
    cloud().setRoutes(
        {{.method = "PUT", .path = "/ossory/cloud/acme/upload/media", .times = 1, .reply = {.status = 507}}});
    auto j = job({media("big.mov", "huge"), media("small.jpg", "s")});
    runToEnd(*j);
    EXPECT_EQ(puts().size(), 2u);
    const auto shown = balloons.all();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Upload failed  ");
    EXPECT_EQ(shown[0].second, " The file big.mov  could not be uploaded due to lack of disk space on the server.");
    EXPECT_EQ(stored(), (std::set<std::string>{"small.jpg"}));
}

// Three PUTs come from two files: a.jpg to host(), where the connection closes before a status,
// a.jpg again to the public address, then b.jpg straight to that address. One lookup is enough
// because the job keeps the address it switched to.
TEST_F(MediaUpload, NetworkFailureThenSuccessThroughThePublicAddressWhichLaterFilesUse) {
    cloud().setRoutes({{.method = "PUT",
                        .path = "/ossory/cloud/acme/upload/media",
                        .times = 1,
                        .reply = {.close = "before-status"}}});
    auto j = job({media("a.jpg", "A"), media("b.jpg", "B")});
    runToEnd(*j);
    const auto seen = puts();
    ASSERT_EQ(seen.size(), 3u);
    const std::string publicHost = "127.0.0.1:" + std::to_string(port());
    EXPECT_EQ(seen[1].header("Host").value_or(""), publicHost);
    EXPECT_EQ(seen[2].header("Host").value_or(""), publicHost);
    EXPECT_EQ(j->getUploadIP(), publicHost);
    EXPECT_EQ(stored(), (std::set<std::string>{"a.jpg", "b.jpg"}));
    EXPECT_EQ(lookups.load(), 1);
}

// With neither a local address nor a first port the renewal gives no address, although a public
// address and a second port were found. There is nothing to retry against, so a.jpg fails after
// its one PUT.
TEST_F(MediaUpload, LookupWithoutLocalAddressOrPortFailsAfterOneAttempt) {
    cloud().setRoutes(
        {{.method = "PUT", .path = "/ossory/cloud/acme/upload/media", .reply = {.close = "before-status"}}});
    auto j = job({media("a.jpg", "A")}, answering({std::nullopt, "10.0.0.9"}, {std::nullopt, "443"}));
    runToEnd(*j);
    EXPECT_EQ(puts().size(), 1u);
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_TRUE(stored().empty());
}

// With equal times the digest is not compared; with a newer time on disk it decides. So
// equal-time.jpg goes out despite its wrong digest and newer-same.jpg because its digest still
// matches, while newer-other.jpg and the removed gone.jpg are left out. With the folder that makes
// three PUTs and 3/5.
TEST_F(MediaUpload, ChecksTimeThenDigestAndSendsFoldersUnchecked) {
    // Every PUT answered 200 whatever its digest: what is sent shows which
    // files passed the checks.
    cloud().setRoutes({{.method = "PUT", .path = "/ossory/cloud/acme/upload/media", .reply = {.status = 200}}});
    MediaTO folder;
    folder.fileName = "Album";
    folder.abstractFilePath = "Pictures/";
    folder.isFolder = true;
    // Neither this digest nor the time 0 could pass the file checks, as the folder on disk is
    // newer and no digest reads "null". Its row in stored() therefore shows that folders skip
    // them.
    folder.md5checksum = "null";
    folder.lastModifiedTimestamp = 0;
    fsys::create_directories(sync() / "Pictures" / "Album");
    folder.clientData = (sync() / "Pictures" / "Album").string();
    MediaTO missing = media("gone.jpg", "x");
    // Created first and then removed, so the entry is complete and just the file behind it is
    // missing.
    fsys::remove(*missing.clientData);
    auto j =
        job({media("equal-time.jpg", "E", kRecorded, "not-its-md5"), media("newer-same.jpg", "S", kRecorded + 5000),
             media("newer-other.jpg", "O", kRecorded + 5000, "listed-before"), missing, folder});
    runToEnd(*j);
    EXPECT_EQ(puts().size(), 3u);
    EXPECT_EQ(stored(), (std::set<std::string>{"equal-time.jpg", "newer-same.jpg", "Album"}));
    EXPECT_EQ(NotificationHelper::getUploadCount(), "3/5");
}

TEST_F(MediaUpload, StopBeforeTheNextFileRecordsOnlyWhatWasUploaded) {
    // The slow reply leaves about three seconds in which to set the flag while the first PUT is
    // still waiting.
    cloud().setRoutes({{.method = "PUT",
                        .path = "/ossory/cloud/acme/upload/media",
                        .times = 1,
                        .reply = {.status = 200, .delayMs = 3000}}});
    auto first = media("a.jpg", "A");
    auto j = job({first, media("b.jpg", "B"), media("c.jpg", "C")});
    // This value is shared by the whole process, so one left by an earlier test is cleared before
    // the loop below waits for it.
    NotificationHelper::setMediaFileBeingUploaded(std::nullopt);
    ASSERT_TRUE(j->start());
    // Stopped while the first file's request is in flight.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Polls until the job names a.jpg as its current file. The deadline keeps the test from
    // hanging here if that never happens.
    while (NotificationHelper::getMediaFileBeingUploaded() != first.clientData &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    // The flag does not abort the request under way: a.jpg completes and is recorded, while b.jpg
    // and c.jpg are never sent.
    j->isTerminated = true;
    j->join();
    EXPECT_EQ(stored(), (std::set<std::string>{"a.jpg"}));
    EXPECT_EQ(puts().size(), 1u);
}

TEST_F(MediaUpload, TheCloudsMediaDeltaNamesTheFilesItAlreadyHolds) {
    // A real upload comes first, so the cloud holds held.jpg by the time the delta is asked for.
    auto j = job({media("held.jpg", "HELD")});
    runToEnd(*j);
    cloud().setState(R"({"media_delta_held": true})");
    auto entry = [](const std::string& name, const std::string& digest) {
        return "<media-file><file-name>" + name + "</file-name><file-path>Pictures/</file-path><checksum>" + digest +
               "</checksum></media-file>";
    };
    const std::string request = "<media-request><added-file-list><media-files>" + entry("held.jpg", md5("HELD")) +
                                entry("new.jpg", md5("NEW")) +
                                "</media-files></added-file-list><deleted-file-list><media-files/></deleted-file-list>"
                                "</media-request>";
    const auto packed = xml::gzip(request);
    MediaAdapter adapter("acme", keystore);
    auto reply = adapter.validateDeltaForMedia(
        std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()), host(), false, Text("tok-1"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->responseCode, 200);
    const std::string answer = xml::gunzip(reply->response, 1 << 20);
    // The match starts at the list's opening tag, so held.jpg must be the first entry of that list
    // and not merely appear somewhere in the answer.
    EXPECT_NE(answer.find("<files-not-to-add-list><media-files><media-file><file-name>held.jpg</file-name>"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("new.jpg"), std::string::npos) << answer;
}

// Media takes the public address unless it is the current one, then the local; sync prefers the
// local and falls back to the public. They also differ when an address is missing: without a
// public one media returns the local address even if it is already current, while sync returns
// none. Without a local one but with a port, media takes the public address and sync keeps the
// current "c".
TEST(MediaAddressRenewal, PublicFirstForMediaLocalFirstForSyncUploads) {
    struct Case {
        const char* what;
        Text local, publicAddress, httpPort, current;
        Text media, sync;
    } cases[] = {
        {"both differ from current", "10.0.0.1", "203.0.113.1", "80", "198.51.100.7", "203.0.113.1", "10.0.0.1"},
        {"current is the public one", "10.0.0.1", "203.0.113.1", "80", "203.0.113.1", "10.0.0.1", "10.0.0.1"},
        {"current is the local one", "10.0.0.1", "203.0.113.1", "80", "10.0.0.1", "203.0.113.1", "203.0.113.1"},
        {"no public address", "10.0.0.1", std::nullopt, "80", "10.0.0.1", "10.0.0.1", std::nullopt},
        {"no local address, a port", std::nullopt, "203.0.113.1", "80", "c", "203.0.113.1", "c"},
        {"neither local address nor port", std::nullopt, "203.0.113.1", std::nullopt, "c", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        AddressLookupServices s;
        s.lookup = [&c](std::span<Text> a, std::span<Text> p) {
            // The slot order is part of the contract: local address first, public second, and the
            // HTTP port in the first port slot.
            a[0] = c.local;
            a[1] = c.publicAddress;
            p[0] = c.httpPort;
            return true;
        };
        EXPECT_EQ(renewMediaUploadAddress(0, 1, c.current, s), c.media) << c.what;
        EXPECT_EQ(renewSyncUploadAddress(0, 1, c.current, s), c.sync) << c.what;
    }
}

// When the lookup reports failure, a sync upload goes to the nearest vault and also saves it as
// the current cloud address, while a media upload gets no address. The last call differs just in
// mainVaultDomain, and the sync upload then keeps its current address.
TEST(MediaAddressRenewal, AFailedLookupFallsBackToTheNearestVaultForSyncUploadsOnly) {
    SettingHelper::restoreInitialValues();
    AddressLookupServices s;
    s.lookup = [](std::span<Text>, std::span<Text>) { return false; };
    s.nearestVault = [] { return Text("vault.example"); };
    s.mainVaultDomain = [] { return std::string("main.example"); };
    EXPECT_EQ(renewSyncUploadAddress(0, 1, "old", s), Text("vault.example"));
    EXPECT_EQ(SettingHelper::getCurrentCloudIpAddress(), Text("vault.example"));
    EXPECT_EQ(renewMediaUploadAddress(0, 1, "old", s), std::nullopt);
    s.mainVaultDomain = [] { return std::string(); };
    EXPECT_EQ(renewSyncUploadAddress(0, 1, "old", s), Text("old"));
    // The renewal wrote vault.example into process-wide settings; restoring them keeps it out of
    // later tests.
    SettingHelper::restoreInitialValues();
}

}  // namespace
}  // namespace quillon
