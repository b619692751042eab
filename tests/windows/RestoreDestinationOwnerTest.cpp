// The restore window and the command listener's restore side by side, into
// destinations that are not the restoring user's own: a shared folder of
// root's with the sticky bit (as /tmp), another user's 0777 folder, and
// another user's link to that folder. Both take the destination as it was
// picked and write through the same checked writer: what they make in the
// shared folder is private, the other two are refused and stay untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <zmq.hpp>

#include "RestoreFixture.h"
#include "agent/CommandListenerService.h"
#include "agent/CommandRestoreEnd.h"
#include "model/Base64.h"
#include "model/fs/RestoreTree.h"
#include "support/OtherUser.h"

namespace quillon {
namespace {

using testing::FakeCloud;
using testing::OtherUserClient;
using testing::scaled;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// Runs the same restores through the window's model and through the command listener and holds
// both to the same outcome. A RestoreKind selects what is restored; windowRestore() clicks its way
// to it, while commandRestore() sends a JSON request over ZeroMQ, and both wait for a started run
// to end. SetUp() fills the shared test cloud, overrides the restoring user and starts the
// listener; TearDown() undoes this in reverse. The single test crosses kinds, destinations and
// sides, then checks modes, contents, messages and download counts.
enum class RestoreKind { Folder, File, Device };

// Puts the old mask back in the destructor, so a failed assertion that leaves the test early does
// not change later tests. The umask belongs to the whole process and so covers the listener's and
// model's threads too.
struct UmaskOf {
    explicit UmaskOf(mode_t mask) : old(::umask(mask)) {}
    ~UmaskOf() { ::umask(old); }
    mode_t old;
};

class RestoreDestinationOwnerTest : public testing::RestoreFixture {
  protected:
    // The restoring user is not root (as on a desktop): root's folders are
    // shared ones to it. The process stays root to make the other user's
    // folders.
    static constexpr uid_t RESTORING_USER = 4242;

    void SetUp() override {
        RestoreFixture::SetUp();
        // The skip returns from SetUp() with listener still null, and TearDown() runs all the
        // same.
        if (!OtherUserClient::possible()) GTEST_SKIP() << "another user's folders need root";
        cloud().reset();
        const auto keystore =
            testing::writeFile(dir.path() / "resource" / "keystore.pem", testing::readFile(cloud().caFile()));
        SettingHelper::setKeystorePath(keystore.string());
        SettingHelper::setCurrentCloudIpAddress(cloud().host());
        SettingHelper::setHttpsPort(std::to_string(cloud().port()));
        const auto file = [](const char* folder, const char* name, const char* content) {
            return std::string(R"({"path":")") + folder + R"(","name":")" + name + R"(","content_b64":")" +
                   base64Encode(content) + R"(","mtime":1700000000000})";
        };
        // One file sits in Docs and one in Docs/sub, so a folder restore has to make nested
        // folders. The stored folders carry the ROOT mark.
        cloud().setState(R"({"devices":["laptop"],"restore_browse":{},"files":[)" +
                         file("ROOT/home/alice/Docs", "a.txt", "alpha") + "," +
                         file("ROOT/home/alice/Docs/sub", "b.txt", "beta") + "]}");
        // Set before either side runs, since the override is static and both write through the
        // same tree code.
        fs::RestoreTree::setUserForTesting(RESTORING_USER);

        CommandListenerService::Neighbours n;
        n.restore.gateway = [] { return std::string("localhost"); };
        // Reports success without running a script.
        n.restore.runScript = [](const std::string&, const std::map<std::string, std::string>&) { return true; };
        listener = std::make_unique<CommandListenerService>(n);
        // Port 0 lets the system choose a free port, which is why clients ask endpoint() for the
        // address.
        listener->start("0");
        // rfind with position 0 tests only the beginning: the listener must be bound to the
        // loopback address, whatever the port.
        ASSERT_EQ(listener->endpoint().rfind("tcp://127.0.0.1:", 0), 0u) << listener->endpoint();
    }

