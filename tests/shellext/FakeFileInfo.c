/* Stand-ins for what the file manager hands its modules: a file-info object
 * that knows only its location, and a type module to register types in. */
#include <nautilus-extension.h>

#include "FakeFileInfo.h"

/* The parent instance has to stay the first member, because one pointer is cast between GObject,
   NautilusFileInfo and this struct. */
typedef struct {
    GObject parent;
    char* path;
    gboolean directory;
    /* Kept apart from mode: fake_can_write answers from this alone, so a folder with mode 0555 can
       still be writable. */
    gboolean writable;
    int mode; /* the permission bits the file manager holds; -1: none */
} QnFakeFileInfo;
typedef struct {
    GObjectClass parent;
} QnFakeFileInfoClass;

static GFile* fake_get_location(NautilusFileInfo* info) {
    /* The caller owns the new GFile. The path has to be set by then; qn_fake_file_info_init leaves
       it NULL. */
    return g_file_new_for_path(((QnFakeFileInfo*)info)->path);
}

static gboolean fake_is_directory(NautilusFileInfo* info) {
    return ((QnFakeFileInfo*)info)->directory;
}
static gboolean fake_can_write(NautilusFileInfo* info) {
    return ((QnFakeFileInfo*)info)->writable;
}
static char* fake_get_name(NautilusFileInfo* info) {
    return g_path_get_basename(((QnFakeFileInfo*)info)->path);
}

/* The file manager answers "octal_permissions" with the mode in octal, and
 * nothing while it holds no permissions for the item. */
static char* fake_get_string_attribute(NautilusFileInfo* info, const char* name) {
    const QnFakeFileInfo* fake = (QnFakeFileInfo*)info;
    /* g_strcmp0 accepts a NULL name. Mode 0 counts as known and is answered with "000"; a negative
       one gives NULL. */
    if (g_strcmp0(name, "octal_permissions") != 0 || fake->mode < 0) return NULL;
    /* At least three octal digits, so 0755 gives "755" and 7 gives "007". The caller frees the
       string. */
    return g_strdup_printf("%03o", (unsigned)fake->mode);
}

static void fake_iface_init(NautilusFileInfoInterface* iface) {
    iface->get_location = fake_get_location;
    iface->is_directory = fake_is_directory;
    iface->can_write = fake_can_write;
    iface->get_name = fake_get_name;
    iface->get_string_attribute = fake_get_string_attribute;
}

G_DEFINE_TYPE_WITH_CODE(QnFakeFileInfo, qn_fake_file_info, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, fake_iface_init))

static void qn_fake_file_info_finalize(GObject* object) {
    /* The object owns its copy of the path, and g_free accepts the NULL of one that never got a
       path. The parent's finalize has to come last. */
    g_free(((QnFakeFileInfo*)object)->path);
    G_OBJECT_CLASS(qn_fake_file_info_parent_class)->finalize(object);
}
static void qn_fake_file_info_init(QnFakeFileInfo* self) {
    self->path = NULL;
    /* GObject zero-fills instances, and a mode of 0 would be taken for an item without permission
       bits instead of one whose mode is unknown. */
    self->mode = -1;
}
static void qn_fake_file_info_class_init(QnFakeFileInfoClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = qn_fake_file_info_finalize;
}

void* qn_fake_file_info_new_mode(const char* path, int directory, int writable, int mode) {
    QnFakeFileInfo* info = g_object_new(qn_fake_file_info_get_type(), NULL);
    info->path = g_strdup(path);
    info->directory = directory != 0;
    info->writable = writable != 0;
    info->mode = mode;
    return info;
}

void* qn_fake_file_info_new_kind(const char* path, int directory, int writable) {
    return qn_fake_file_info_new_mode(path, directory, writable, -1);
}

void* qn_fake_file_info_new(const char* path) {
    /* The disk is looked at once, here. A path where nothing lies makes a file, and later changes
       on disk don't alter the answer. */
    return qn_fake_file_info_new_kind(path, g_file_test(path, G_FILE_TEST_IS_DIR), TRUE);
}

typedef struct {
    GTypeModule parent;
} QnTestModule;
typedef struct {
    GTypeModuleClass parent;
} QnTestModuleClass;

static gboolean module_load(GTypeModule* module) {
    (void)module;
    /* g_type_module_use fails if load returns FALSE. */
    return TRUE;
}
static void module_unload(GTypeModule* module) {
    (void)module;
}

G_DEFINE_TYPE(QnTestModule, qn_test_module, G_TYPE_TYPE_MODULE)

static void qn_test_module_init(QnTestModule* self) {
    (void)self;
}
static void qn_test_module_class_init(QnTestModuleClass* klass) {
    G_TYPE_MODULE_CLASS(klass)->load = module_load;
    G_TYPE_MODULE_CLASS(klass)->unload = module_unload;
}

void* qn_test_type_module_new(void) {
    GTypeModule* module = g_object_new(qn_test_module_get_type(), NULL);
    /* Runs module_load and raises the use count. Nothing here lowers it again, so the module stays
       in use after the return. */
    g_type_module_use(module);
    return module;
}
