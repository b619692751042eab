#pragma once
/* See FakeFileInfo.c. */
#ifdef __cplusplus
extern "C" {
#endif

/* A NautilusFileInfo whose location is the path (a new reference). */
void* qn_fake_file_info_new(const char* path);
/* A GTypeModule in use, for nautilus_module_initialize. */
void* qn_test_type_module_new(void);

#ifdef __cplusplus
}
#endif