    void TearDown() override {
        // The listener stops before the user override is lifted, so its restore code does not see
        // the user change midway. It is null when SetUp() skipped.
        if (listener) listener->stop();
        listener.reset();
        fs::RestoreTree::setUserForTesting(std::nullopt);
        RestoreFixture::TearDown();
    }

    static FakeCloud& cloud() { return FakeCloud::instance(); }

    // The three destinations of one case, made afresh below `base`.
    struct Places {
        fsys::path shared, theirs, theirLink;
    };
    // Needs root for the changes of owner. The link lies inside the shared folder, so a listing of
    // that folder shows it too.
    Places makePlaces(const fsys::path& base) {
        Places p{base / "shared", base / "theirs", base / "shared" / "theirs-link"};
        fsys::create_directories(p.shared);
        fsys::create_directories(p.theirs);
        // Set explicitly because create_directories applies the umask and would not give the
        // sticky bit.
        EXPECT_EQ(::chmod(p.shared.c_str(), 01777), 0);
        EXPECT_EQ(::chown(p.theirs.c_str(), OtherUserClient::UID, OtherUserClient::UID), 0);
        // Anyone may write here, so a refusal has to come from the check of the owner and not from
        // a failed write.
        EXPECT_EQ(::chmod(p.theirs.c_str(), 0777), 0);
        fsys::create_symlink(p.theirs, p.theirLink);
        // lchown changes the link itself; chown would follow it and leave the link with root.
        EXPECT_EQ(::lchown(p.theirLink.c_str(), OtherUserClient::UID, OtherUserClient::UID), 0);
        return p;
    }

    // Everything below a folder: relative path -> permission bits, with a
    // "/" after a folder's name.
    static std::map<std::string, unsigned> madeBelow(const fsys::path& folder) {
        std::map<std::string, unsigned> made;
        for (const auto& e : fsys::recursive_directory_iterator(folder)) {
            // lstat describes a link and not its target. The iterator does not enter linked
            // folders either, so another user's folder is not listed through the link.
            struct stat st {};
            EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
            std::string name = e.path().lexically_relative(folder).string();
            if (S_ISDIR(st.st_mode)) name += "/";
            // The mask keeps the setuid, setgid and sticky bits, so a stray one of these also
            // fails a comparison with 0700 or 0600.
            made[name] = st.st_mode & 07777;
        }
        return made;
    }

