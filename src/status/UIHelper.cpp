#include "status/UIHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "model/GeneralLiterals.h"
#include "model/NotificationHelper.h"
#include "model/PictureFiles.h"
#include "model/SyncConstants.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/RemoveTree.h"
#include "platform/UniqueFd.h"
#include "settings/SettingHelper.h"
#include "status/FrameSource.h"

namespace quillon {

namespace {

namespace stdfs = std::filesystem;

constinit const logging::FileLogger uIHelperLog{"UIHelper"};

// What the bridge knows. The lock is held only while fields are copied or
// replaced, never while a call goes out.
struct Bridge {
    std::mutex mutex;
    std::shared_ptr<TrayView> view;
    std::shared_ptr<UiDispatcher> dispatcher;
    std::shared_ptr<DeviceReset> reset;
    std::string gifPath;
    // Requested when a reset begins (waits of other threads end) and at shutdown.
    std::stop_source waits;
    std::stop_source pauses;
    std::atomic<bool> resetting{false};
    // Set by the first report of a blocked device that carries the block out.
    std::atomic<bool> blockCarriedOut{false};
    std::chrono::milliseconds resetUiWait{0};
};

Bridge& bridge() {
    static Bridge b;
    return b;
}

struct Tray {
    std::shared_ptr<TrayView> view;
    std::shared_ptr<UiDispatcher> dispatcher;
    explicit operator bool() const { return view && dispatcher; }
};

Tray tray() {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    return {b.view, b.dispatcher};
}

std::shared_ptr<TrayView> currentView() {
    return tray().view;
}

std::stop_token waitsToken() {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    return b.waits.get_token();
}

// The reset's default hooks: no scheduler yet; the tray's windows close when
// the reset runs on the user-interface thread.
class TrayShellHooks final : public NoResetHooks {
  public:
    void disposeTrayShells() override {
        Tray t = tray();
        if (t && t.dispatcher->isUiThread()) t.view->disposeShells();
    }
};

std::shared_ptr<DeviceReset> currentReset() {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    if (!b.reset) b.reset = std::make_shared<DeviceReset>(std::make_shared<TrayShellHooks>(), nullptr);
    return b.reset;
}

// Shows a balloon on the user-interface thread and waits for it; false with no tray.
bool showBalloonAndWait(const std::string& title, const std::string& message) {
    Tray t = tray();
    if (!t) return false;
    auto task = [title, message] {
        if (auto view = currentView()) view->showBalloon(title, message);
    };
    if (t.dispatcher->isUiThread()) {
        task();
    } else if (bridge().resetting.load()) {
        // The user-interface thread is busy with the reset, which may be
        // waiting for this very thread to end.
        t.dispatcher->post(task);
    } else {
        t.dispatcher->postAndWait(task, waitsToken());
    }
    return true;
}

void pauseAfterReason() {
    std::stop_token stop;
    {
        Bridge& b = bridge();
        std::lock_guard lock(b.mutex);
        stop = b.pauses.get_token();
    }
    if (!platform::current().sleeper().sleepFor(std::chrono::milliseconds(UIHelper::PAUSE_AFTER_REASON_MS), stop))
        uIHelperLog()->error("InterruptedException while thread sleep");
}

// ---- The busy animation -----------------------------------------------------

struct Animation {
    std::mutex mutex;
    bool running = false;  // an animation thread is alive and will go on
    std::jthread thread;
    std::vector<int> delays;
    std::size_t imageNumber = 0;
};

Animation& animation() {
    static Animation a;
    return a;
}

bool shouldAnimate() {
    return NotificationHelper::isBackUpStarted() ||
           NotificationHelper::getMainStatus() == NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE;
}

// On the user-interface thread: the next frame.
void frameStep() {
    auto view = currentView();
    if (!view) return;
    std::size_t index = 0;
    {
        Animation& a = animation();
        std::lock_guard lock(a.mutex);
        if (a.delays.empty()) return;
        a.imageNumber = a.imageNumber + 1 >= a.delays.size() ? 0 : a.imageNumber + 1;
        index = a.imageNumber;
    }
    try {
        view->showFrame(index);
    } catch (const std::exception& e) {
        passFaults(e);
        uIHelperLog()->error("Exception in canvas/compositeForGif: {}", e.what());
    }
}

// GIFRunnableForSyncing: sleeps the current frame's delay and queues a frame
// step, while a backup runs or the sync is active. It only sleeps and queues.
void runAnimation(std::stop_token stop) {
    platform::setThreadName("GIFRunnableForSyncing");
    Animation& a = animation();
    // Decides under the lock whether to go on, so that a start that finds the
    // thread alive can rely on it going on.
    auto goOn = [&] {
        std::lock_guard lock(a.mutex);
        if (!stop.stop_requested() && shouldAnimate()) return true;
        a.running = false;
        return false;
    };
    for (;;) {
        int delay = 0;
        {
            std::lock_guard lock(a.mutex);
            if (!a.delays.empty()) delay = a.delays[std::min(a.imageNumber, a.delays.size() - 1)];
        }
        if (!goOn()) return;
        if (delay <= 0) delay = UIHelper::DEFAULT_FRAME_DELAY;
        platform::current().sleeper().sleepFor(std::chrono::milliseconds(delay * UIHelper::FRAME_DELAY_FACTOR_MS),
                                               stop);
        if (!goOn()) return;
        Tray t = tray();
        if (!t) {
            uIHelperLog()->debug("Display is null");
            std::lock_guard lock(a.mutex);
            a.running = false;
            return;
        }
        t.dispatcher->post(frameStep);
    }
}

bool animationAlive() {
    Animation& a = animation();
    std::lock_guard lock(a.mutex);
    return a.running;
}

// On the user-interface thread: frame 0, and the animation thread unless one is alive.
void startAnimation(const std::string& path) {
    FrameSource frames;
    try {
        // The path names the picture under "resource" / "img"; the working
        // folder is the user's (the session's autostart): looked up as the
        // tray's other pictures are.
        frames = FrameSource::fromFile(PictureFiles::locate(path).string());
    } catch (const FrameSourceError& e) {
        if (e.missing()) {
            uIHelperLog()->error("FileNotFoundException for CORVANA_SEARCHING_GIF in systray: {}", e.what());
        } else {
            uIHelperLog()->error("Exception in canvas/compositeForGif: {}", e.what());
        }
        return;
    }
    auto view = currentView();
    if (!view) return;
    std::jthread finished;
    bool alive = false;
    {
        Animation& a = animation();
        std::lock_guard lock(a.mutex);
        a.delays = frames.delays();
        a.imageNumber = 0;
        alive = a.running;
        if (!alive) {
            finished = std::move(a.thread);  // ended (or never started); joined below
            a.running = true;
            a.thread = std::jthread(runAnimation);
        }
    }
    try {
        view->showFrame(0);
    } catch (const std::exception& e) {
        passFaults(e);
        uIHelperLog()->error("Exception in canvas/compositeForGif: {}", e.what());
    }
}

void stopAnimation() {
    std::jthread thread;
    {
        Animation& a = animation();
        std::lock_guard lock(a.mutex);
        thread = std::move(a.thread);
    }
    // The thread never waits for the user-interface thread: joining is quick.
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

// ---- The sync folder ----------------------------------------------------------

// "/" , the home folder and each of its ancestors, resolved.
bool isProtectedFolder(const stdfs::path& resolved) {
    if (resolved == resolved.root_path()) return true;
    std::vector<std::string> homes = {orEmpty(SettingHelper::getUserHome()), platform::current().homeFolder()};
    for (const auto& home : homes) {
        if (home.empty() || !stdfs::path(home).is_absolute()) continue;
        std::error_code ec;
        stdfs::path h = stdfs::weakly_canonical(home, ec);
        if (ec) h = stdfs::path(home).lexically_normal();
        for (stdfs::path p = h;; p = p.parent_path()) {
            if (resolved == p) return true;
            if (p == p.root_path() || p.empty()) break;
        }
    }
    return false;
}

}  // namespace

void UIHelper::setSystemTrayUI(std::shared_ptr<TrayView> view, std::shared_ptr<UiDispatcher> dispatcher) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    b.view = std::move(view);
    b.dispatcher = std::move(dispatcher);
}

void UIHelper::setDeviceReset(std::shared_ptr<DeviceReset> reset) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    b.reset = std::move(reset);
}

