/*
 * Carries one device registration from the cloud lookup to a stored token, filled settings and
 * prepared databases. A thread runs run(), which wraps runSteps(): it finds the cloud, sends the
 * request, lets decipherResponseTo() turn the answer into settings or a failure box, and then
 * prepares the backup and sync tables. Page changes are posted to the user-interface thread, and
 * failure_ keeps the reason even where no box can be shown. An interactive run ends by showing the
 * folder page, after which browse() and startSyncing() finish the work on the user-interface
 * thread; a silent run sets the folder and writes the settings itself.
 */
#include "agent/RegistrationProgressView.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>
#include <thread>

#include "agent/Blanks.h"
#include "agent/QuillonLauncher.h"
#include "agent/RegistrationFailures.h"
#include "api/BackupAdapter.h"
#include "api/CloudRegistrationUtility.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/SyncPolicyDAO.h"
#include "model/HttpStatusCodes.h"
#include "model/OssoryClientConstants.h"
#include "model/RegistrationLiterals.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"
#include "settings/ShortcutHelper.h"
#include "status/DunmereIPHelper.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger registrationProgressViewLog{"RegistrationProgressView"};

namespace stdfs = std::filesystem;
using L = RegistrationLiterals;

// Compares byte by byte after a length check, so "True" equals "true" but "true " does not. The
// casts to unsigned char are needed because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// An absent text and an empty one both count as missing here, so callers need no second test.
bool present(const Text& text) {
    return text.has_value() && !text->empty();
}

// Overwrites a secret before it is dropped.
void wipe(std::string& secret) {
    // clear() alone only sets the length to zero and would leave the old characters in the buffer,
    // so they are overwritten first.
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

}  // namespace

// For the parent "/home/ann" the value is "/home/ann/Corvana". The silent run and startSyncing()
// both store this form.
std::string syncFolderSettingFor(const stdfs::path& parent) {
    // The engines read the setting as the sync folder itself.
    return (parent / RegistrationProgressView::SYNC_FOLDER_NAME).string();
}

namespace {
// A failure box's words on one line.
std::string reasonOf(const std::string& title, const std::string& message) {
    std::string reason = withoutSurroundingBlanks(title) + ": " + withoutSurroundingBlanks(message);
    // Line feeds left inside the texts become one space each, so a message "First\nSecond" ends as
    // "First Second".
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    return reason;
}
}  // namespace

// Hooks with a default are filled in here, so later code calls them without a test. The others
// (silent, leaveSilentMode, certName, loginWindow, startUI) may stay empty and are tested where
// they are used. whiteLabel is kept as a reference and must outlive the view. folderPath_ starts
// at the home folder, which gives a silent run, or a user who never browses, a parent folder.
RegistrationProgressView::RegistrationProgressView(RegistrationPages* pages, std::shared_ptr<UiDispatcher> ui,
                                                   MessageService* messages, FolderChooser* chooser,
                                                   const WhiteLabel& whiteLabel, RegistrationEntries entries,
                                                   Hooks hooks)
    : pages_(pages),
      ui_(std::move(ui)),
      messages_(messages),
      chooser_(chooser),
      whiteLabel_(whiteLabel),
      entries_(std::move(entries)),
      hooks_(std::move(hooks)),
      folderPath_(platform::current().homeFolder()) {
    if (!hooks_.nearestVault) hooks_.nearestVault = [] { return Text(DunmereIPHelper().nearestAnsweringDunmere()); };
    if (!hooks_.replaceKeptState) hooks_.replaceKeptState = QuillonLauncher::replaceKeptDatabases;
    if (!hooks_.loadBackupPolicy) hooks_.loadBackupPolicy = PolicyManagementServerHelper::loadBackupPolicyElement;
    if (!hooks_.checkCertificate) {
        hooks_.checkCertificate = [](CloudRegistrationUtility& registration, const std::string& name) {
            return registration.checkDeviceCertAuthentication(name);
        };
    }
    if (!hooks_.createShortcuts) {
        // The application name is captured as a value instead of through this, so the hook does
        // not depend on the view that holds it.
        hooks_.createShortcuts = [appName = whiteLabel.REGVIEW_APPNAME](const std::string& folder) {
            ShortcutHelper::createDesktopShortCut(folder, Text(appName));
            ShortcutHelper::createFavouritesShortcut(folder, Text(appName));
        };
    }
}

