/* libcorvana-nautilus.so: the file manager's module. It loads the menu
 * extension library from its own (real) folder by absolute path and shows
 * the extension's menu as a "Corvana" submenu on files and backgrounds. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <nautilus-extension.h>
#include <stdlib.h>
#include <string.h>

#include "shellext/CorvanaExtApi.h"

#define EXTENSION_LIBRARY "libCorvanaExt64.so"
#define FIRST_ID 1u
#define LAST_ID 0x7fffu

typedef struct {
    CorvanaExtCreateFn create;
    CorvanaExtInitializeFn initialize;
    CorvanaExtQueryContextMenuFn query;
    CorvanaExtInvokeCommandFn invoke;
    CorvanaExtSetItemAttributesFn setAttributes;
    CorvanaExtReleaseFn release;
} Extension;

static const Extension* extension(void) {
    static gsize once = 0;
    static Extension api;
    static gboolean loaded = FALSE;
    if (g_once_init_enter(&once)) {
        Dl_info info;
        char real[PATH_MAX];
        if (dladdr((void*)&extension, &info) != 0 && info.dli_fname != NULL && realpath(info.dli_fname, real) != NULL) {
            char* folder = g_path_get_dirname(real);
            char* path = g_build_filename(folder, EXTENSION_LIBRARY, NULL);
            void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
            if (handle != NULL) {
                api.create = (CorvanaExtCreateFn)dlsym(handle, CORVANA_EXT_CREATE);
                api.initialize = (CorvanaExtInitializeFn)dlsym(handle, CORVANA_EXT_INITIALIZE);
                api.query = (CorvanaExtQueryContextMenuFn)dlsym(handle, CORVANA_EXT_QUERY_CONTEXT_MENU);
                api.invoke = (CorvanaExtInvokeCommandFn)dlsym(handle, CORVANA_EXT_INVOKE_COMMAND);
                api.setAttributes = (CorvanaExtSetItemAttributesFn)dlsym(handle, CORVANA_EXT_SET_ITEM_ATTRIBUTES);
                api.release = (CorvanaExtReleaseFn)dlsym(handle, CORVANA_EXT_RELEASE);
                loaded = api.create && api.initialize && api.query && api.invoke && api.setAttributes && api.release;
            } else {
                g_warning("Corvana: cannot load %s: %s", path, dlerror());
            }
            g_free(path);
            g_free(folder);
        }
        g_once_init_leave(&once, 1);
    }
    return loaded ? &api : NULL;
}

/* One extension object, shared by the items of one menu. */
typedef struct {
    gint refs;
    CorvanaExtObject* object;
} Holder;

static Holder* holder_ref(Holder* h) {
    g_atomic_int_inc(&h->refs);
    return h;
}

static void holder_unref(gpointer data) {
    Holder* h = data;
    if (g_atomic_int_dec_and_test(&h->refs)) {
        extension()->release(h->object);
        g_free(h);
    }
}

typedef struct {
    uint32_t id;
    char* text;
    int parent;
} Entry;

static void collect(void* context, uint32_t id, const char* text, const char* icon, int isParent) {
    (void)icon; /* menus of this file manager show no pictures */
    GArray* entries = context;
    Entry e = {id, g_strdup(text), isParent};
    g_array_append_val(entries, e);
}

static void on_activate(NautilusMenuItem* item, gpointer data) {
    Holder* h = data;
    guint offset = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "corvana-offset"));
    extension()->invoke(h->object, NULL, offset);
}

/* The file manager keeps one action per item name for the selection's menu
 * and the background's together: each menu names its items under its own
 * prefix, so a click on one never runs the other's item. */
#define SELECTION_PREFIX "CorvanaExt::Selection::"
#define BACKGROUND_PREFIX "CorvanaExt::Background::"

/* Read-only as the menu object reads it from a path: no write bit for
 * anybody in the item's mode, whoever asks (the superuser may write to a
 * folder without write bits; another user's folder may carry them yet not be
 * writable to this user). The mode is the one the file manager holds, which
 * its interface gives only as text; an item whose mode it does not hold is
 * read-only when the user may not write to it. */
static gboolean read_only(NautilusFileInfo* info) {
    char* octal = nautilus_file_info_get_string_attribute(info, "octal_permissions");
    gboolean known = FALSE;
    gboolean result = FALSE;
    if (octal != NULL && octal[0] >= '0' && octal[0] <= '7') {
        char* end = NULL;
        errno = 0;
        const unsigned long mode = strtoul(octal, &end, 8);
        if (errno == 0 && end != NULL && *end == '\0') {
            known = TRUE;
            result = (mode & 0222u) == 0;
        }
    }
    g_free(octal);
    return known ? result : !nautilus_file_info_can_write(info);
}

/* The attribute word of one item from what the file manager already holds
 * about it: no call on the file system on the file manager's thread. */
