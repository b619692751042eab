#pragma once
/* See FakeFileInfo.c. */
#ifdef __cplusplus
extern "C" {
#endif

/* A NautilusFileInfo whose location is the path (a new reference): a
 * writable item, a folder when the path names one. */
void* qn_fake_file_info_new(const char* path);
/* One that says what it is whatever lies at the path. */
void* qn_fake_file_info_new_kind(const char* path, int directory, int writable);
/* The same, holding the item's permission bits as the file manager does. */
void* qn_fake_file_info_new_mode(const char* path, int directory, int writable, int mode);
/* A GTypeModule in use, for nautilus_module_initialize. */
void* qn_test_type_module_new(void);

#ifdef __cplusplus
}
#endif