// Covers a view whose run was never started; after a run the password is already empty and this
// does nothing.
RegistrationProgressView::~RegistrationProgressView() {
    wipe(entries_.password);
}

// The thread's closure holds a reference to the view, and nothing joins the thread. The view must
// already be owned by a shared_ptr, because the posting methods call shared_from_this().
void RegistrationProgressView::start(std::shared_ptr<RegistrationProgressView> view) {
    std::thread([view = std::move(view)] { view->run(); }).detach();
}

// ---- Posting to the window ------------------------------------------------------

void RegistrationProgressView::post(std::function<void(RegistrationPages&)> change, const char* withoutDisplay) {
    // Without a window the change is dropped; a null withoutDisplay means that this happens
    // without a log line.
    if (pages_ == nullptr || !ui_) {
        if (withoutDisplay != nullptr) registrationProgressViewLog()->info("{}", withoutDisplay);
        return;
    }
    // The closure keeps the view alive until the user-interface thread has run it. As that happens
    // after the caller has moved on, a change must capture values, not references to the caller's
    // locals. pages_ is a plain pointer and must still be valid then.
    ui_->post([self = shared_from_this(), change = std::move(change)] { change(*self->pages_); });
}

// The lock keeps the log line and the post of one state together when several threads call this. A
// state other than the two tested changes nothing.
void RegistrationProgressView::update(int state) {
    std::lock_guard lock(updateMutex_);
    if (state == SEARCHING_CLOUD) {
        registrationProgressViewLog()->info(">>>>>>>>>>>>>>>>>> SEARCHING_CLOUD");
        post([status = whiteLabel_.REGVIEWPROGRESS_CONNECTING_LABEL](
                 RegistrationPages& pages) { pages.showSearching(status); },
             nullptr);
    } else if (state == VALIDATING_USER) {
        registrationProgressViewLog()->info(">>>>>>>>>>>>>>>>>> VALIDATING_USER");
        post([](RegistrationPages& pages) { pages.showValidating(L::VALIDATING_CREDENTIALS_LABEL); }, nullptr);
    }
}

void RegistrationProgressView::showFailedToRegisterMessageBox(const std::string& title, const std::string& message) {
    // Set before the display test, so failure() has the reason in silent mode too.
    failure_.set(reasonOf(title, message));
    if (pages_ == nullptr || !ui_) {
        registrationProgressViewLog()->info("Display is null in show Failed To Register Message Box; ");
        return;
    }
    // The box is posted, not awaited: the run goes on while the user-interface thread shows it.
    // messages_ is tested separately because it can be null even when there is a pages view. Login
    // is enabled only after warning() has returned.
    ui_->post([self = shared_from_this(), title, message] {
        if (self->messages_ != nullptr) self->messages_->warning(title, message);
        self->pages_->setLoginEnabled(true);
        self->pages_->setHeading("");
        self->pages_->setHeading(self->whiteLabel_.REGVIEW_CONNECT_TO_LABEL);
    });
}

// Brings back the login form; the window itself stays open. Failure paths call this after posting
// their box.
void RegistrationProgressView::closeShell() {
    registrationProgressViewLog()->info("Trying to close shell ");
    post([](RegistrationPages& pages) { pages.showForm(); }, " Display is null while closing Shell;");
}

void RegistrationProgressView::showFolderSelectionPage() {
    // The folder text is made here, on the calling thread, before the page exists. A later
    // browse() changes folderPath_ on the user-interface thread, and the posted change does not
    // read that field.
    post([folder = shownFolder()](RegistrationPages& pages) { pages.showFolderPage(folder); },
         "Display is null while showing Folder Selection Page");
}

