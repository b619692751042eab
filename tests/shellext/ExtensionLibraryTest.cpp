// The menu extension library loaded with dlopen, as the file manager's module
// loads it: a copy beside a stub command program, a real lock holder, the
// agent's marker files on disk.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "shellext/CorvanaExtApi.h"
#include "shellext/core/Menu.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon::shellext {
namespace {

namespace stdfs = std::filesystem;
using testing::readFile;
using testing::scaled;
using testing::TempDir;
using testing::writeFile;

// Copy of what one collect call receives, without its fourth argument. The parent flag marks the
// "Corvana" entry, which the tests expect last.
struct Item {
    std::uint32_t id;
    std::string text;
    bool parent;
};

// Has a plain C signature, so the target vector travels through the context pointer. The cast is
// unchecked: callers must pass a std::vector<Item>*.
void collect(void* context, uint32_t id, const char* text, const char*, int isParent) {
    static_cast<std::vector<Item>*>(context)->push_back({id, text, isParent != 0});
}

// One copy of the library with a stub "corvana-shell-command" beside it
// that appends its arguments, one line each, to args.log in its folder.
class Library {
  public:
    // Each test copies the library into its own folder. To the loader that is a different file, so
    // dlopen loads a new instance instead of handing back the one an earlier test left loaded.
    explicit Library(const stdfs::path& folder) : folder_(folder) {
        stdfs::copy_file(stdfs::path(QN_SHELL_DIR) / "libCorvanaExt64.so", folder / "libCorvanaExt64.so");
        // The stub writes to args.tmp and then renames it, so args.log appears only when complete;
        // waitForArgs relies on this because it polls for existence alone. A "--" line closes each
        // run, so a start without arguments still leaves output. The pause for show_website gives
        // a caller that fails to wait time to be caught.
        writeFile(folder / "corvana-shell-command",
                  "#!/bin/sh\n"
                  "dir=$(dirname \"$0\")\n"
                  "if [ \"$1\" = show_website ]; then sleep 0.3; fi\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$dir/args.tmp\"\n"
                  "printf -- '--\\n' >> \"$dir/args.tmp\"\n"
                  "mv \"$dir/args.tmp\" \"$dir/args.log\"\n");
        stdfs::permissions(folder / "corvana-shell-command", stdfs::perms::owner_all);
        // RTLD_NOW resolves the library's functions at load, so a missing one fails here and not
        // in the middle of a test. RTLD_LOCAL keeps its symbols from serving libraries loaded
        // later.
        handle_ = ::dlopen((folder / "libCorvanaExt64.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_NE(handle_, nullptr) << ::dlerror();
        create = sym<CorvanaExtCreateFn>(CORVANA_EXT_CREATE);
        initialize = sym<CorvanaExtInitializeFn>(CORVANA_EXT_INITIALIZE);
        query = sym<CorvanaExtQueryContextMenuFn>(CORVANA_EXT_QUERY_CONTEXT_MENU);
        invoke = sym<CorvanaExtInvokeCommandFn>(CORVANA_EXT_INVOKE_COMMAND);
        commandString = sym<CorvanaExtGetCommandStringFn>(CORVANA_EXT_GET_COMMAND_STRING);
        release = sym<CorvanaExtReleaseFn>(CORVANA_EXT_RELEASE);
        canUnload = sym<CorvanaExtServerFn>("DllCanUnloadNow");
    }
    // Never unloaded: a reaping thread may still run in it.

    template <class F>
    F sym(const char* name) {
        return reinterpret_cast<F>(::dlsym(handle_, name));
    }

    // Waits until the stub has run (args.log appears) and returns its lines.
    std::string waitForArgs() {
        // A steady clock keeps the deadline independent of changes to the system time.
        const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        while (!stdfs::exists(folder_ / "args.log") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!stdfs::exists(folder_ / "args.log")) return "<not started>";
        std::string args = readFile(folder_ / "args.log");
        // Removing the file readies the next wait; otherwise it would return at once with the
        // lines of the previous command.
        stdfs::remove(folder_ / "args.log");
        return args;
    }
    // Looks once without waiting and leaves the file in place, so waitForArgs can still read it
    // afterwards.
    bool started() const { return stdfs::exists(folder_ / "args.log"); }

    // Entry points looked up by the constructor. They stay valid after the Library object is gone
    // because the handle is never closed.
    CorvanaExtCreateFn create;
    CorvanaExtInitializeFn initialize;
    CorvanaExtQueryContextMenuFn query;
    CorvanaExtInvokeCommandFn invoke;
    CorvanaExtGetCommandStringFn commandString;
    CorvanaExtReleaseFn release;
    CorvanaExtServerFn canUnload;

  private:
    stdfs::path folder_;
    void* handle_ = nullptr;
};

class ExtensionLibrary : public ::testing::Test {
  protected:
    // The folders must exist before Library copies its files into one of them. XDG_DATA_HOME is
    // set before any object is created, since the data folder is settled at creation, as
    // NoDataFolderNothingAddedOrStarted shows.
    void SetUp() override {
        stdfs::create_directories(libFolder());
        stdfs::create_directories(settings());
        stdfs::create_directories(home() / "Corvana");
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        lib = std::make_unique<Library>(libFolder());
    }
    void TearDown() override {
        // Closing the descriptor also gives up the lock. It is -1 where the agent never ran or a
        // test has closed it already.
        if (lockFd_ >= 0) ::close(lockFd_);
        ::unsetenv("XDG_DATA_HOME");
    }

    stdfs::path libFolder() const { return dir / "lib"; }
    stdfs::path data() const { return dir / "data"; }
    stdfs::path home() const { return dir / "home"; }
    stdfs::path syncFolder() const { return home() / "Corvana"; }
    stdfs::path settings() const { return data() / "Corvana" / "Quillon" / "settings"; }

    // The agent: holds the lock, and the validity and folder files.
    void agentRuns(bool validUser = true) {
        const stdfs::path lock = data() / "Corvana" / "Quillon" / "CorvanaMain.lock";
        // An flock lock belongs to the open file, and a child that inherited the descriptor would
        // keep it held after the test closes its own. O_CLOEXEC prevents that for the programs
        // started here.
        lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lockFd_, 0);
        // LOCK_NB makes a lock that is already held fail the test instead of hanging it.
        ASSERT_EQ(::flock(lockFd_, LOCK_EX | LOCK_NB), 0);
        if (validUser) writeFile(settings() / "UserValidityFile.txt", "");
        // The file names the parent of the sync folder: for home "/t/home" the synchronised tree
        // is "/t/home/Corvana".
        writeFile(settings() / "CorvanaFolderPath.txt", home().string());
    }

    // Initialise (a selection or a folder), build the menu; the items.
    std::vector<Item> menu(CorvanaExtObject* object, std::vector<std::string> paths, const char* folder = nullptr,
                           int32_t* result = nullptr) {
        // These pointers borrow from paths, which is held by value and so outlives the initialize
        // call. An empty selection is passed as null with count 0, the form of a background click.
        std::vector<const char*> raw;
        for (const auto& p : paths) raw.push_back(p.c_str());
        EXPECT_EQ(lib->initialize(object, folder, raw.empty() ? nullptr : raw.data(), raw.size()), S_OK_CODE);
        std::vector<Item> items;
        // Gives the number of entries added, the parent included, or an error code. Ids start at
        // 100.
        const int32_t r = lib->query(object, 100, 200, 0, collect, &items);
        if (result) *result = r;
        return items;
    }

    static std::vector<std::string> texts(const std::vector<Item>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.text);
        return out;
    }

