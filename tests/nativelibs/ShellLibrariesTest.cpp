// The two shell libraries loaded with dlopen by their exported names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "nativelibs/DesktopLink.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace quillon::nativelibs {
namespace {

namespace stdfs = std::filesystem;
using testing::readFile;
using testing::TempDir;

using CreateShortcut = bool (*)(const char*, const char*, const char*, const char*);

// The path contains a slash, so dlopen opens exactly this file and does not search the library
// path. RTLD_NOW resolves every function at load, which makes a missing one fail here and not at
// its first call.
void* load(const char* file) {
    void* handle = ::dlopen((stdfs::path(QN_SHELL_DIR) / file).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << ::dlerror();
    return handle;
}

TEST(ShellLibraries, LinkForgeWritesADesktopLink) {
    // dlsym knows nothing of types: the cast must match the exported signature by hand, and the
    // compiler cannot notice a difference.
    auto create = reinterpret_cast<CreateShortcut>(::dlsym(load("liblinkforge.so"), "CreateShortcutForFolder"));
    ASSERT_NE(create, nullptr);
    TempDir dir;
    const stdfs::path link = dir / "My Corvana.desktop";
    // The line break in the comment must come out as a backslash and an n; written raw, "Exec=x"
    // would become a key of its own. The blank in the target becomes %20, and the name is the
    // link's file name without its extension.
    ASSERT_TRUE(create("/home/a b/Corvana", link.c_str(), "Shortcut to your\nExec=x", "/icons/c.png"));
    EXPECT_EQ(readFile(link),
              "[Desktop Entry]\nVersion=1.0\nType=Link\nName=My Corvana\nURL=file:///home/a%20b/Corvana\n"
              "Comment=Shortcut to your\\nExec=x\nIcon=/icons/c.png\n");
    struct stat st {};
    ASSERT_EQ(::stat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Replaced whole, with no temporary left behind.
    ASSERT_TRUE(create("/t", link.c_str(), "", ""));
    // An empty comment or icon drops its whole line.
    EXPECT_EQ(readFile(link), "[Desktop Entry]\nVersion=1.0\nType=Link\nName=My Corvana\nURL=file:///t\n");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);

    // Both paths must be absolute, the link's folder must already exist and the target may not be
    // null. Each refusal is a false return, not an exception.
    EXPECT_FALSE(create("relative/target", (dir / "r.desktop").c_str(), "", ""));
    EXPECT_FALSE(create("/t", (dir / "missing" / "x.desktop").c_str(), "", ""));
    EXPECT_FALSE(create("/t", "relative.desktop", "", ""));
    EXPECT_FALSE(create(nullptr, link.c_str(), "", ""));
    // A shortcut to nothing is refused, as in the Windows form.
    EXPECT_FALSE(create("", (dir / "empty.desktop").c_str(), "", ""));
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.desktop"));
    EXPECT_FALSE(stdfs::exists(dir / "r.desktop"));
}

TEST(ShellLibraries, DesktopValuesAreEscaped) {
    EXPECT_EQ(escapeDesktopValue("a\\b\tc\rd\ne"), "a\\\\b\\tc\\rd\\ne");
    // Only the leading blank is escaped; inner and trailing ones stay.
    EXPECT_EQ(escapeDesktopValue(" lead and inner "), "\\slead and inner ");
    // The URL is encoded byte by byte, so \xff, which is not valid UTF-8, still becomes %FF.
    // Slashes stay as separators.
    EXPECT_EQ(platform::fileUrlOf("/h/\xff\xc3\xa9%#?"), "file:///h/%FF%C3%A9%25%23%3F");
    // Longer than the usual Linux path limit of 4096 bytes, to show that the URL is not cut.
    const std::string longPath = "/" + std::string(5000, 'p');
    EXPECT_EQ(platform::fileUrlOf(longPath), "file://" + longPath);
}

TEST(ShellLibraries, DirNudgeRuns) {
    auto refresh = reinterpret_cast<void (*)()>(::dlsym(load("libdirnudge.so"), "RefreshExplorerViews"));
    ASSERT_NE(refresh, nullptr);
    // There is no result to compare; the call only has to return.
    refresh();
    // Nothing else is exported.
    EXPECT_EQ(::dlsym(load("libdirnudge.so"),
                      "_ZN7quillon10nativelibs18escapeDesktopValueESt17basic_string_viewIcSt11char_traitsIcEE"),
              nullptr);
    EXPECT_EQ(::dlsym(load("liblinkforge.so"),
                      "_ZN7quillon10nativelibs18escapeDesktopValueESt17basic_string_viewIcSt11char_traitsIcEE"),
              nullptr);
}

}  // namespace
}  // namespace quillon::nativelibs
