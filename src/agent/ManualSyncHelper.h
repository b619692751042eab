#pragma once
// The status page's "Sync Now".

namespace quillon {

class ManualSyncHelper {
  public:
    ManualSyncHelper() = delete;
    // Starts a sync run unless the sync activity is active; true when one started.
    static bool startManualSync();
};

}  // namespace quillon