std::string RegistrationProgressView::shownFolder() const {
    return (folderPath_ / SYNC_FOLDER_NAME).string();
}

// ---- The run -------------------------------------------------------------------

void RegistrationProgressView::run() {
    try {
        runSteps();
    } catch (const std::exception& e) {
        // The user gets the form back with Login enabled instead of a page
        // that never changes again.
        registrationProgressViewLog()->error("Exception occurred during connection to cloud {}", e.what());
        // The exception may have come before runSteps() reached its own reset of this flag.
        continueSearchDisplay_ = false;
        showFailedToRegisterMessageBox(L::DEVICE_REGISTRATION_ERROR_TITLE(whiteLabel_),
                                       L::DEVICE_REGISTRATION_ERROR_MESSAGE(whiteLabel_));
        closeShell();
    }
    // The early returns of runSteps() and a caught exception both lead here, so the password goes
    // whichever way the run ended.
    wipe(entries_.password);
}

void RegistrationProgressView::runSteps() {
    // Asked once and remembered: when silentFallback() leaves silent mode, the launcher's flag
    // changes but this run keeps acting as a silent one.
    silent_ = hooks_.silent && hooks_.silent();
    if (!silent_) post([](RegistrationPages& pages) { pages.showProgressPage(); }, nullptr);
    registrationProgressViewLog()->info("Starting cloud registration ");
    const std::string keystore = orEmpty(SettingHelper::getKeystorePath());
    // A silent account registers without a password.
    const Text password = entries_.password.empty() ? std::nullopt : Text(entries_.password);
    CloudRegistrationUtility registration(Text(entries_.cloudName), Text(entries_.deviceName), Text(entries_.userName),
                                          password, keystore);
    registrationProgressViewLog()->info("Searching for cloud ");
    update(SEARCHING_CLOUD);
    if (!registration.searchForPublicIpOfCloud()) {
        // Without a default vault server (the shipped white-label file) or
        // when none answers, the lookup's word decides: a lookup that
        // answered without the cloud means an unknown name, one that did not
        // answer a failing network.
        const Text vault = whiteLabel_.MAIN_KDMX_DOMAIN.empty() ? Text() : hooks_.nearestVault();
        if (!present(vault)) {
            const RegistrationFailure failure = registration.lookupUnanswered() ? cloudNotReachableFailure(whiteLabel_)
                                                                                : unknownCloudFailure(whiteLabel_);
            registrationProgressViewLog()->error("{}", failure.logLine);
            showFailedToRegisterMessageBox(failure.title, failure.message);
            closeShell();
            return;
        }
        // The run goes on with the vault's address in both places. decipherResponseTo() reads the
        // addresses back from the registration object and stores them as settings.
        registration.setCloudPublicIP(vault);
        registration.setGaeCloudLocalIP(vault);
    }
    update(VALIDATING_USER);
    registrationProgressViewLog()->info("Registering Cloud");
    registration.productVersion = SettingHelper::getProductVersion();
    const Text osName = Text(platform::current().osName());
    // The "false" asks for a plain registration; the retry below sends "true" to register anew
    // although another device is known.
    DeviceRegTo result = registration.registerDeviceForCloud(std::nullopt, osName, "false", keystore);
    continueSearchDisplay_ = false;
    post([](RegistrationPages& pages) { pages.stopAnimation(); }, nullptr);
    registrationProgressViewLog()->info("Registering device");
    // Call this once for each answer: besides giving the outcome it stores the token and settings
    // or posts the failure box. For example, a first answer USER_DEVICE_ALREADY_REGISTERED gives
    // ANOTHER_DEVICE and leads to the second request, and CREATED_RESPONSE to that one gives
    // REGISTERED.
    int outcome = decipherResponseTo(result, registration);
    if (outcome == ANOTHER_DEVICE) {
        result = registration.registerDeviceForCloud(std::nullopt, osName, "true", keystore);
        outcome = decipherResponseTo(result, registration);
        if (outcome == ANOTHER_DEVICE) {
            // Answered "another device" even when asked to register anew:
            // the user gets a reason and the form back.
            registration.forgetPassword();
            showFailedToRegisterMessageBox(L::DEVICE_REGISTRATION_ERROR_TITLE(whiteLabel_),
                                           L::DEVICE_REGISTRATION_ERROR_MESSAGE(whiteLabel_));
            closeShell();
            return;
        }
    }
    // The password is kept until this point because the second request may need it; the steps
    // below work with the stored token or the certificate.
    registration.forgetPassword();
    wipe(entries_.password);
    // decipherResponseTo() has already dealt with the reason, so only the form has to come back.
    if (outcome == FAILED) {
        closeShell();
        return;
    }
    if (outcome != REGISTERED) return;
    registrationProgressViewLog()->info("Registering device successful");
    // The new token replaced the old one: local state kept from an earlier
    // registration goes before the new one is stored.
    hooks_.replaceKeptState();
    // These values come from the last answer, which is the second one after a retry.
    // applyChangesToSharedPreferences() writes the settings out later: at the end of this method
    // in a silent run, in startSyncing() otherwise.
    SettingHelper::setDeviceUUId(result.deviceUUId);
    SettingHelper::setRestoreEnabled(result.restoreEnabled);
    SettingHelper::setIsExternalStorageSelected(result.isExternalStorageSelected);
    SettingHelper::setUiVersion(result.uiVersion);
    // False means that the certificate check failed and the credentials were withdrawn, so neither
    // the sync tables nor the folder page may follow.
    if (!prepareBackupSide(registration, result)) return;
    // Done before the folder page is posted, because the user can press "Start Syncing" as soon as
    // that page shows.
    prepareSyncSide();
    if (!silent_) {
        showFolderSelectionPage();
    } else {
        // Nobody can choose a folder in a silent run, so the parent is still the home folder set
        // by the constructor.
        SettingHelper::setCorvanaSyncFolder(Text(syncFolderSettingFor(folderPath_)));
        // Held until the end of this block, so the write happens under the settings' own lock. A
        // failed write is logged and does not undo the registration.
        std::lock_guard settings(SettingHelper::classLock());
        if (!SettingHelper::applyChangesToSharedPreferences(true))
            registrationProgressViewLog()->error("The settings were not written");
    }
    registrationProgressViewLog()->info("Closed registration UI");
}