    // Each match adds 1. The count runs on from SetUp(), so callers compare it before and after a
    // restore.
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& r : cloud().requests()) n += r.path == "/ZantrexBuilder/download/files/";
        return n;
    }

    // --- the window

    std::optional<std::size_t> rowOf(const std::string& name) const {
        const auto& rows = model->entries();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (orEmpty(rows[i].filePath) == name) return i;
        return std::nullopt;
    }
    // A missing name ends only this helper. The caller goes on, and its own row check then reports
    // the failure.
    void drillInto(const std::string& name) {
        const auto row = rowOf(name);
        ASSERT_TRUE(row) << name;
        onUi([&] { model->doubleClickEntry(*row); });
        settle();
    }
    // Picks the kind's entry the way the user does and clicks Restore: true
    // when a run started (it has ended on return).
    bool windowRestore(RestoreKind kind, const fsys::path& destination) {
        // The model of an earlier window case must be closed and idle before it is destroyed and a
        // new one made.
        if (model) {
            onUi([&] { model->close(); });
            EXPECT_TRUE(model->waitIdle(scaled(10000ms)));
            model.reset();
        }
        RestoreServices services;
        const std::string gateway = cloud().host();
        services.gateway = [gateway] { return Text(gateway); };
        make(std::move(services));
        onUi([&] { model->open(); });
        settle();
        EXPECT_EQ(model->devices().size(), 1u);
        // A device is restored from the device list itself; the other kinds first have to open its
        // listing.
        if (kind == RestoreKind::Device) {
            onUi([&] { model->clickDevice(0); });
        } else {
            onUi([&] {
                model->clickDevice(0);
                model->doubleClickDevice(0);
            });
            settle();
            for (const char* name : {"ROOT", "home", "alice"}) drillInto(name);
            // A file lies one level deeper: Docs is opened and a.txt picked, while for a folder
            // Docs itself is picked in alice.
            if (kind == RestoreKind::File) drillInto("Docs");
            const auto row = rowOf(kind == RestoreKind::File ? "a.txt" : "Docs");
            EXPECT_TRUE(row);
            // ASSERT cannot be used in a function that returns a value, so the missing row is
            // reported above and the null dereference avoided here.
            if (!row) return false;
            onUi([&] { model->clickEntry(*row); });
        }
        bool started = false;
        onUi([&] { started = model->restoreClicked(destination.string()); });
        settle();
        return started;
    }

    // --- the command listener

    std::optional<std::string> ask(const std::string& text) {
        // Declared before the socket and so destroyed after it, as a context waits for its sockets
        // to close.
        zmq::context_t context(1);
        zmq::socket_t socket(context, zmq::socket_type::req);
        // With no linger an unsent request is dropped on close, so a dead listener cannot hang the
        // test. The receive timeout turns silence into nullopt.
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(scaled(10000ms).count()));
        socket.connect(listener->endpoint());
        socket.send(zmq::buffer(text), zmq::send_flags::none);
        zmq::message_t answer;
        if (!socket.recv(answer, zmq::recv_flags::none)) return std::nullopt;
        return answer.to_string();
    }
    // The listener's answer; a restore it started has ended on return.
    std::optional<std::string> commandRestore(RestoreKind kind, const fsys::path& destination) {
        // The paths in the request lack the ROOT mark of the stored folders, yet must find the
        // same files. The destination goes in unescaped, so it must not hold quotes or
        // backslashes.
        std::string request = R"({"action": "RESTORE", "containerName": "Daily", "deviceUUID": "uuid-laptop",
            "destinationPath": ")" +
                              destination.string() + "\", ";
        if (kind == RestoreKind::Device) {
            request += R"("isDeviceLevel": "true"})";
        } else {
            request += R"("paths": [{"isFolder": ")" + std::string(kind == RestoreKind::Folder ? "true" : "false") +
                       R"(", "path": ")" +
                       (kind == RestoreKind::Folder ? "/home/alice/Docs" : "/home/alice/Docs/a.txt") +
                       R"(", "userName": "alice"}]})";
        }
        // Cleared before sending: doing it afterwards could wipe out the mark of a run that had
        // already ended.
        NotificationHelper::restoreFinished = false;
        auto answer = ask(request);
        // Comparing optionals makes a timeout simply unequal, with no dereference. Any other
        // answer started no run, so there is no end to wait for.
        if (answer == std::optional<std::string>("200")) {
            EXPECT_TRUE(testing::awaitCommandRestoreEnd(*listener));
        }
        return answer;
    }

    std::unique_ptr<CommandListenerService> listener;
};