void UIHelper::setSyncingGifPath(std::string path) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    b.gifPath = std::move(path);
}

void UIHelper::updateSystrayToolTipNotification(const std::string& title, const std::string& message) {
    Tray t = tray();
    if (!t) return;
    t.dispatcher->post([title, message] {
        auto view = currentView();
        if (view && !view->isBalloonVisible()) view->showBalloon(title, message);
    });
}

void UIHelper::updateSystrayToolTipNotificationAndWaitForDisplay(const std::string& title, const std::string& message) {
    showBalloonAndWait(title, message);
}

void UIHelper::updateSystrayImageAccordingToStage(const std::string& imagePath) {
    Tray t = tray();
    if (!t) return;
    t.dispatcher->post([imagePath] {
        auto view = currentView();
        if (view && !view->setPicture(imagePath, TRAY_PICTURE_SIZE))
            uIHelperLog()->error("Could not read the tray picture {}", imagePath);
    });
}

namespace {
std::string syncingGifPath() {
    std::string path;
    {
        Bridge& b = bridge();
        std::lock_guard lock(b.mutex);
        path = b.gifPath;
    }
    return path.empty() ? SyncConstants::CURRENTLY_SYNCING_IMAGE() : path;
}
}  // namespace

void UIHelper::displaySyncingGif() {
    Tray t = tray();
    if (!t) return;
    t.dispatcher->post([path = syncingGifPath()] { startAnimation(path); });
}