// Turns the server's status into FAILED, REGISTERED or ANOTHER_DEVICE. ANOTHER_DEVICE is returned
// without a box because runSteps() first tries again and reports only a second such answer.
int RegistrationProgressView::decipherResponseTo(const DeviceRegTo& result, CloudRegistrationUtility& registration) {
    switch (result.status) {
        case OssoryClientConstants::CREATED_RESPONSE:
            try {
                const Text token = registration.getToken();
                // An empty token is treated like a missing one. The throw ends in the catch below,
                // so the caller sees FAILED and not an exception.
                if (!present(token)) throw std::runtime_error("the answer holds no token");
                // Registered with the logging before the token is written to its file or any later
                // step can log an error.
                logging::registerSecret(*token);
                SettingHelper::createTokenFile(*token);
                // Reading the file back catches a write that failed without an exception: a
                // missing or different token stops the registration here.
                if (SettingHelper::readTokenFromFile() != token) throw std::runtime_error("the token was not stored");
                SettingHelper::refresh();
                SettingHelper::setLocalIpAddress(registration.getCloudLocalIP());
                SettingHelper::setPublicIpAddress(registration.getCloudPublicIP());
                SettingHelper::setGaeLocalIpAddress(registration.getGaeCloudLocalIP());
                SettingHelper::setCloudName(result.cloudName);
                SettingHelper::setUserName(Text(entries_.userName));
                // The local address is used when it is present and not empty, otherwise the
                // preferred one. prepareBackupSide() later takes this setting as the host for its
                // requests.
                SettingHelper::setCurrentCloudIpAddress(present(registration.getCloudLocalIP())
                                                            ? registration.getCloudLocalIP()
                                                            : registration.getPrefferedIP());
                const auto port = registration.getPrefferedPort();
                // A missing port is stored as no value instead of a number; a port 8443 becomes
                // the text "8443".
                SettingHelper::setCurrentHttpsPort(port ? Text(std::to_string(*port)) : std::nullopt);
                // The name comes from the server's answer, not from what the user entered. If
                // either nested element is missing, the device name is stored as absent.
                Text deviceName;
                if (result.deviceRegistrationElement && result.deviceRegistrationElement->deviceElement) {
                    deviceName = result.deviceRegistrationElement->deviceElement->deviceName;
                }
                SettingHelper::setDeviceName(deviceName);
                return REGISTERED;
            } catch (const std::exception& e) {
                // Everything thrown in the block above ends here, a missing token included, and is
                // shown with the file-system message; the log line holds the actual cause.
                registrationProgressViewLog()->error("Exception in create token file: {}", e.what());
                showFailedToRegisterMessageBox(L::DEVICE_REGISTRATION_ERROR_TITLE(whiteLabel_),
                                               L::DEVICE_REGISTRATION_FILE_SYSTEM_ERROR);
                return FAILED;
            }
        case OssoryClientConstants::USER_DEVICE_ALREADY_REGISTERED:
            registrationProgressViewLog()->info("Another device is already registered");
            return ANOTHER_DEVICE;
        case OssoryClientConstants::USERNAME_PASSWORD_AUTHENTHICATION_FAILED:
            // A silent run has no form in which to correct the password, so it opens the login
            // window instead of posting a box. FAILED is returned even if that window led to a
            // registration: runSteps() then stops and does not store its own refused answer over
            // it. An interactive run takes the common path below.
            if (silent_) {
                silentFallback();
                return FAILED;
            }
            break;
        default:
            break;
    }
    // A null response counts as an unreachable cloud only if the registration object confirms it;
    // otherwise the status alone picks the failure. If there is none for the status, the result is
    // still FAILED, but without a box.
    const auto failure = result.status == OssoryClientConstants::NULL_RESPONSE && registration.cloudUnreachable()
                             ? std::optional(cloudNotReachableFailure(whiteLabel_))
                             : registrationFailureFor(result.status, whiteLabel_);
    if (failure) {
        registrationProgressViewLog()->error("{}", failure->logLine);
        showFailedToRegisterMessageBox(failure->title, failure->message);
    }
    return FAILED;
}