TEST_F(RestoreDestinationOwnerTest, TheWindowAndTheCommandKeepTheRestorePrivateOrRefuseTheDestinationAlike) {
    // Folders made by a plain create would show the umask's 0755.
    const UmaskOf mask(022);
    struct KindCase {
        RestoreKind kind;
        const char* name;
        // The restored files below the destination, by each side.
        std::map<std::string, std::string> window, command;
    };
    // Only the folder kind differs between the sides: the command puts Docs below the container
    // name, Daily. A single file lands directly in the destination on both sides.
    const std::vector<KindCase> kinds = {
        {RestoreKind::Folder,
         "folder",
         {{"Docs/a.txt", "alpha"}, {"Docs/sub/b.txt", "beta"}},
         {{"Daily/Docs/a.txt", "alpha"}, {"Daily/Docs/sub/b.txt", "beta"}}},
        {RestoreKind::File, "file", {{"a.txt", "alpha"}}, {{"a.txt", "alpha"}}},
        {RestoreKind::Device,
         "device",
         {{"ROOT/home/alice/Docs/a.txt", "alpha"}, {"ROOT/home/alice/Docs/sub/b.txt", "beta"}},
         {{"ROOT/home/alice/Docs/a.txt", "alpha"}, {"ROOT/home/alice/Docs/sub/b.txt", "beta"}}},
    };
    enum class Where { Shared, Theirs, TheirLink };
    struct WhereCase {
        Where where;
        const char* name;
        const char* refusal;  // empty: the restore goes on
    };
    // A refusal is a fragment looked for in the message box, so the text around it may vary. For
    // the command it only decides between 400 and 200.
    const std::vector<WhereCase> wheres = {
        {Where::Shared, "root's shared folder", ""},
        {Where::Theirs, "another user's folder", "in another user's folder"},
        {Where::TheirLink, "another user's link", "A link of another user is on the way"},
    };
    int n = 0;
    for (const KindCase& k : kinds) {
        for (const WhereCase& w : wheres) {
            // Three kinds, three destinations and two sides make 18 runs: 6 go on and 12 are
            // refused.
            for (const bool fromWindow : {true, false}) {
                SCOPED_TRACE(std::string(k.name) + " restore into " + w.name + (fromWindow ? ", window" : ", command"));
                // Each run gets its own folders, case1 to case18, so files left by one cannot pass
                // as the result of another.
                const Places places = makePlaces(dir.path() / ("case" + std::to_string(++n)));
                const fsys::path destination = w.where == Where::Shared   ? places.shared
                                               : w.where == Where::Theirs ? places.theirs
                                                                          : places.theirLink;
                // Neither the cloud nor the recorded boxes are reset between runs, so both are
                // compared with their counts from before.
                const std::size_t downloadsBefore = downloads();
                const std::size_t boxesBefore = boxes.boxes().size();
                bool started = false;
                if (fromWindow) {
                    started = windowRestore(k.kind, destination);
                } else {
                    const auto answer = commandRestore(k.kind, destination);
                    ASSERT_TRUE(answer);
                    // The first character of refusal is the terminator when the string is empty,
                    // so an empty refusal expects "200".
                    EXPECT_EQ(*answer, std::string(*w.refusal ? "400" : "200"));
                    started = answer == std::optional<std::string>("200");
                }
                // Checked for the link as well: a write that followed it would show up in this
                // folder.
                EXPECT_EQ(madeBelow(places.theirs), (std::map<std::string, unsigned>{}));
                if (*w.refusal) {
                    EXPECT_FALSE(started);
                    // The refusal has to come before the download is requested, not after data has
                    // arrived.
                    EXPECT_EQ(downloads(), downloadsBefore);
                    if (fromWindow) {
                        // Proves that this run raised a box; otherwise back() could return an
                        // older one or read an empty list.
                        ASSERT_GT(boxes.boxes().size(), boxesBefore);
                        EXPECT_EQ(boxes.boxes().back().title, "Error");
                        EXPECT_NE(boxes.boxes().back().message.find(RestoreModel::REFUSED_DESTINATION_MESSAGE),
                                  std::string::npos)
                            << boxes.boxes().back().message;
                        EXPECT_NE(boxes.boxes().back().message.find(w.refusal), std::string::npos)
                            << boxes.boxes().back().message;
                    }
                    continue;
                }
                EXPECT_TRUE(started);
                // One download serves the whole run, even where two files are restored.
                EXPECT_EQ(downloads(), downloadsBefore + 1);
                const auto& wanted = fromWindow ? k.window : k.command;
                std::map<std::string, unsigned> modes;
                for (const auto& [name, mode] : madeBelow(places.shared)) {
                    if (name == "theirs-link") continue;  // the test's own
                    modes[name] = mode;
                    // The slash that madeBelow() adds tells folders from files. With the mask of
                    // 022 default creation would give 0755 and 0644, so these modes must be set on
                    // purpose, on folders in between such as Daily too.
                    EXPECT_EQ(mode, name.ends_with("/") ? 0700u : 0600u) << name;
                }
                for (const auto& [file, content] : wanted) {
                    // Folders are keyed with a trailing slash, so a folder standing in a file's
                    // place would not be found.
                    EXPECT_TRUE(modes.contains(file)) << file;
                    EXPECT_EQ(testing::readFile(places.shared / file), content) << file;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quillon
