/*
 * Takes the agent from its arguments to a running tray and down again. main() loads the settings,
 * opens the logs, takes the single-instance lock and starts the normal or the silent way; a device
 * that is registered then normally goes on to startCrawlThreadAndUI(), which brings up timers,
 * listener and tray. The collaborators in options_ can be replaced, and the constructor fills the
 * empty ones. mutex_ guards the instance lock and the two launcher timers, textMutex_ the texts.
 * The order matters: settings before the paths taken from them, the lock before the databases, and
 * beginStart() before armLauncherTimers().
 */
#include "agent/QuillonLauncher.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include "agent/Blanks.h"
#include "agent/QuillonThreadHelper.h"
#include "api/CloudRegistrationUtility.h"
#include "api/HttpTransport.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseBootstrap.h"
#include "model/Exceptions.h"
#include "model/NotificationHelper.h"
#include "model/PropertyHelper.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/LogFlush.h"
#include "platform/LogLevel.h"
#include "platform/Platform.h"
#include "platform/WorkerPool.h"
#include "service/ServiceConfig.h"
#include "settings/SettingHelper.h"
#include "settings/SharedPreferences.h"
#include "settings/ShellExtensionUpgrader.h"
#include "settings/ShortcutHelper.h"
#include "settings/WindowsSettingsHelper.h"
#include "status/AgentServices.h"
#include "status/CloudAddressServices.h"
#include "status/DeviceReset.h"
#include "status/DirectoryRefreshHelper.h"
#include "status/IconOverlayHelper.h"
#include "status/PolicyManagementServerHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger quillonLauncherLog{"QuillonLauncher"};

namespace stdfs = std::filesystem;

std::string describe(const std::exception& e) {
    // Exceptions of this family carry an optional text of their own, which orNull() makes
    // printable; the others give what().
    if (const auto* base = dynamic_cast<const BaseException*>(&e)) return orNull(base->getMessage());
    return e.what();
}

// Stores the user name the server has for this device (kept when it cannot be read).
void storeServerUserName(const std::function<std::optional<std::string>()>& serverUserName) {
    // A standard exception ends here in the log, so a server that cannot be reached does not stop
    // the start or the background job that calls this.
    try {
        if (auto user = serverUserName()) SettingHelper::setUserName(Text(*user));
    } catch (const std::exception& e) {
        quillonLauncherLog()->error("The device details were not read: {}", describe(e));
    }
}

// The first update check's delay: a minute unless the installation says otherwise.
std::chrono::milliseconds updateFirstDelay() {
    std::string complaint;
    // A bad setting is reported through complaint while a delay still comes back, so it is logged
    // and the update timer is armed all the same.
    const std::chrono::milliseconds delay(positiveSetting(QuillonLauncher::UPDATE_FIRST_DELAY_KEY, complaint));
    if (!complaint.empty()) quillonLauncherLog()->error("{}", complaint);
    return delay;
}

}  // namespace

// The order counts: the seams are completed before plugIn() hands them to the runtime, and the
// exit is settled before a new runtime is built on it. An exit given in the options wins over the
// one of a given runtime; without either a new one is made.
QuillonLauncher::QuillonLauncher(Options options) : options_(std::move(options)) {
    options_.seams.fillDefaults();
    if (!options_.exit)
        options_.exit = options_.runtime ? options_.runtime->agentExit() : std::make_shared<AgentExit>();
    runtime_ = options_.runtime ? options_.runtime : std::make_shared<AgentRuntime>(options_.exit);
    runtime_->plugIn(options_.seams);
    if (!options_.clock) options_.clock = steadyTimerClock();
    if (!options_.initiateSettings) {
        options_.initiateSettings = [] {
            // The services are installed only after the settings were loaded. A false goes back to
            // main() or beginStart(), which then give up the start.
            if (!WindowsSettingsHelper::initiateSettings()) return false;
            installAgentServices();
            installCloudAddressServices();
            return true;
        };
    }
    if (!options_.configureLogFiles)
        options_.configureLogFiles = [](const stdfs::path& f) { logging::configureFiles(f); };
    if (!options_.serverUserName) {
        options_.serverUserName = []() -> std::optional<std::string> {
            auto details = PolicyManagementServerHelper::getsServerBackupDeviceDetails();
            if (details && details->userName) return *details->userName;
            return std::nullopt;
        };
    }
    if (!options_.updateCloudAddress) options_.updateCloudAddress = [] { SettingHelper::checkAndUpdateIpAddress(); };
    if (!options_.startDirectoryListener)
        options_.startDirectoryListener = [] { IconOverlayHelper().startDirectoryListener(); };
    if (!options_.refreshDirectory) options_.refreshDirectory = [] { DirectoryRefreshHelper().refreshDirectory(); };
    if (!options_.sleep) {
        options_.sleep = [](std::chrono::milliseconds d, std::stop_token stop) {
            return platform::current().sleeper().sleepFor(d, stop);
        };
    }
    updateTask_ = std::make_shared<UpdateTask>(*this);
    // The hook holds a bare pointer to this launcher, while a runtime given in the options can
    // outlive it. That is why the destructor replaces the hook with an empty one.
    runtime_->resetHooks()->setStopLauncherTimers([this] { stopTimers(); });
}