void RegistrationProgressView::silentFallback() {
    // Holds unless the user registers in the login window.
    failure_.set(reasonOf(L::USER_VERIFICATION_TITLE, L::USER_VERIFICATION_MESSAGE));
    // pages_ is not tested, because a silent run has none; the dispatcher and the hook are enough
    // to open the window.
    if (!hooks_.loginWindow || !ui_) {
        // Nobody could see or use a login window: the registration ends
        // unregistered, with the reason above.
        registrationProgressViewLog()->info("No display for the login window: the silent registration ends");
        return;
    }
    // Comes before the window opens, so that a registration started from it already finds silent
    // mode off.
    if (hooks_.leaveSilentMode) hooks_.leaveSilentMode();
    // Widgets live on the user-interface thread: the window opens there and
    // this run waits until it is closed.
    ui_->postAndWait(hooks_.loginWindow);
    // All three values must be there. A window closed after the token was stored but with no sync
    // folder set still counts as unregistered.
    if (!(SettingHelper::readTokenFromFile() && SettingHelper::getCloudName() &&
          SettingHelper::getCorvanaSyncFolder())) {
        registrationProgressViewLog()->info("The login window closed without a registration");
        return;
    }
    registrationProgressViewLog()->info("Registration complete");
    registrationProgressViewLog()->info("inside RegView part");
    // An exception is held here because run() would otherwise report this finished registration as
    // failed.
    try {
        if (hooks_.startUI) hooks_.startUI();
    } catch (const std::exception& e) {
        registrationProgressViewLog()->error("Exception in startUI {}", e.what());
    }
}