void UIHelper::keepAnimating() {
    Tray t = tray();
    if (!t) return;
    // Only the user-interface thread starts animations: one found alive
    // here goes on (it decides to end under the same lock).
    t.dispatcher->post([path = syncingGifPath()] {
        if (!animationAlive()) startAnimation(path);
    });
}

bool UIHelper::isAnimating() {
    return animationAlive();
}

void UIHelper::disposeSystray() {
    Tray t = tray();
    if (!t) return;
    auto task = [] {
        auto view = currentView();
        if (!view) return;
        view->closeSettingsWindow();
        view->disposeShells();
        Bridge& b = bridge();
        std::lock_guard lock(b.mutex);
        b.view.reset();
    };
    if (t.dispatcher->isUiThread()) {
        task();
    } else if (!t.dispatcher->postAndWait(task, waitsToken())) {
        Bridge& b = bridge();
        std::lock_guard lock(b.mutex);
        b.view.reset();
    }
    stopAnimation();
}

void UIHelper::blockDevice() {
    // The device-blocked setting says that a server answered "blocked": any
    // request may set it (the upload and media workers do, then end their
    // run), and it keeps new runs from starting. Whether the block was
    // carried out is this bridge's own mark, so the first report acts
    // whoever set the setting, and only that one.
    SettingHelper::setDeviceBlocked(true);
    if (bridge().blockCarriedOut.exchange(true)) {
        uIHelperLog()->debug("deviceBlocked");
        return;
    }
    deleteCorvanaFolderFiles();
    disconnectFromOssory(11);
}