// Feed and timers stop while the launcher's members still exist. After a normal end stopTimers()
// has run before; it then finds both launcher timers gone.
QuillonLauncher::~QuillonLauncher() {
    runtime_->statusFeed().stop();
    stopTimers();
    // A reset after this launcher has gone finds no launcher timers.
    runtime_->resetHooks()->setStopLauncherTimers({});
}

AgentControl& QuillonLauncher::control() {
    return *runtime_;
}

// Returned by value, so the caller's copy stays valid when another thread sets a new text after
// the lock is released.
std::string QuillonLauncher::isSilent() const {
    std::lock_guard lock(textMutex_);
    return isSilent_;
}
void QuillonLauncher::setIsSilent(std::string value) {
    std::lock_guard lock(textMutex_);
    isSilent_ = std::move(value);
}
std::string QuillonLauncher::certName() const {
    std::lock_guard lock(textMutex_);
    return certName_;
}

bool QuillonLauncher::initiateSettings() {
    return options_.initiateSettings();
}

// ---- Entry point ----------------------------------------------------------------

int QuillonLauncher::main(const std::vector<std::string>& args) {
    if (!initiateSettings()) {
        quillonLauncherLog()->error("Error in  initialize settings");
        return AgentExit::FAILED;
    }
    configureLogging();
    try {
        validateOnlyOneInstanceIsRunning();
        // Added only once the lock is held: an instance that was refused leaves no handler behind
        // for a lock it does not own.
        options_.exit->addExitHandler([this] { unlockFile(); });
        quillonLauncherLog()->info("Application started");
        setAsideDamagedDatabases();
        // The inner try keeps a failed upgrade or link from ending the start: the agent goes on
        // without it.
        try {
            ShellExtensionUpgrader::upgradeShellExtensions(options_.workingFolder);
            // The shell libraries the agent loads from the maker folder.
            ShortCutService::linkInstalledLibraries();
        } catch (const std::exception& e) {
            quillonLauncherLog()->error("Exception {}", e.what());
        }
        quillonLauncherLog()->info("arg lngth {}", args.size());
        for (const auto& word : args) quillonLauncherLog()->info("{}", word);

        int code = 0;
        if (!args.empty() && args[0] == SILENT) {
            // args[1] is the cloud name and args[2] the certificate alias, so three words are
            // needed with the switch itself. Fewer throw into the catch below, and main() returns
            // FAILED before a registration is tried.
            if (args.size() < 3) {
                throw CrawlAdapterException(Text("The silent start needs the cloud name and the certificate alias"));
            }
            setIsSilent(args[0]);
            {
                std::lock_guard lock(textMutex_);
                certName_ = args[2];
            }
            quillonLauncherLog()->info("CloudName for silent{}cert Name&&&&&{}", args[1], args[2]);
            code = startTolvaneUI(args[1]);
            if (code != 0) return code;
            quillonLauncherLog()->info("After starting UI silently");
        } else {
            {
                std::lock_guard lock(textMutex_);
                certName_ = PropertyHelper::values().CERT_FILE_ALIAS;
            }
            code = startUI();
            if (code != 0) return code;
            quillonLauncherLog()->info("After starting UI");
        }
        quillonLauncherLog()->info("Exiting");
        return AgentExit::OK;
    } catch (const std::exception& e) {
        quillonLauncherLog()->error("Exception in Main : {}", describe(e));
        // A second instance is not treated as a failure: a refused lock gives OK, any other
        // exception that arrives here gives FAILED.
        return lockRefused_ ? AgentExit::OK : AgentExit::FAILED;
    }
}