// Takes over the folders already backed up on the server, then the backup policy, and last checks
// the certificate if the policy side asks for it. Returns true when the registration stands and
// false only after failedCertificateCheck() has withdrawn it. With a policy answer of "false" it
// returns true at once, without loading a policy or checking a certificate.
bool RegistrationProgressView::prepareBackupSide(CloudRegistrationUtility& registration, const DeviceRegTo& result) {
    const std::string keystore = orEmpty(SettingHelper::getKeystorePath());
    const std::string host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
    const stdfs::path backupDb = orEmpty(SettingHelper::getBackUpDbUrl());
    BackupAdapter adapter(orEmpty(SettingHelper::getCloudName()), keystore);
    BackUpFolderDAOImpl folders(backupDb);
    const auto list =
        adapter.getListOfBackedUpFolders(host, registration.getPrefferedPort(), SettingHelper::readTokenFromFile());
    // No list and an empty list are treated alike: the folder settings stay as they are and no
    // rows are added.
    if (list && !list->fileElementList.empty()) {
        SettingHelper::setAddPreConfiguredFoldersForBackup();
        std::vector<std::string> names;
        std::set<std::string> paths;
        // The table must exist before the loop inserts into it.
        folders.createBackUpTable();
        const std::string separator = platform::current().fileSeparator();
        for (const auto& element : list->fileElementList) {
            if (!element) continue;
            // "/home/ann", "/" and "docs" give "/home/ann/docs". A missing part becomes empty
            // text, so the separator is there in either case.
            const std::string path = orEmpty(element->fileCompletePath) + separator + orEmpty(element->fileName);
            names.push_back(path);
            BackupFolderTO row;
            row.folderPath = Text(path);
            row.policyName = Text("");
            folders.insertAParentFolder(row);
            // names keeps the server's order and repeats, while the set holds each path once: a
            // folder listed twice gives two names and one path.
            paths.insert(path);
        }
        SettingHelper::saveBackedUpFodlersList(StringList(std::move(names)));
        SettingHelper::setBackupFolderTOsExistingFolderPaths(std::move(paths));
    }
    // Also needed when the server listed no folders. After a list this is the second call, so it
    // has to cope with an existing table.
    folders.createBackUpTable();
    const std::string enabled =
        adapter.isBackupPolicyEnabled(host, SettingHelper::getUserName(), SettingHelper::getDeviceUUId());
    // The answer is stored as received; only the test below ignores letter case.
    SettingHelper::setIsEnableBackupPolicy(Text(enabled));
    if (!equalsIgnoringCase(enabled, "true")) return true;

    // The policy is stored now, before the agent's first start creates the
    // databases: every table it writes is made first.
    BackupPolicyDAOImpl(backupDb).createPolicyTables();
    Text deviceName;
    if (result.deviceRegistrationElement && result.deviceRegistrationElement->deviceElement) {
        deviceName = result.deviceRegistrationElement->deviceElement->deviceName;
    }
    hooks_.loadBackupPolicy(deviceName);
    if (!SettingHelper::isDCMEnabled()) return true;
    const std::string certName = hooks_.certName ? hooks_.certName() : std::string();
    // Starts as false, so an empty certificate name, or no hook to supply one, ends like a failed
    // check.
    bool passed = false;
    if (certName.empty()) {
        registrationProgressViewLog()->error("certAuthentication Error and cert name is empty");
    } else {
        registrationProgressViewLog()->info("Checking device certificate authentication");
        passed = hooks_.checkCertificate(registration, certName);
        if (!passed) registrationProgressViewLog()->error("certAuthentication Error");
    }
    if (passed) return true;
    failedCertificateCheck();
    return false;
}

