#pragma once
// The bridge between the agent's background threads and its tray icon, and
// the reaction to a blocked device or expired login. The engines, the
// scheduler and the update task call it from any thread; it hands the work
// to the user-interface thread through the registered UiDispatcher and never
// holds a lock while it waits for that thread.
//
// "No tray" below means no view or no dispatcher is registered: balloons,
// pictures and the animation are skipped then, but the block and the reset
// still run (on the caller's thread), so a headless agent or a block before
// the tray is up still leaves no data behind.

#include <chrono>
#include <memory>
#include <string>

#include "status/DeviceReset.h"
#include "status/TrayView.h"
#include "status/UiDispatcher.h"

namespace quillon {

class UIHelper {
  public:
    UIHelper() = delete;

    // Size in pixels of the tray pictures.
    static constexpr int TRAY_PICTURE_SIZE = 24;
    // The animation waits the frame's delay (hundredths of a second) times this.
    static constexpr int FRAME_DELAY_FACTOR_MS = 20;
    // A frame without delay waits as if it had this one.
    static constexpr int DEFAULT_FRAME_DELAY = 10;
    static constexpr int PAUSE_AFTER_REASON_MS = 3000;
    // How long a reset waits for a busy user-interface thread before it runs
    // on the caller's thread instead (the reset runs once either way).
    static constexpr std::chrono::seconds RESET_UI_WAIT{60};

    // Registers the tray (called once when it is up).
    static void setSystemTrayUI(std::shared_ptr<TrayView> view, std::shared_ptr<UiDispatcher> dispatcher);
    // The reset that disconnectFromOssory() runs; by default one with no
    // scheduler hooks (the tray's windows are closed) and the real exit.
    static void setDeviceReset(std::shared_ptr<DeviceReset> reset);
    // The animated picture of displaySyncingGif (SyncConstants' by default).
    static void setSyncingGifPath(std::string path);

    // Queues a balloon; dropped when a balloon is on screen.
    static void updateSystrayToolTipNotification(const std::string& title, const std::string& message);
    // Shows the balloon (replacing a visible one) and waits until it is shown.
    // While a reset runs, a call from another thread does not wait.
    static void updateSystrayToolTipNotificationAndWaitForDisplay(const std::string& title, const std::string& message);
    // Queues the picture (24 x 24); an unreadable file is logged and the old picture stays.
    static void updateSystrayImageAccordingToStage(const std::string& imagePath);
    // Queues the start of the busy animation. At most one animation thread is
    // alive: a further call while it runs shows frame 0 again. The thread
    // ends once neither a backup runs nor the sync is active.
    static void displaySyncingGif();
    // Queues the start of the busy animation unless an animation thread is
    // alive (its frames are left alone): for callers that ask again and
    // again while a run is busy, so that an animation that ended before its
    // run turned busy starts once the run is.
    static void keepAnimating();
    // Whether an animation thread is alive and will go on.
    static bool isAnimating();
    // Closes the settings window and the tray's windows and forgets the tray;
    // waits for the user-interface thread.
    static void disposeSystray();

    // The server reported the device blocked: sets the device-blocked
    // setting; the first report in the process (whether or not a worker set
    // the setting before) empties the sync folder, shows the reason, and
    // resets the device; later reports do nothing more.
    static void blockDevice();
    // Deletes everything inside the sync folder (the setting "corvana-folder")
    // without following links; the folder itself stays.
    // Refuses (logged) a setting that is not absolute, a sync folder that is
    // a link, and one that resolves to "/", the home folder or one of its
    // ancestors.
    static void deleteCorvanaFolderFiles();
    // Shows the reason for the code (11 blocked, 9 expired then disabled,
    // any other expired), pauses 3 s, then resets.
    static void disconnectFromOssory(int code);
    // Resets the device on the user-interface thread (the caller's thread
    // with no tray, or when that thread stays busy longer than the bound)
    // and ends the process with exit code 20001.
    static void disconnectFromOssory();
    // The same in two steps, for a caller with steps of its own before the
    // reset (the decouple tells the server and disconnects the media-hub
    // drive first): beginReset sets the reset flag (false when a reset
    // already runs: the caller stops), so the menu refuses its actions from
    // the first step on; runReset then resets as above.
    static bool beginReset();
    static void runReset();
    // Clears the flag of a reset that came back (only a fake exit returns).
    static void endReset();

    // True while a reset runs.
    static bool isResetRunning();
    // Replaces RESET_UI_WAIT (tests); zero puts it back.
    static void setResetUiWait(std::chrono::milliseconds bound);
    // Stops the animation, ends the pauses and forgets the tray, the reset,
    // the picture path and a block carried out (agent exit, tests).
    static void shutdown();
};

}  // namespace quillon
