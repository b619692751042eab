// libdirnudge.so: the redraw request. The Linux file manager reads the
// menu's state when the menu opens and shows no overlays, so there is
// nothing to ask it.
extern "C" __attribute__((visibility("default"))) void RefreshExplorerViews(void) {}
