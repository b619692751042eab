// The file manager's module, loaded as the file manager loads it: through a
// link in an extension folder, from which it finds the menu library in its
// real folder. A stub command program beside them records what it is given.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nautilus-extension.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "FakeFileInfo.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace {

namespace stdfs = std::filesystem;
using quillon::testing::readFile;
using quillon::testing::scaled;
using quillon::testing::TempDir;
using quillon::testing::writeFile;

struct MenuEntry {
    std::string label;
    std::vector<std::string> children;
    std::vector<NautilusMenuItem*> items;
};

MenuEntry describe(GList* items) {
    MenuEntry out;
    EXPECT_EQ(g_list_length(items), 1u);
    if (items == nullptr) return out;
    auto* parent = NAUTILUS_MENU_ITEM(items->data);
    char* label = nullptr;
    NautilusMenu* submenu = nullptr;
    g_object_get(parent, "label", &label, "menu", &submenu, nullptr);
    out.label = label ? label : "";
    g_free(label);
    if (submenu != nullptr) {
        GList* children = nautilus_menu_get_items(submenu);
        for (GList* l = children; l != nullptr; l = l->next) {
            char* text = nullptr;
            g_object_get(l->data, "label", &text, nullptr);
            out.children.push_back(text ? text : "");
            g_free(text);
            out.items.push_back(NAUTILUS_MENU_ITEM(g_object_ref(l->data)));
        }
        nautilus_menu_item_list_free(children);
        g_object_unref(submenu);
    }
    return out;
}