void RegistrationProgressView::failedCertificateCheck() {
    // A device that failed the check must not start as registered: the token
    // and the registration values go before the user is told.
    SettingHelper::deleteTokenFile();
    // With the token and cloud name gone, a silent run waiting in silentFallback() also sees that
    // its login window did not complete a registration.
    SettingHelper::setCloudName(std::nullopt);
    SettingHelper::setUserName(std::nullopt);
    SettingHelper::setDeviceName(std::nullopt);
    SettingHelper::setDeviceUUId(std::nullopt);
    SettingHelper::setCurrentCloudIpAddress(std::nullopt);
    showFailedToRegisterMessageBox(L::DEVICE_CERT_AUTH_FAILED_TITLE, L::DEVICE_CERT_AUTH_FAILED_MESSAGE);
    closeShell();
}

// Creates the tables in the database that getSyncdburl() names. Both silent and interactive runs
// need them, so this comes before runSteps() separates the two.
void RegistrationProgressView::prepareSyncSide() {
    SyncPolicyDAOImpl sync(orEmpty(SettingHelper::getSyncdburl()));
    sync.createSyncPolicyTable();
    sync.createInclusionsTable();
    sync.createShareTable();
}

// ---- The sync-folder page --------------------------------------------------------

void RegistrationProgressView::browse() {
    const stdfs::path home = platform::current().homeFolder();
    std::optional<stdfs::path> chosen;
    if (chooser_ != nullptr) {
        chosen = chooser_->chooseFolder(L::SELECT_FOLDER_TEXT_DIRECTORYDIALOG, L::SELECT_FOLDER_MESSAGE_DIRECTORYDIALOG,
                                        home);
    }
    // A cancelled dialog, an empty choice and a missing chooser all give the home folder, not the
    // previous choice: after picking "/data", browsing again and cancelling leads back to home.
    folderPath_ = chosen && !chosen->empty() ? *chosen : home;
    // Only the displayed text is made absolute; folderPath_ keeps the path as it was chosen.
    if (pages_ != nullptr) pages_->setShownFolder(stdfs::absolute(folderPath_ / SYNC_FOLDER_NAME).string());
}

// Completes an interactive registration with the folder last chosen. On false the window stays
// open, so the user can pick another folder and press the button again, which runs all these steps
// anew.
bool RegistrationProgressView::startSyncing() {
    SettingHelper::initiateAndCreateDatabases();
    SettingHelper::setCorvanaSyncFolder(Text(syncFolderSettingFor(folderPath_)));
    const stdfs::path folder = folderPath_ / SYNC_FOLDER_NAME;
    std::error_code ec;
    // The result is not looked at, because create_directories also returns false for a folder that
    // already exists. The is_directory test decides, and the error_code forms keep file-system
    // errors from being thrown on the user-interface thread.
    stdfs::create_directories(folder, ec);
    if (!stdfs::is_directory(folder, ec)) {
        // Also a plain file of that name: the sync folder must be a folder.
        registrationProgressViewLog()->error("The sync folder {} cannot be made", folder.string());
        if (messages_ != nullptr) {
            messages_->information(L::FOLDER_CREATION_FAILED_TEXT_MESSAGEBOX,
                                   L::FOLDER_CREATION_FAILED_MESSAGE_MESSAGEBOX);
        }
        return false;
    }
    if (platform::current().isWindows()) {
        hooks_.createShortcuts(folder.string());
        registrationProgressViewLog()->info("Created shortcut.");
    }
    {
        // The inner block releases the settings lock before the window is disposed of.
        std::lock_guard settings(SettingHelper::classLock());
        if (!SettingHelper::applyChangesToSharedPreferences(true))
            registrationProgressViewLog()->error("The settings were not written");
    }
    if (pages_ != nullptr) pages_->disposeRegistrationUI();
    return true;
}

}  // namespace quillon