static uint32_t attributes_of(NautilusFileInfo* info) {
    uint32_t attributes = nautilus_file_info_is_directory(info) ? 16u : 0u;
    if (read_only(info)) attributes += 1u;
    char* name = nautilus_file_info_get_name(info);
    if (name != NULL && name[0] == '.') attributes += 2u;
    g_free(name);
    return attributes;
}

static GList* build_menu(const char* prefix, const char* folder, const char* const* paths, size_t count,
                         NautilusFileInfo* single) {
    const Extension* api = extension();
    if (api == NULL) return NULL;
    CorvanaExtObject* object = api->create();
    if (object == NULL) return NULL;
    if (api->initialize(object, folder, paths, count) != 0) {
        api->release(object);
        return NULL;
    }
    if (single != NULL) api->setAttributes(object, attributes_of(single));
    GArray* entries = g_array_new(FALSE, FALSE, sizeof(Entry));
    int32_t result = api->query(object, FIRST_ID, LAST_ID, 0, collect, entries);
    GList* out = NULL;
    if (result > 0) {
        Holder* h = g_new0(Holder, 1);
        h->refs = 1;
        h->object = object;
        NautilusMenu* submenu = nautilus_menu_new();
        NautilusMenuItem* parent = NULL;
        for (guint i = 0; i < entries->len; ++i) {
            Entry* e = &g_array_index(entries, Entry, i);
            if (e->parent) {
                char* parentName = g_strconcat(prefix, "Corvana", NULL);
                parent = nautilus_menu_item_new(parentName, e->text, NULL, NULL);
                g_free(parentName);
                nautilus_menu_item_set_submenu(parent, submenu);
                continue;
            }
            char* name = g_strdup_printf("%s%u", prefix, e->id - FIRST_ID);
            NautilusMenuItem* item = nautilus_menu_item_new(name, e->text, NULL, NULL);
            g_free(name);
            g_object_set_data(G_OBJECT(item), "corvana-offset", GUINT_TO_POINTER(e->id - FIRST_ID));
            g_object_set_data_full(G_OBJECT(item), "corvana-object", holder_ref(h), holder_unref);
            g_signal_connect(item, "activate", G_CALLBACK(on_activate), h);
            nautilus_menu_append_item(submenu, item);
            g_object_unref(item);
        }
        g_object_unref(submenu);
        holder_unref(h);
        if (parent != NULL) out = g_list_append(NULL, parent);
    } else {
        api->release(object);
    }
    for (guint i = 0; i < entries->len; ++i) g_free(g_array_index(entries, Entry, i).text);
    g_array_free(entries, TRUE);
    return out;
}

/* A local path of the item; NULL for items that are not local files. */
static char* path_of(NautilusFileInfo* info) {
    GFile* location = nautilus_file_info_get_location(info);
    if (location == NULL) return NULL;
    char* path = g_file_get_path(location);
    g_object_unref(location);
    return path;
}

static GList* get_file_items(NautilusMenuProvider* provider, GList* files) {
    (void)provider;
    guint count = g_list_length(files);
    if (count == 0) return NULL;
    char** paths = g_new0(char*, count + 1);
    guint n = 0;
    for (GList* l = files; l != NULL; l = l->next) {
        char* path = path_of(NAUTILUS_FILE_INFO(l->data));
        if (path == NULL) break;
        paths[n++] = path;
    }
    GList* out = n == count ? build_menu(SELECTION_PREFIX, NULL, (const char* const*)paths, count,
                                         count == 1 ? NAUTILUS_FILE_INFO(files->data) : NULL)
                            : NULL;
    g_strfreev(paths);
    return out;
}

static GList* get_background_items(NautilusMenuProvider* provider, NautilusFileInfo* folder) {
    (void)provider;
    char* path = path_of(folder);
    if (path == NULL) return NULL;
    GList* out = build_menu(BACKGROUND_PREFIX, path, NULL, 0, NULL);
    g_free(path);
    return out;
}

typedef struct {
    GObject parent;
} CorvanaMenuProvider;
typedef struct {
    GObjectClass parent;
} CorvanaMenuProviderClass;

static void corvana_menu_provider_iface_init(NautilusMenuProviderInterface* iface) {
    iface->get_file_items = get_file_items;
    iface->get_background_items = get_background_items;
}

G_DEFINE_DYNAMIC_TYPE_EXTENDED(CorvanaMenuProvider, corvana_menu_provider, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_MENU_PROVIDER,
                                                             corvana_menu_provider_iface_init))

static void corvana_menu_provider_init(CorvanaMenuProvider* self) {
    (void)self;
}
static void corvana_menu_provider_class_init(CorvanaMenuProviderClass* klass) {
    (void)klass;
}
static void corvana_menu_provider_class_finalize(CorvanaMenuProviderClass* klass) {
    (void)klass;
}

static GType provider_types[1];

__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* module) {
    corvana_menu_provider_register_type(module);
    provider_types[0] = corvana_menu_provider_get_type();
}

__attribute__((visibility("default"))) void nautilus_module_shutdown(void) {}

__attribute__((visibility("default"))) void nautilus_module_list_types(const GType** types, int* count) {
    *types = provider_types;
    *count = 1;
}