void QuillonLauncher::configureLogging() {
    const stdfs::path product = orEmpty(SettingHelper::getCorvanaQuillonAppDataFolderUrl());
    if (product.empty()) return;
    try {
        options_.configureLogFiles(product);
        // Comes after the files were opened. If opening them throws, this line is skipped and the
        // console setting stays as it was.
        logging::setConsole(false);
    } catch (const std::exception& e) {
        quillonLauncherLog()->error("The log files cannot be opened: {}", e.what());
    }
    const stdfs::path file = product / LOGGING_FILE;
    std::error_code ec;
    // The file is optional. Without it, without the level key or with a level that cannot be
    // parsed, the current level stays.
    if (!stdfs::is_regular_file(file, ec)) return;
    try {
        const auto properties = parseProperties(platform::readWholeFile(file));
        if (auto it = properties.find(LOGGING_LEVEL_KEY); it != properties.end()) {
            if (auto level = logging::parseLevel(withoutSurroundingBlanks(it->second))) {
                logging::setLevel(*level);
            } else {
                quillonLauncherLog()->warn("Unknown log level {} in {}", it->second, file.string());
            }
        }
    } catch (const std::exception& e) {
        quillonLauncherLog()->warn("The logging configuration cannot be read: {}", e.what());
    }
}

// ---- Single-instance lock ------------------------------------------------------

void QuillonLauncher::validateOnlyOneInstanceIsRunning() {
    mainAppFile_ = stdfs::path(orEmpty(SettingHelper::getMainLockUrl()));
    // Thrown with lockRefused_ still false, so main() ends with FAILED here and does not take it
    // for a running instance.
    if (mainAppFile_.empty()) throw std::runtime_error("The lock file has no path");
    auto lock = platform::InstanceLock::acquire(mainAppFile_);
    if (!lock) {
        // Set before the throw, because the exception's type alone does not tell main() that the
        // lock was refused.
        lockRefused_ = true;
        throw CrawlAdapterException(Text(INSTANCE_EXISTS));
    }
    std::lock_guard guard(mutex_);
    mainAppLock_ = std::move(lock);
}

// Called as an exit handler. A second call finds no lock and returns. The reset at the end also
// follows a failed delete, so the lock object is given up either way.
void QuillonLauncher::unlockFile() {
    std::lock_guard guard(mutex_);
    quillonLauncherLog()->info("Running during app shutdown");
    if (!mainAppLock_) return;
    try {
        mainAppLock_->releaseAndDelete();
    } catch (const std::exception& e) {
        quillonLauncherLog()->error("{}", e.what());
    }
    mainAppLock_.reset();
}

// ---- Normal and silent start ---------------------------------------------------

bool QuillonLauncher::isRegistered() {
    // A device counts as registered when the token, the cloud name and the sync folder are all
    // present. Only their presence is tested: an empty but present text would pass. The token is
    // made known to the logger as a secret on the way.
    const Text token = SettingHelper::readTokenFromFile();
    if (token) logging::registerSecret(*token);
    return token.has_value() && SettingHelper::getCloudName().has_value() &&
           SettingHelper::getCorvanaSyncFolder().has_value();
}

// main() has already run the same settings step, so a replacement for options_.initiateSettings
// must bear a second call. Both starts have to come through here before startCrawlThreadAndUI(),
// since the launcher timers are made here.
bool QuillonLauncher::beginStart() {
    if (!initiateSettings()) {
        quillonLauncherLog()->error("Error in  initialize settings");
        options_.exit->exit(AgentExit::FAILED);
        return false;
    }
    std::lock_guard guard(mutex_);
    // The timers are only created here. armLauncherTimers() schedules them later and passes over
    // one that stopTimers() has taken away in the meantime.
    activityCleanUPTimer_ = std::make_unique<TaskTimer>("activityCleanUPTimer", options_.clock);
    upgradeCheckTimer_ = std::make_unique<TaskTimer>("upgradeCheckTimer", options_.clock);
    return true;
}