    TempDir dir;
    std::unique_ptr<Library> lib;
    int lockFd_ = -1;
};

TEST_F(ExtensionLibrary, NoAgentNoMenu) {
    CorvanaExtObject* object = lib->create();
    int32_t result = 0;
    EXPECT_TRUE(menu(object, {(syncFolder() / "a.txt").string()}, nullptr, &result).empty());
    // Nobody holds the lock here, so query reports an error. Compare the 0 it gives when the
    // object has no data folder.
    EXPECT_EQ(result, E_INVALIDARG_CODE);
    lib->release(object);
}

TEST_F(ExtensionLibrary, MenusFollowTheAgentsFiles) {
    agentRuns();
    const stdfs::path plain = syncFolder() / "plain";
    const stdfs::path readOnly = syncFolder() / "read only";
    const stdfs::path hidden = syncFolder() / ".hidden";
    for (const auto& d : {plain, readOnly, hidden}) stdfs::create_directories(d);
    // Without the write bit the folder counts as read-only and gets the same entries as a file.
    stdfs::permissions(readOnly, stdfs::perms::owner_read | stdfs::perms::owner_exec);
    writeFile(syncFolder() / "a.txt", "x");
    // Five commands plus the parent entry, so query returns 6 for this list and the ids run from
    // 100 to 105.
    const std::vector<std::string> five = {"Launch Portal Now", "Search In Folder", "Show In Website",
                                           "Share Link",        "Show Versions",    "Corvana"};
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        const char* folder;
        std::vector<std::string> texts;
    };
    const std::string inside = syncFolder().string();
    // The expected lists pin down the rules for inside and outside. "CorvanaX" shares the sync
    // folder's prefix but is outside, so the match must end at a separator; "corvana" is outside
    // because case counts. Two items get only the portal command even when both are inside, and
    // b.txt need not exist.
    const Case cases[] = {
        {"file", {inside + "/a.txt"}, nullptr, five},
        {"plain folder",
         {plain.string()},
         nullptr,
         {"Launch Portal Now", "Search In Folder", "Show In Website", "Corvana"}},
        {"read-only folder", {readOnly.string()}, nullptr, five},
        {"hidden folder", {hidden.string()}, nullptr, five},
        {"the sync folder itself",
         {inside},
         nullptr,
         {"Launch Portal Now", "Search In Folder", "Show In Website", "Corvana"}},
        {"two files", {inside + "/a.txt", inside + "/b.txt"}, nullptr, {"Launch Portal Now", "Corvana"}},
        {"background", {}, inside.c_str(), {"Launch Portal Now", "Search In Folder", "Corvana"}},
        {"outside", {(home() / "CorvanaX").string()}, nullptr, {"Launch Portal Now", "Corvana"}},
        {"other case", {(home() / "corvana" / "a.txt").string()}, nullptr, {"Launch Portal Now", "Corvana"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CorvanaExtObject* object = lib->create();
        int32_t result = 0;
        const auto items = menu(object, c.paths, c.folder, &result);
        EXPECT_EQ(texts(items), c.texts);
        EXPECT_EQ(result, static_cast<int32_t>(c.texts.size()));
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].id, 100 + i);
        EXPECT_TRUE(items.back().parent);
        lib->release(object);
    }
    // A folder file ending in a line break: nothing is inside.
    writeFile(settings() / "CorvanaFolderPath.txt", home().string() + "\n");
    // The content is used as it stands, so the line break becomes part of the folder name and
    // a.txt gets the menu of an item outside.
    CorvanaExtObject* object = lib->create();
    EXPECT_EQ(texts(menu(object, {inside + "/a.txt"})), (std::vector<std::string>{"Launch Portal Now", "Corvana"}));
    lib->release(object);
}

