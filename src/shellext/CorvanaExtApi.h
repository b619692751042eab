/* The C interface of the menu extension library (libCorvanaExt64.so), used
 * by the file manager's module and loaded with dlopen. Result codes are the
 * Windows ones: 0 success, 1 "false", negative failures (0x80070057 for an
 * invalid argument, 0x80070005 for a refused registration). */
#ifndef QUILLON_CORVANA_EXT_API_H
#define QUILLON_CORVANA_EXT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CorvanaExtObject CorvanaExtObject;

/* Receives the menu: first each submenu item in order, then the parent item
 * (isParent 1). `icon` is the item's picture file; it may not exist. */
typedef void (*CorvanaExtMenuSink)(void* context, uint32_t id, const char* text, const char* icon, int isParent);

typedef CorvanaExtObject* (*CorvanaExtCreateFn)(void);
/* A background click passes the folder and no paths; a selection passes
 * `count` paths and no folder. */
typedef int32_t (*CorvanaExtInitializeFn)(CorvanaExtObject*, const char* folder, const char* const* paths,
                                          size_t count);
typedef int32_t (*CorvanaExtQueryContextMenuFn)(CorvanaExtObject*, uint32_t idCmdFirst, uint32_t idCmdLast,
                                                uint32_t flags, CorvanaExtMenuSink sink, void* context);
/* `verb` is non-null for a verb given as text (refused); else `offset`. */
typedef int32_t (*CorvanaExtInvokeCommandFn)(CorvanaExtObject*, const char* verb, uint32_t offset);
typedef int32_t (*CorvanaExtGetCommandStringFn)(CorvanaExtObject*, uint32_t offset, uint32_t kind, char* buffer,
                                                uint32_t size);
/* After Initialize with one path: that item's attribute word as the file
 * manager already knows it (directory 16, not writable +1, a name with a
 * leading dot +2), so the library need not examine the item itself. */
typedef int32_t (*CorvanaExtSetItemAttributesFn)(CorvanaExtObject*, uint32_t attributes);
typedef void (*CorvanaExtReleaseFn)(CorvanaExtObject*);
typedef int32_t (*CorvanaExtServerFn)(void);

#define CORVANA_EXT_CREATE "CorvanaExtCreate"
#define CORVANA_EXT_INITIALIZE "CorvanaExtInitialize"
#define CORVANA_EXT_QUERY_CONTEXT_MENU "CorvanaExtQueryContextMenu"
#define CORVANA_EXT_INVOKE_COMMAND "CorvanaExtInvokeCommand"
#define CORVANA_EXT_GET_COMMAND_STRING "CorvanaExtGetCommandString"
#define CORVANA_EXT_SET_ITEM_ATTRIBUTES "CorvanaExtSetItemAttributes"
#define CORVANA_EXT_RELEASE "CorvanaExtRelease"

/* The file manager's extension folder, for tests and unusual installations. */
#define CORVANA_EXT_FOLDER_VARIABLE "QUILLON_FM_EXTENSION_DIR"
/* The module linked into that folder, beside the library. */
#define CORVANA_EXT_MODULE_FILE "libcorvana-nautilus.so"

#ifdef __cplusplus
}
#endif

#endif