void QuillonLauncher::startRegistered() {
    quillonLauncherLog()->info("Registration Id is not null");
    startCrawlThreadAndUI(true);
}

int QuillonLauncher::startFailed(const std::exception& e) {
    quillonLauncherLog()->error("Exception in start UI: {}", describe(e));
    options_.exit->exit(AgentExit::FAILED);
    return AgentExit::FAILED;
}

int QuillonLauncher::startUI() {
    if (!beginStart()) return AgentExit::FAILED;
    try {
        quillonLauncherLog()->info("Loading UI");
        if (isRegistered()) {
            startRegistered();
        } else {
            deleteOldDatabasesUnlessKept();
            options_.seams.registration->loadRegistrationUI();
            quillonLauncherLog()->info("Registration complete");
            // The outcome of the registration window is read from the stored settings. If the user
            // closed it without registering, this is still false and no crawl starts.
            if (isRegistered()) {
                startCrawlThreadAndUI(true);
            } else {
                setServerBackupUser();
            }
        }
        stopTimers();
        return AgentExit::OK;
    } catch (const std::exception& e) {
        return startFailed(e);
    }
}

// The start without a window: a registered device goes to work as in startUI(). Otherwise the
// three names are checked, the silent registration is started, and isRegistered() is asked twice,
// right after the call and again after awaitSilentRegistration(). Each end without a registration
// gives FAILED, so the calling script can tell.
int QuillonLauncher::startTolvaneUI(const std::string& cloudName) {
    const std::string deviceName = getDeviceName();
    const std::string userName = platform::current().userName();
    quillonLauncherLog()->info("The user name is:{} DeviceName:{}", userName, deviceName);
    if (!beginStart()) return AgentExit::FAILED;
    try {
        quillonLauncherLog()->info("Loading UI");
        const Text token = SettingHelper::readTokenFromFile();
        if (token) logging::registerSecret(*token);
        quillonLauncherLog()->info("SettingHelper.readTokenFromFile()    :: {}", token ? "present" : "absent");
        quillonLauncherLog()->info("CloudName :: {}", orNull(SettingHelper::getCloudName()));
        quillonLauncherLog()->info("SyncFolder :: {}", orNull(SettingHelper::getCorvanaSyncFolder()));
        if (isRegistered()) {
            startRegistered();
        } else {
            quillonLauncherLog()->info("Started Registration");
            deleteOldDatabasesUnlessKept();
            quillonLauncherLog()->info(
                "user name and device name for silent instalation: {} UserName: {} cloudName: {}", deviceName, userName,
                cloudName);
            // Trimmed once for both the check and the registration, so they see the same text: "
            // cloud1 " is checked and registered as "cloud1".
            const std::string cloud = withoutSurroundingBlanks(cloudName),
                              device = withoutSurroundingBlanks(deviceName), user = withoutSurroundingBlanks(userName);
            bool valid = false;
            std::optional<std::string> failure;
            // An exception counts as invalid data. Its text is kept as the reason, and the general
            // sentence about empty names further down is used only when there was no exception.
            try {
                valid = CloudRegistrationUtility(Text(cloud), Text(device), Text(user), std::nullopt,
                                                 orEmpty(SettingHelper::getKeystorePath()))
                            .validateDataForSilent();
            } catch (const std::exception& e) {
                quillonLauncherLog()->error("{}", e.what());
                failure = e.what();
            }
            if (valid) {
                options_.seams.registration->startSilentRegistration(cloud, device, user);
            } else {
                quillonLauncherLog()->info("Exited because of field null or cert AuthenticateError");
                if (!failure) failure = "the cloud name, the computer's name or the user's name is empty";
            }
            if (isRegistered()) {
                quillonLauncherLog()->info("Registration complete");
                startCrawlThreadAndUI(true);
            } else {
                setServerBackupUser();
                // Waits only for a registration that was really started; with invalid data the
                // reason found above stays. An empty result makes silentRegistrationFailed() fall
                // back to its general sentence.
                if (valid) failure = options_.seams.registration->awaitSilentRegistration();
                if (!isRegistered()) {
                    // A deployment script learns from the exit status and
                    // standard error that this device is not registered.
                    stopTimers();
                    return silentRegistrationFailed(failure);
                }
                quillonLauncherLog()->info("Registration complete");
                // Refused silently, the user registered in the login window:
                // the agent starts its work as after a normal registration.
                if (isSilent() == FALSE) {
                    startCrawlThreadAndUI(true);
                } else {
                    setServerBackupUser();
                }
            }
        }
        stopTimers();
        return AgentExit::OK;
    } catch (const std::exception& e) {
        return startFailed(e);
    }
}