TEST_F(ExtensionLibrary, CommandsWriteTheMarkerAndStartTheProgram) {
    agentRuns();
    // A long path with blanks and bytes that are not UTF-8, passed whole.
    std::string file = syncFolder().string();
    // Each round adds 123 bytes: a slash, 120 letters, a blank and the byte 0xff. Forty rounds add
    // 4920, more than Linux's PATH_MAX of 4096, so a fixed buffer of that size would cut the path.
    for (int i = 0; i < 40; ++i) file += "/" + std::string(120, 'd') + " \xff";
    CorvanaExtObject* object = lib->create();
    ASSERT_EQ(texts(menu(object, {file})).size(), 6u);
    // Commands are chosen by offset from the first id, not by id: entry 103, "Share Link", is
    // offset 3.
    EXPECT_EQ(lib->invoke(object, nullptr, 3), S_OK_CODE);
    // Only the command name is passed as an argument; the selected path travels in the marker
    // file.
    EXPECT_EQ(lib->waitForArgs(), "share_link\n--\n");
    const stdfs::path marker = settings() / "fileClickedIn.txt";
    EXPECT_EQ(readFile(marker), file);
    struct stat st {};
    // lstat does not follow links, so the mode checked is that of the marker itself.
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // "Show In Website" returns only once the program has ended.
    EXPECT_EQ(lib->invoke(object, nullptr, 2), S_OK_CODE);
    // The stub sleeps 0.3 seconds for this command, so the file can be here already only if invoke
    // waited.
    EXPECT_TRUE(lib->started());
    EXPECT_EQ(lib->waitForArgs(), "show_website\n--\n");

    // Commands given by name are refused. Offset 5 is refused too: it belongs to the parent entry,
    // and the commands end at 4.
    EXPECT_EQ(lib->invoke(object, "share", 0), E_INVALIDARG_CODE);
    EXPECT_EQ(lib->invoke(object, nullptr, 5), E_INVALIDARG_CODE);
    // Nine letters and a terminator fill the buffer, so leftovers show if the call writes too
    // little or omits its own terminator.
    char help[10] = "xxxxxxxxx";
    EXPECT_EQ(lib->commandString(object, 0, GCS_HELPTEXT_FLAG, help, sizeof help), S_OK_CODE);
    EXPECT_STREQ(help, "   ");
    EXPECT_EQ(lib->commandString(object, 0, 0, help, sizeof help), E_INVALIDARG_CODE);

    // A background: the folder goes to its own marker, which is a link to
    // another file here: the link is replaced, its target left alone.
    const stdfs::path elsewhere = dir / "elsewhere.txt";
    writeFile(elsewhere, "keep");
    stdfs::create_symlink(elsewhere, settings() / "backGrndClickedIn.txt");
    // Initialising the same object again replaces its selection, so the file chosen earlier must
    // no longer count.
    ASSERT_EQ(lib->initialize(object, syncFolder().c_str(), nullptr, 0), S_OK_CODE);
    std::vector<Item> items;
    ASSERT_EQ(lib->query(object, 1, 50, 0, collect, &items), 3);
    EXPECT_EQ(lib->invoke(object, nullptr, 1), S_OK_CODE);
    // For a background the search command gets a second argument, 2.
    EXPECT_EQ(lib->waitForArgs(), "search_folder\n2\n--\n");
    EXPECT_EQ(readFile(settings() / "backGrndClickedIn.txt"), syncFolder().string());
    EXPECT_FALSE(stdfs::is_symlink(settings() / "backGrndClickedIn.txt"));
    EXPECT_EQ(readFile(elsewhere), "keep");
    // After a background, the file commands have no item to act on.
    EXPECT_EQ(lib->invoke(object, nullptr, 4), E_INVALIDARG_CODE);

    lib->release(object);
    // Unloadable once no object lives and every program has ended.
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (lib->canUnload() != S_OK_CODE && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asks again after the loop, so running into the deadline fails the test.
    EXPECT_EQ(lib->canUnload(), S_OK_CODE);
}

TEST_F(ExtensionLibrary, WithoutTheValidityFileOnlyTheWebsite) {
    agentRuns(false);
    CorvanaExtObject* object = lib->create();
    // One living object is enough to keep the library loaded.
    EXPECT_EQ(lib->canUnload(), S_FALSE_CODE);
    EXPECT_EQ(texts(menu(object, {(syncFolder() / "a.txt").string()})),
              (std::vector<std::string>{"Open Website", "Corvana"}));
    EXPECT_EQ(lib->invoke(object, nullptr, 0), S_OK_CODE);
    EXPECT_EQ(lib->waitForArgs(), "goto_corvanasys\n--\n");
    lib->release(object);
}

TEST_F(ExtensionLibrary, NoDataFolderNothingAddedOrStarted) {
    agentRuns();
    for (const char* home : {"", "relative/home"}) {
        SCOPED_TRACE(home);
        ::unsetenv("XDG_DATA_HOME");
        // Copied into a string, because setenv may invalidate the pointer getenv returned.
        const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home, 1);
        // Only create sees the unusable HOME. The good environment is back before menu runs, so an
        // empty menu proves that the object keeps the data folder it found at creation.
        CorvanaExtObject* object = lib->create();
        ::setenv("HOME", oldHome.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        // Starts at a value other than the expected 0, so the 0 has to come from query.
        int32_t result = -1;
        EXPECT_TRUE(menu(object, {(syncFolder() / "a.txt").string()}, nullptr, &result).empty());
        EXPECT_EQ(result, 0);
        // The click reports success although it starts nothing and writes no marker.
        EXPECT_EQ(lib->invoke(object, nullptr, 0), S_OK_CODE);
        lib->release(object);
    }
    EXPECT_FALSE(stdfs::exists(settings() / "fileClickedIn.txt"));
    // The first program this test starts is the one below.
    CorvanaExtObject* object = lib->create();
    ASSERT_EQ(menu(object, {(syncFolder() / "a.txt").string()}).size(), 6u);
    EXPECT_EQ(lib->invoke(object, nullptr, 0), S_OK_CODE);
    EXPECT_EQ(lib->waitForArgs(), "launch_portal\n--\n");
    lib->release(object);
}

// A menu left open while the agent ends: its items open nothing and leave
// no marker behind.
TEST_F(ExtensionLibrary, AClickAfterTheAgentEndedStartsNothing) {
    agentRuns();
    CorvanaExtObject* object = lib->create();
    ASSERT_EQ(menu(object, {(syncFolder() / "a.txt").string()}).size(), 6u);
    ::close(lockFd_);
    // Stops TearDown from closing a number that may by then belong to another file. The marker
    // files stay on disk, so the released lock alone tells the library that the agent has ended.
    lockFd_ = -1;
    // Offsets 0 to 4 cover the five commands of a single file's menu.
    for (std::uint32_t offset = 0; offset <= 4; ++offset) EXPECT_EQ(lib->invoke(object, nullptr, offset), S_OK_CODE);
    // The one program started after them shows that none started before.
    agentRuns();
    EXPECT_EQ(lib->invoke(object, nullptr, 0), S_OK_CODE);
    EXPECT_EQ(lib->waitForArgs(), "launch_portal\n--\n");
    EXPECT_FALSE(stdfs::exists(settings() / "fileClickedIn.txt"));
    lib->release(object);
}

TEST_F(ExtensionLibrary, TheProgramGetsNoneOfTheFileManagersOpenFiles) {
    agentRuns();
    // The stand-in lists what its descriptors name.
    writeFile(libFolder() / "corvana-shell-command",
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$dir/args.tmp\"\n"
              "mv \"$dir/args.tmp\" \"$dir/args.log\"\n");
    stdfs::permissions(libFolder() / "corvana-shell-command", stdfs::perms::owner_all);
    const stdfs::path held = dir / "held by the file manager";
    writeFile(held, "x");
    // Opened without O_CLOEXEC, the descriptor would pass through fork and exec unless the library
    // keeps it from the program.
    const int fd = ::open(held.c_str(), O_RDONLY);  // inheritable, as many a file manager's are
    ASSERT_GE(fd, 0);
    CorvanaExtObject* object = lib->create();
    ASSERT_EQ(menu(object, {(syncFolder() / "a.txt").string()}).size(), 6u);
    EXPECT_EQ(lib->invoke(object, nullptr, 0), S_OK_CODE);
    const std::string names = lib->waitForArgs();
    ::close(fd);
    // Without this check the next one would pass even if no program ran, since "<not started>"
    // does not contain the name either.
    EXPECT_NE(names, "<not started>");
    EXPECT_EQ(names.find(held.string()), std::string::npos) << names;
    lib->release(object);
}

// Two objects on two threads at once (the thread sanitizer pass runs this):
// each keeps its own selection, and every few rounds each starts the command
// program, one waiting for its end ("Show In Website"), the other not, so
// that the reaping threads run beside both.
TEST_F(ExtensionLibrary, ObjectsOnTwoThreadsKeepTheirOwnSelection) {
    agentRuns();
    const std::string inside = (syncFolder() / "a.txt").string();
    // The body of both threads. Each counts mismatches in its own integer, read only after the
    // join, so the test adds no data race of its own to what the sanitizer sees.
    auto run = [&](std::vector<std::string> paths, int32_t expected, std::uint32_t command, int& wrong) {
        for (int i = 0; i < 200; ++i) {
            CorvanaExtObject* object = lib->create();
            std::vector<const char*> raw;
            for (const auto& p : paths) raw.push_back(p.c_str());
            lib->initialize(object, nullptr, raw.data(), raw.size());
            std::vector<Item> items;
            if (lib->query(object, 1, 100, 0, collect, &items) != expected) ++wrong;
            char help[10];
            if (lib->commandString(object, 0, GCS_HELPTEXT_FLAG, help, sizeof help) != S_OK_CODE) ++wrong;
            // True in rounds 0, 50, 100 and 150, so each thread starts the program four times.
            if (i % 50 == 0 && lib->invoke(object, nullptr, command) != S_OK_CODE) ++wrong;
            lib->release(object);
        }
    };
    int wrongOne = 0;
    int wrongTwo = 0;
    // std::thread copies its arguments, so the counter needs std::ref to reach the reference
    // parameter.
    std::thread one(run, std::vector<std::string>{inside}, 6, 2U, std::ref(wrongOne));
    // The same path twice still counts as two items, hence 2 entries against 6 in the other
    // thread. A selection leaking between the objects would change one of these counts.
    std::thread two(run, std::vector<std::string>{inside, inside}, 2, 3U, std::ref(wrongTwo));
    one.join();
    two.join();
    EXPECT_EQ(wrongOne, 0);
    EXPECT_EQ(wrongTwo, 0);
}

}  // namespace
}  // namespace quillon::shellext