TEST(NautilusModule, ShowsTheSubmenuAndActivatesItems) {
    TempDir dir;
    const stdfs::path install = dir / "install";
    const stdfs::path extensions = dir / "extensions";
    const stdfs::path data = dir / "data";
    const stdfs::path settings = data / "Corvana" / "Quillon" / "settings";
    const stdfs::path sync = dir / "home" / "Corvana";
    for (const auto& f : {install, extensions, settings, sync}) stdfs::create_directories(f);
    for (const char* file : {"libCorvanaExt64.so", "libcorvana-nautilus.so"})
        stdfs::copy_file(stdfs::path(QN_SHELL_DIR) / file, install / file);
    writeFile(install / "corvana-shell-command",
              "#!/bin/sh\nprintf '%s ' \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
              "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args.log\"\n");
    stdfs::permissions(install / "corvana-shell-command", stdfs::perms::owner_all);
    stdfs::create_symlink(install / "libcorvana-nautilus.so", extensions / "libcorvana-nautilus.so");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);

    // The agent runs, with a valid user and the sync folder's parent. Its lock
    // is not inherited by the programs the menu starts (as the agent's own).
    const int lock =
        ::open((data / "Corvana" / "Quillon" / "CorvanaMain.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    writeFile(settings / "UserValidityFile.txt", "");
    writeFile(settings / "CorvanaFolderPath.txt", (dir / "home").string());
    writeFile(sync / "a b.txt", "x");

    void* module = ::dlopen((extensions / "libcorvana-nautilus.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto init = reinterpret_cast<void (*)(GTypeModule*)>(::dlsym(module, "nautilus_module_initialize"));
    auto list = reinterpret_cast<void (*)(const GType**, int*)>(::dlsym(module, "nautilus_module_list_types"));
    ASSERT_TRUE(init && list);
    init(static_cast<GTypeModule*>(qn_test_type_module_new()));
    const GType* types = nullptr;
    int count = 0;
    list(&types, &count);
    ASSERT_EQ(count, 1);
    GObject* provider = static_cast<GObject*>(g_object_new(types[0], nullptr));
    ASSERT_TRUE(NAUTILUS_IS_MENU_PROVIDER(provider));

    // One file: the five items.
    auto* file = static_cast<NautilusFileInfo*>(qn_fake_file_info_new((sync / "a b.txt").c_str()));
    GList* files = g_list_append(nullptr, file);
    GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), files);
    MenuEntry entry = describe(items);
    EXPECT_EQ(entry.label, "Corvana");
    EXPECT_EQ(entry.children, (std::vector<std::string>{"Launch Portal Now", "Search In Folder", "Show In Website",
                                                        "Share Link", "Show Versions"}));
    nautilus_menu_item_list_free(items);  // the items keep the object alive
    ASSERT_EQ(entry.items.size(), 5u);
    nautilus_menu_item_activate(entry.items[4]);
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (!stdfs::exists(install / "args.log") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(install / "args.log"), "show_versions ");
    EXPECT_EQ(readFile(settings / "fileClickedIn.txt"), (sync / "a b.txt").string());
    stdfs::remove(install / "args.log");
    const MenuEntry selection = entry;

    // The folder's background: two items.
    auto* folder = static_cast<NautilusFileInfo*>(qn_fake_file_info_new(sync.c_str()));
    items = nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(provider), folder);
    entry = describe(items);
    EXPECT_EQ(entry.children, (std::vector<std::string>{"Launch Portal Now", "Search In Folder"}));

    // The file manager keeps one action per item name for both menus, the
    // later one in place of the earlier: no name may be shared, and the
    // selection's "Search In Folder" searches the selected file.
    std::map<std::string, NautilusMenuItem*> actions;
    auto nameOf = [](GObject* item) {
        char* name = nullptr;
        g_object_get(item, "name", &name, nullptr);
        std::string out = name ? name : "";
        g_free(name);
        return out;
    };
    std::set<std::string> selectionNames;
    for (auto* item : selection.items) {
        selectionNames.insert(nameOf(G_OBJECT(item)));
        actions[nameOf(G_OBJECT(item))] = item;
    }
    const std::string searchSelected = nameOf(G_OBJECT(selection.items[1]));
    GList* selectionParent = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), files);
    ASSERT_NE(selectionParent, nullptr);
    for (std::string name : {nameOf(G_OBJECT(selectionParent->data)), nameOf(G_OBJECT(items->data))}) {
        EXPECT_TRUE(name.starts_with("CorvanaExt::")) << name;
    }
    EXPECT_NE(nameOf(G_OBJECT(selectionParent->data)), nameOf(G_OBJECT(items->data)));
    nautilus_menu_item_list_free(selectionParent);
    for (auto* item : entry.items) {
        EXPECT_EQ(selectionNames.count(nameOf(G_OBJECT(item))), 0u) << nameOf(G_OBJECT(item));
        actions[nameOf(G_OBJECT(item))] = item;
    }
    stdfs::remove(settings / "backGrndClickedIn.txt");
    stdfs::remove(settings / "fileClickedIn.txt");
    nautilus_menu_item_activate(actions.at(searchSelected));
    const auto searched = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (!stdfs::exists(install / "args.log") && std::chrono::steady_clock::now() < searched)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(install / "args.log"), "search_folder 1 ");
    EXPECT_EQ(readFile(settings / "fileClickedIn.txt"), (sync / "a b.txt").string());
    EXPECT_FALSE(stdfs::exists(settings / "backGrndClickedIn.txt"));
    nautilus_menu_item_list_free(items);
    for (auto* item : entry.items) g_object_unref(item);
    for (auto* item : selection.items) g_object_unref(item);

    // The item's kind comes from what the file manager knows of it: nothing
    // lies at these paths, and a plain folder still gets three items. The
    // read-only attribute is the menu object's: no write bit for anybody in
    // the mode the file manager holds, whoever asks (the superuser may write
    // to a folder without write bits; another user's folder may not be
    // writable to this one yet carry them); only an item whose mode is not
    // known is judged by whether the user may write to it.
    struct Kind {
        const char* name;
        bool directory;
        bool writable;
        int mode;
        std::size_t items;
    };
    for (const Kind& k : {Kind{"plain folder", true, true, -1, 3}, Kind{"read-only folder", true, false, -1, 5},
                          Kind{"file", false, true, -1, 5}, Kind{"folder without write bits", true, true, 0555, 5},
                          Kind{"another user's folder", true, false, 0755, 3},
                          Kind{"folder writable by its group", true, false, 0575, 3},
                          Kind{"file without write bits", false, true, 0444, 5}}) {
        auto* known = static_cast<NautilusFileInfo*>(
            qn_fake_file_info_new_mode((sync / "not on disk" / k.name).c_str(), k.directory, k.writable, k.mode));
        GList* one = g_list_append(nullptr, known);
        items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), one);
        entry = describe(items);
        EXPECT_EQ(entry.children.size(), k.items) << k.name;
        nautilus_menu_item_list_free(items);
        for (auto* item : entry.items) g_object_unref(item);
        g_list_free_full(one, g_object_unref);
    }

    // The agent stops: no menu at all.
    ::close(lock);
    items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), files);
    EXPECT_EQ(items, nullptr);

    g_list_free_full(files, g_object_unref);
    g_object_unref(folder);
    g_object_unref(provider);
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