// The code is returned to main() and not given to options_.exit as in startFailed(). The reason
// goes to the log and to standard error, where a script can read it.
int QuillonLauncher::silentRegistrationFailed(const std::optional<std::string>& failure) {
    const std::string reason = failure.value_or("the device is not registered");
    quillonLauncherLog()->error("The silent registration failed: {}", reason);
    std::fprintf(stderr, "QuillonAgent: the silent registration failed: %s\n", reason.c_str());
    std::fflush(stderr);
    return AgentExit::FAILED;
}

// Leads from a registered device to the end of its tray, in an order that counts: the databases
// are created before their tables are altered and before the last crawl and backup times are
// loaded, and folders, marker and path file are made before the directory listener and the timers
// start. An exception goes up to the start that called, which turns it into FAILED.
void QuillonLauncher::startCrawlThreadAndUI(bool askUserName) {
    auto& seams = options_.seams;
    quillonLauncherLog()->info("Crawl Started");
    SettingHelper::initiateAndCreateDatabases();
    SettingHelper::alterTables();
    if (!SettingHelper::createUserFolders()) quillonLauncherLog()->error("Not every user folder could be made");
    NotificationHelper::setLastSyncTime(SettingHelper::loadLastSuccessfulCrawl());
    SettingHelper::setLastSuccessfulBackup(SettingHelper::loadLastSuccessfullBackup());
    quillonLauncherLog()->info("Started crawl for sync and backup");
    validateUserValidity();
    SettingHelper::createCorvanaPathFile();
    options_.startDirectoryListener();
    quillonLauncherLog()->info("Corvana directory listner started");
    // The backup and statistics timers start only with an enabled backup policy. The crawl limit
    // and the statistics flag are loaded first, so they are in place when the timers begin.
    if (orEmpty(SettingHelper::getIsEnableBackupPolicy()) == SettingHelper::TRUE_STRING) {
        SettingHelper::setBackupCrawlLimit(SettingHelper::loadBackupCrawlLimit());
        SettingHelper::setIsStatisticsEnabled(SettingHelper::loadStatisticsEnabled());
        seams.policyTimers->initiateBackupPolicyTimer();
        seams.policyTimers->initiateStatisticsTimer();
    }
    startServerSteps(askUserName);
    seams.policyTimers->initiateSyncPolicyTimer();
    seams.scheduler->initiateSyncTimer();
    quillonLauncherLog()->info("Initiated Sync Timer");
    armLauncherTimers();
    const auto& whiteLabel = PropertyHelper::values();
    if (whiteLabel.commandListenerEnabled()) {
        quillonLauncherLog()->info("before server listner");
        quillonLauncherLog()->info("PORT {}", whiteLabel.AGENT_LISTNER_PORT);
        // The stop handler is added after the start, so a start that throws leaves none. The
        // handler holds the listener itself and not this launcher.
        seams.listener->start(whiteLabel.AGENT_LISTNER_PORT);
        // However the agent ends, it takes no local command from then on.
        options_.exit->addExitHandler([listener = seams.listener] { listener->stopWithin(LISTENER_STOP_WAIT); });
        quillonLauncherLog()->info("after server listner");
    }
    quillonLauncherLog()->info("Load SystemTrayUI");
    // Lines below the warning level wait in the files' buffers: they are
    // written out now and then at most LOG_FLUSH_EVERY after they were
    // logged while the agent works (an idle agent does not wake for it).
    logging::flush();
    // Lives to the end of this method and so covers the tray's whole run; as a temporary it would
    // be gone at once.
    logging::FlushAfterWrites logFlush(LOG_FLUSH_EVERY);
    runtime_->statusFeed().start();
    // Has to come before loadSystemTray(), which holds this thread while the tray runs. The notice
    // is queued here and shown from the tray's loop.
    announceRebuiltDatabases();
    seams.tray->loadSystemTray();
    runtime_->statusFeed().stop();
}

