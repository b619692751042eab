#pragma once
// One registration of this device, run on a thread of its own: finds the
// cloud installation, registers the device, turns the answer into a box or
// into stored credentials, prepares the backup and sync sides, and then shows
// the sync-folder page (interactive) or writes the settings itself (silent).
//
// The run never touches a widget: every page change and box is posted to the
// user-interface thread through the dispatcher and drawn by the pages view.
// Without a pages view (silent mode) page changes and boxes only log.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/MessageService.h"
#include "agent/RegistrationForm.h"
#include "model/Guarded.h"
#include "model/PropertyHelper.h"
#include "model/Text.h"
#include "model/TransferObjects.h"
#include "status/UiDispatcher.h"

namespace quillon {

class CloudRegistrationUtility;

// The pages of the login window a registration changes (the form's own calls
// come from RegistrationFormView). Called on the user-interface thread only.
class RegistrationPages : public RegistrationFormView {
  public:
    // Makes the progress page (animation stopped) the window's page.
    virtual void showProgressPage() = 0;
    // The status line and, for searching, the animation.
    virtual void showSearching(const std::string& status) = 0;
    virtual void showValidating(const std::string& status) = 0;
    virtual void stopAnimation() = 0;
    // Back to the login form (the progress page is dropped).
    virtual void showForm() = 0;
    // The sync-folder page with the folder shown, and the Login button as
    // "Start Syncing".
    virtual void showFolderPage(const std::string& shownFolder) = 0;
    virtual void setShownFolder(const std::string& shownFolder) = 0;
};

class RegistrationProgressView : public std::enable_shared_from_this<RegistrationProgressView> {
  public:
    // Results of decipherResponseTo.
    static constexpr int FAILED = 0;
    static constexpr int REGISTERED = 1;
    static constexpr int ANOTHER_DEVICE = 64;
    // States given to update.
    static constexpr int SEARCHING_CLOUD = 0;
    static constexpr int VALIDATING_USER = 1;
    static constexpr const char* SYNC_FOLDER_NAME = "Corvana";

    // What the run needs of the launcher and the neighbouring services; an
    // empty member is the agent's own.
    struct Hooks {
        // True while the agent runs silent ("silent", any letter case).
        std::function<bool()> silent;
        // The silent fallback: the launcher's silent flag becomes "false".
        std::function<void()> leaveSilentMode;
        // The certificate name of the device-certificate check.
        std::function<std::string()> certName;
        // Opens a login window and returns when it is closed (runs on the
        // user-interface thread; the run waits for it). Empty when no window
        // can be shown (no display): a refused silent registration then ends
        // at once, unregistered.
        std::function<void()> loginWindow;
        // After a completed interactive registration in the fallback.
        std::function<void()> startUI;
        // The nearest answering vault server when the lookup finds no
        // address and a default vault server is set; empty when none answers.
        std::function<Text()> nearestVault;
        // Once the server accepted the device and its token is stored,
        // before the databases get the new account's data: drops the local
        // state kept at start (QuillonLauncher::replaceKeptDatabases).
        std::function<void()> replaceKeptState;
        // Fetches and stores the backup policy (device name of the answer).
        std::function<void(const Text&)> loadBackupPolicy;
        // Desktop and Links shortcuts to the sync folder.
        std::function<void(const std::string&)> createShortcuts;
        // True when the device certificate check passes for the name.
        std::function<bool(CloudRegistrationUtility&, const std::string&)> checkCertificate;
    };

    // `pages`, `messages` and `chooser` may be null (silent mode); `ui` is
    // the user-interface thread's dispatcher.
    RegistrationProgressView(RegistrationPages* pages, std::shared_ptr<UiDispatcher> ui, MessageService* messages,
                             FolderChooser* chooser, const WhiteLabel& whiteLabel, RegistrationEntries entries,
                             Hooks hooks);
    ~RegistrationProgressView();

    // The thread body. Never throws.
    void run();
    // Starts run() on a thread of its own (detached; the view lives as long
    // as the run needs it).
    static void start(std::shared_ptr<RegistrationProgressView> view);

    void update(int state);
    int decipherResponseTo(const DeviceRegTo& result, CloudRegistrationUtility& registration);
    void showFailedToRegisterMessageBox(const std::string& title, const std::string& message);
    void closeShell();
    void showFolderSelectionPage();

    // The sync-folder page's handlers (user-interface thread).
    void browse();
    // True when the registration is complete and the window closed.
    bool startSyncing();
    // folderPath + separator + "Corvana".
    std::string shownFolder() const;
    bool continueSearchDisplay() const { return continueSearchDisplay_; }
    // Why the run did not register the device: the failure box's title and
    // message (also in silent mode, where no box shows), or the refused
    // credentials of a silent run that fell back to the login window. None
    // while the run has not failed.
    std::optional<std::string> failure() const { return failure_.get(); }

  private:
    void runSteps();
    bool prepareBackupSide(CloudRegistrationUtility& registration, const DeviceRegTo& result);
    void prepareSyncSide();
    void silentFallback();
    void failedCertificateCheck();
    void post(std::function<void(RegistrationPages&)> change, const char* withoutDisplay);

    RegistrationPages* pages_;
    std::shared_ptr<UiDispatcher> ui_;
    MessageService* messages_;
    FolderChooser* chooser_;
    const WhiteLabel& whiteLabel_;
    RegistrationEntries entries_;
    Hooks hooks_;
    std::mutex updateMutex_;
    std::atomic<bool> continueSearchDisplay_{true};
    std::filesystem::path folderPath_;
    bool silent_ = false;
    Guarded<std::optional<std::string>> failure_;
};

// The stored value of the sync folder setting for a chosen parent folder.
std::string syncFolderSettingFor(const std::filesystem::path& parent);

}  // namespace quillon
