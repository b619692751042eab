// The agent and the file-manager menu meet only through the marker files: the
// agent's own start writes them, the menu library (loaded as the file manager
// loads it) reads them, and the command program the menu starts opens the
// page for the clicked file relative to the same sync folder.
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "LauncherFixture.h"
#include "support/ForwardedAddress.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using testing::scaled;
using testing::writeFile;

// The menu library's C interface, as a file manager's module calls it.
struct CorvanaExtObject;
using CreateFn = CorvanaExtObject* (*)();
using InitializeFn = int32_t (*)(CorvanaExtObject*, const char*, const char* const*, size_t);
using Sink = void (*)(void*, uint32_t, const char*, const char*, int);
using QueryFn = int32_t (*)(CorvanaExtObject*, uint32_t, uint32_t, uint32_t, Sink, void*);
using InvokeFn = int32_t (*)(CorvanaExtObject*, const char*, uint32_t);
using ReleaseFn = void (*)(CorvanaExtObject*);

void collect(void* context, uint32_t, const char* text, const char*, int isParent) {
    if (isParent == 0) static_cast<std::vector<std::string>*>(context)->push_back(text);
}

class ShellMenuJoin : public testing::LauncherFixture {
  protected:
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        LauncherFixture::TearDown();
    }
};

TEST_F(ShellMenuJoin, TheAgentsMarkerLetsTheMenuAndTheCommandProgramFindTheSyncFolder) {
    registeredProfile();
    const stdfs::path sync = stdfs::path(fake.home) / "Corvana";
    stdfs::create_directories(sync / "docs");
    writeFile(sync / "docs" / "report.txt", "x");
    startLauncher();
    ASSERT_TRUE(tray->awaitUp());

    // A copy of the menu library beside a command program that runs the
    // real one with a stand-in browser opener first in PATH.
    const stdfs::path lib = dir / "lib";
    const stdfs::path bin = dir / "bin";
    stdfs::create_directories(lib);
    stdfs::create_directories(bin);
    stdfs::copy_file(stdfs::path(QN_SHELL_DIR) / "libCorvanaExt64.so", lib / "libCorvanaExt64.so");
    writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.args\"\n");
    writeFile(lib / "corvana-shell-command",
              "#!/bin/sh\nexec /usr/bin/env -i 'HOME=" + fake.home + "' 'XDG_DATA_HOME=" + fake.appData + "' '" +
                  PropertyHelperEnv + "=" + fake.env[PropertyHelperEnv] + "' 'PATH=" + bin.string() +
                  ":/usr/bin:/bin' '" + QN_SHELL_DIR + "/corvana-shell-command' \"$@\"\n");
    for (const stdfs::path& program : {bin / "xdg-open", lib / "corvana-shell-command"})
        stdfs::permissions(program, stdfs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", fake.appData.c_str(), 1);

    void* handle = ::dlopen((lib / "libCorvanaExt64.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();  // never unloaded: its reaping thread may run
    auto create = reinterpret_cast<CreateFn>(::dlsym(handle, "CorvanaExtCreate"));
    auto initialize = reinterpret_cast<InitializeFn>(::dlsym(handle, "CorvanaExtInitialize"));
    auto query = reinterpret_cast<QueryFn>(::dlsym(handle, "CorvanaExtQueryContextMenu"));
    auto invoke = reinterpret_cast<InvokeFn>(::dlsym(handle, "CorvanaExtInvokeCommand"));
    auto release = reinterpret_cast<ReleaseFn>(::dlsym(handle, "CorvanaExtRelease"));
    ASSERT_TRUE(create && initialize && query && invoke && release);

    CorvanaExtObject* object = create();
    const std::string file = (sync / "docs" / "report.txt").string();
    const char* paths[] = {file.c_str()};
    ASSERT_EQ(initialize(object, nullptr, paths, 1), 0);
    std::vector<std::string> items;
    query(object, 1, 100, 0, collect, &items);
    EXPECT_EQ(items, (std::vector<std::string>{"Launch Portal Now", "Search In Folder", "Show In Website", "Share Link",
                                               "Show Versions"}));

    // "Show Versions": the page of the file, relative to the sync folder.
    ASSERT_EQ(invoke(object, nullptr, 4), 0);
    const stdfs::path opened = bin / "xdg-open.args";
    ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(opened); }, std::chrono::seconds(20)));
    const std::string address = testing::forwardedAddress(testing::readFile(opened));
    EXPECT_NE(address.find("url=files&param=docs%2Freport.txt"), std::string::npos);
    release(object);

    EXPECT_EQ(closeTray(), 0);
}

}  // namespace
}  // namespace quillon