void UIHelper::deleteCorvanaFolderFiles() {
    // "corvana-folder" names the sync folder itself, as registration stores
    // it and the sync engine, the tray and the file-manager marker read it.
    const Text folder = SettingHelper::getCorvanaSyncFolder();
    if (!folder || folder->empty() || *folder == SettingHelper::NULL_STRING || !stdfs::path(*folder).is_absolute()) {
        uIHelperLog()->error("Sync folder not emptied: the sync folder is not an absolute path: {}", orNull(folder));
        return;
    }
    std::string named = *folder;
    while (named.size() > 1 && named.ends_with('/')) named.pop_back();
    const stdfs::path sync(named);
    struct stat st {};
    if (::lstat(sync.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            uIHelperLog()->debug("No sync folder to empty: {}", sync.string());
        } else {
            uIHelperLog()->error("Sync folder not emptied: {}: {}", sync.string(), std::strerror(errno));
        }
        return;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        uIHelperLog()->error("Sync folder not emptied: not a real folder: {}", sync.string());
        return;
    }
    std::error_code ec;
    const stdfs::path resolved = stdfs::canonical(sync, ec);
    if (ec || isProtectedFolder(resolved)) {
        uIHelperLog()->error("Sync folder not emptied: {} is the root, the home folder or one of its ancestors",
                             sync.string());
        return;
    }
    const platform::UniqueFd fd(::open(sync.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        // Gone, unreadable, or replaced since it was checked.
        uIHelperLog()->error("Sync folder not emptied: cannot open {}", sync.string());
        return;
    }
    std::vector<std::string> names;
    platform::UniqueFd listing(::dup(fd.get()));
    if (DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr) {
        listing.release();  // the stream owns it now
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        while (dirent* d = ::readdir(dir)) {
            std::string n = d->d_name;
            if (n != "." && n != "..") names.push_back(std::move(n));
        }
    }
    for (const auto& name : names) {
        std::error_code removed = platform::removeEntryAt(fd.get(), name.c_str());
        if (removed) {
            uIHelperLog()->error(" IOException while forcedelete: {}", (sync / name).string());
            uIHelperLog()->trace("{}", removed.message());
        }
    }
}

void UIHelper::disconnectFromOssory(int code) {
    bool shown = false;
    if (code == NotificationHelper::STATUS_QUILLON_DEVICE_BLOCKED) {
        shown = showBalloonAndWait(GeneralLiterals::DEVICE_BLOCKED_TEXT_TOOLTIP,
                                   GeneralLiterals::DEVICE_BLOCKED_MESSAGE_TOOLTIP());
    } else {
        shown = showBalloonAndWait(GeneralLiterals::LOGIN_CREDENTIALS_EXPIRED_TEXT_TOOLTIP,
                                   GeneralLiterals::LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP());
    }
    if (code == NotificationHelper::STATUS_QUILLON_DISABLED)
        showBalloonAndWait(GeneralLiterals::LABEL_DISALBED, GeneralLiterals::SYNC_OR_BACKUP_DISABLED_MESSAGE_TOOLTIP);
    // The pause lets the user read the reason; with no tray there is none.
    if (shown) pauseAfterReason();
    disconnectFromOssory();
}

void UIHelper::disconnectFromOssory() {
    if (beginReset()) runReset();
}

bool UIHelper::beginReset() {
    Bridge& b = bridge();
    if (b.resetting.exchange(true)) {
        uIHelperLog()->info("A device reset is already running");
        return false;
    }
    std::lock_guard lock(b.mutex);
    b.waits.request_stop();
    return true;
}

void UIHelper::runReset() {
    Bridge& b = bridge();
    if (!b.resetting.exchange(true)) {
        std::lock_guard lock(b.mutex);
        b.waits.request_stop();
    }
    auto reset = currentReset();
    // Whoever claims it first runs the reset: the user-interface thread, or
    // this thread when that one stayed busy past the bound.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto task = [reset, claimed] {
        if (!claimed->exchange(true)) reset->run();
    };
    Tray t = tray();
    if (t && !t.dispatcher->isUiThread()) {
        std::chrono::milliseconds bound;
        {
            std::lock_guard lock(b.mutex);
            bound = b.resetUiWait.count() > 0 ? b.resetUiWait : UIHelper::RESET_UI_WAIT;
        }
        std::stop_source giveUp;
        std::jthread timer([&giveUp, bound](std::stop_token done) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, done, bound, [] { return false; }) && !done.stop_requested()) giveUp.request_stop();
        });
        if (!t.dispatcher->postAndWait(task, giveUp.get_token()) && giveUp.stop_requested())
            uIHelperLog()->error("The user-interface thread did not take the reset within {} ms; it runs here",
                                 bound.count());
    }
    // No tray, already on the user-interface thread, the loop has stopped, or
    // the bound passed; a reset that already ran is not run again.
    task();
    // Only a fake exit comes back.
    endReset();
}

void UIHelper::endReset() {
    Bridge& b = bridge();
    {
        std::lock_guard lock(b.mutex);
        b.waits = std::stop_source();
    }
    b.resetting = false;
}

bool UIHelper::isResetRunning() {
    return bridge().resetting.load();
}

void UIHelper::setResetUiWait(std::chrono::milliseconds bound) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    b.resetUiWait = bound;
}

void UIHelper::shutdown() {
    Bridge& b = bridge();
    {
        std::lock_guard lock(b.mutex);
        b.pauses.request_stop();
        b.waits.request_stop();
    }
    stopAnimation();
    std::lock_guard lock(b.mutex);
    b.view.reset();
    b.dispatcher.reset();
    b.reset.reset();
    b.gifPath.clear();
    b.resetUiWait = std::chrono::milliseconds(0);
    b.blockCarriedOut = false;
    b.pauses = std::stop_source();
    b.waits = std::stop_source();
}

}  // namespace quillon