// The name, the address and the backup timer follow one another in a single job. A failed name or
// address step is logged and the next one still runs, so a server that does not answer delays the
// backup timer but does not prevent it. The tray does not wait for any of this.
void QuillonLauncher::startServerSteps(bool askUserName) {
    quillonLauncherLog()->info("The start's server steps run in the background");
    // The job holds copies of what it uses: it may outlast the launcher by
    // the time its exchange takes to end after the stop.
    std::function<void()> refreshAddress;
    // Stays empty without a configured domain, and the job passes over an empty function. The same
    // holds for userName when askUserName is false.
    if (!PropertyHelper::values().MAIN_KDMX_DOMAIN.empty()) refreshAddress = options_.updateCloudAddress;
    runtime_->post("The start's server steps",
                   [userName = askUserName ? options_.serverUserName : nullptr,
                    refreshAddress = std::move(refreshAddress), scheduler = options_.seams.scheduler] {
                       if (userName) storeServerUserName(userName);
                       if (refreshAddress) {
                           try {
                               refreshAddress();
                           } catch (const std::exception& e) {
                               quillonLauncherLog()->error("The cloud address was not refreshed: {}", describe(e));
                           }
                       }
                       // An agent that ends meanwhile arms no timer.
                       if (ExchangeStopScope::current().stop_requested()) return;
                       scheduler->initiateBackUpTimer();
                       quillonLauncherLog()->info("Initiated BackUp Timer");
                   });
}

void QuillonLauncher::armLauncherTimers() {
    std::lock_guard guard(mutex_);
    quillonLauncherLog()->info("Starting Activity Timer");
    if (activityCleanUPTimer_) {
        activityCleanUPTimer_->schedule([] { ActivityHistoryTask().run(); }, TIMER_TWO_MINUTE_MILLISECONDS,
                                        TIMER_DAY_MILLISECONDS);
    }
    if (upgradeCheckTimer_) {
        // The task gets the stop token of its own timer, so the cancel() in stopTimers() also
        // reaches an update check that is already waiting. The lambda shares ownership of the
        // task.
        upgradeCheckTimer_->schedule(
            [task = updateTask_, token = upgradeCheckTimer_->stopToken()] { task->run(token); }, updateFirstDelay(),
            TIMER_FOURHOUR_MILLISECONDS);
    }
}

// ---- Markers, databases, user ------------------------------------------------

void QuillonLauncher::validateUserValidity() {
    SettingsMap map;
    try {
        map = SharedPreferences(orEmpty(SettingHelper::getSharedPreferencesUrl())).readAllData();
    } catch (const std::exception& e) {
        // Settings that cannot be read are handled like empty ones: they lead to the not-valid
        // marker and do not end the start.
        quillonLauncherLog()->error("exception while cipher decryption {}", e.what());
        map.clear();
    }
    // cloud_name has to be there. The other three may be missing, but an entry that is present and
    // null, or equal to NULL_STRING, makes the user not valid. A map with only a proper cloud_name
    // passes; with a null user_name added it fails.
    bool valid = !map.empty() && map.count("cloud_name") != 0;
    for (const char* key : {"corvana-folder", "working_cloud_ip", "cloud_name", "user_name"}) {
        auto it = map.find(key);
        if (it == map.end()) continue;
        if (!it->second || *it->second == SettingHelper::NULL_STRING) valid = false;
    }
    const stdfs::path token(orEmpty(SettingHelper::getTokenFileUrl()));
    std::error_code ec;
    // The token file has to exist as well. Its content is not looked at here.
    if (!token.empty() && stdfs::exists(token, ec) && valid) {
        createUserValidityFile();
    } else {
        createUserNotValidFile();
    }
}

void QuillonLauncher::createUserValidityFile() {
    quillonLauncherLog()->info("Creating user validity file");
    const stdfs::path marker(SettingHelper::createUserValidityFilePath());
    std::error_code ec;
    // Deleted when the agent ends and written at every start: nothing to
    // keep through a power cut, so no waits on the disk.
    if (!stdfs::exists(marker, ec)) platform::writeFileAtomically(marker, "", 0644, platform::Durability::Rebuilt);
    // Runs on each call, also when the marker was there already and nothing was written.
    options_.refreshDirectory();
}

void QuillonLauncher::createUserNotValidFile() {
    quillonLauncherLog()->info("Creating user validity file inside else part");
    // Written anew each time, unlike the valid marker, which is left alone when it exists.
    platform::writeFileAtomically(SettingHelper::createUserNotValidFilePath(), "Not a valid user", 0644);
}

void QuillonLauncher::deleteOldDatabasesIfPresent() {
    quillonLauncherLog()->info("Deleting Old databases If Present");
    const DatabaseFiles files = SettingHelper::databaseFiles();
    for (const stdfs::path& file : {files.downloadTableDb, files.activityDb, files.uploadTableDb,
                                    files.imageTableHistoryDb, files.backUpDb, files.syncDb}) {
        if (file.empty()) continue;
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link is found too, and remove_all
        // then deletes the link and not its target. An entry that cannot be deleted is logged and
        // the loop goes on with the next.
        if (!stdfs::exists(stdfs::symlink_status(file, ec))) continue;
        stdfs::remove_all(file, ec);
        if (ec) quillonLauncherLog()->error("Couldnt delete old databases {}", ec.message());
    }
}

// Runs before there is a tray to show anything, so the text for the user waits in databaseNotice_
// until announceRebuiltDatabases() takes it. With nothing set aside it stays as it is.
void QuillonLauncher::setAsideDamagedDatabases() {
    // Only the agent holding the lock checks: no connection of it is open yet.
    const auto setAside = setAsideCorruptDatabases(SettingHelper::databaseFiles(), std::chrono::system_clock::now());
    if (setAside.empty()) return;
    std::string names;
    bool snapshot = false;
    for (const auto& file : setAside) {
        const std::string name = file.file.filename().string();
        // A snapshot is not named to the user. Damaged files a.db and b.db give "a.db, b.db"; a
        // snapshot alone leaves names empty and selects the fixed notice; a.db together with a
        // snapshot names a.db and adds that the next sync deletes nothing.
        if (isSnapshotFileName(name))
            snapshot = true;
        else
            names += (names.empty() ? "" : ", ") + name;
    }
    std::lock_guard lock(textMutex_);
    if (names.empty())
        databaseNotice_ = DAMAGED_SNAPSHOT_NOTICE;
    else
        databaseNotice_ = "The local database " + names +
                          " was damaged and has been rebuilt (the damaged copy is kept beside it). The next sync "
                          "compares your files with the cloud again" +
                          (snapshot ? std::string(", and deletes nothing.") : std::string("."));
}

void QuillonLauncher::announceRebuiltDatabases() {
    std::string notice;
    {
        std::lock_guard lock(textMutex_);
        // Swapping empties the member, so a second call announces nothing. It also lets the log
        // and the post below work without textMutex_, and the posted function carries its own
        // copy.
        notice.swap(databaseNotice_);
    }
    if (notice.empty()) return;
    quillonLauncherLog()->warn("Told the user: {}", notice);
    // Runs in the tray's loop, once its icon is up.
    options_.seams.ui->post([notice] { UIHelper::updateSystrayToolTipNotification(DATABASE_REBUILT_TITLE, notice); });
}

void QuillonLauncher::deleteOldDatabasesUnlessKept() {
    if (const Text file = SettingHelper::getUnreadableUserSettings()) {
        // The settings were lost, not the account: the local state stays
        // until a new registration succeeds (replaceKeptDatabases).
        quillonLauncherLog()->error(
            "The local databases are kept until this device is registered again ({} cannot be read)", *file);
        return;
    }
    deleteOldDatabasesIfPresent();
}

// Completes what deleteOldDatabasesUnlessKept() put off. Without a record of unreadable settings
// it does nothing. The record is cleared last, so a second call leaves the new databases alone.
void QuillonLauncher::replaceKeptDatabases() {
    if (!SettingHelper::getUnreadableUserSettings()) return;
    quillonLauncherLog()->info("The new registration replaces the kept local databases");
    deleteOldDatabasesIfPresent();
    SettingHelper::setUnreadableUserSettings(std::nullopt);
}

// Makes one attempt after the wait. An interrupted wait is only logged and the deletion follows at
// once. A target that does not exist is no error for remove_all.
void QuillonLauncher::retryDeleteDatabase(const stdfs::path& target, std::chrono::milliseconds wait) {
    if (!platform::current().sleeper().sleepFor(wait))
        quillonLauncherLog()->error("InterruptedException while waiting to delete");
    std::error_code ec;
    stdfs::remove_all(target, ec);
    if (ec) quillonLauncherLog()->error("IOException in forceDelete{}", ec.message());
}

std::string QuillonLauncher::getDeviceName() {
    std::string host = platform::current().hostName();
    // An empty name is logged and still returned; the silent start passes it on to its check of
    // the registration data.
    if (host.empty()) quillonLauncherLog()->error("UnKnownHostException{}", "the host name cannot be resolved");
    return host;
}

// The same step as in startServerSteps(), but on the caller's thread: the start waits for the
// server's answer.
void QuillonLauncher::setServerBackupUser() {
    storeServerUserName(options_.serverUserName);
}

// Can be called repeatedly, by a start, the destructor and the reset hook. The swap under the
// mutex hands each timer to one caller, and a later one gets null and skips it.
void QuillonLauncher::stopTimers() {
    std::unique_ptr<TaskTimer> cleanup, upgrade;
    {
        std::lock_guard guard(mutex_);
        quillonLauncherLog()->info("stop Timers");
        cleanup.swap(activityCleanUPTimer_);
        upgrade.swap(upgradeCheckTimer_);
    }
    // Outside the mutex: a task under way (the update wait ends on the
    // cancel) may need the launcher. Stopping only asks; the waits for the
    // tasks share one bound.
    const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
    for (TaskTimer* timer : {cleanup.get(), upgrade.get()}) {
        if (!timer) continue;
        timer->cancel();
        // All waits draw on the same deadline. If STOP_WAIT were 5 s and the first timer took 3,
        // the second would have 2 left. Past the deadline the difference is negative and is raised
        // to zero.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!timer->awaitEnd(std::max(left, std::chrono::milliseconds::zero()))) {
            quillonLauncherLog()->warn("Timer {} is still in a task; the agent does not wait for it", timer->name());
            // The timer object is destroyed when this method returns, so one whose task is still
            // running is let go first.
            timer->abandon();
        }
    }
    runWithin(
        "The policy timers' stop", [timers = options_.seams.policyTimers] { timers->stopTimers(); }, deadline);
    // The background work: its exchanges end at once.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The background work comes last and gets what the timers have left of the bound, possibly
    // zero.
    runtime_->stopWork(std::max(left, std::chrono::milliseconds::zero()));
}

// ---- Decouple -------------------------------------------------------------------

void QuillonLauncher::changeAccount() {
    runtime_->decouple();
}

void QuillonLauncher::stopCrawlProcess() {
    options_.seams.scheduler->stopSync();
    options_.seams.scheduler->stopBackup();
}

void QuillonLauncher::killSystrayUI() {
    options_.seams.tray->disposeSystrayUIShells();
}

// ---- History clean-up -------------------------------------------------------------

void ActivityHistoryTask::run() {
    static constinit const logging::FileLogger taskLog{"ActivityHistoryTask"};
    // Both clean-ups work on the same database file. Its path is read on each run, so a changed
    // setting counts from the next run on. If the first clean-up throws, the second is not reached
    // in this run.
    const stdfs::path file(orEmpty(SettingHelper::getActivityDBUrl()));
    taskLog()->info("Cleaning activity history");
    ActivityHistoryImpl(file).cleanActivityHistoryTable();
    taskLog()->info("Cleaning activity history");
    BackupActivityHistoryDAOImpl(file).cleanBackupActivityHistoryTable();
}

}  // namespace quillon
