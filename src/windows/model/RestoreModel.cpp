/*
 * Drives a restore window: it fetches devices, folder listings and file versions, tracks the
 * selection and runs a restore on a worker. Fetches go through background, which works on a pool
 * thread and delivers the result on the user-interface thread, where the model changes. Jobs work
 * on Shared and Run, which are reference-counted and can outlive the window, and reach the model
 * through a weak pointer. restoreClicked takes the activity slot and the end of the run gives it
 * back. close merely asks a run to stop, and refreshDisplay turns the current state into the texts
 * shown.
 */
#include "windows/model/RestoreModel.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "agent/CommandRestore.h"
#include "agent/StatusFeed.h"
#include "db/ActivityHistoryDAO.h"
#include "model/Exceptions.h"
#include "model/Guarded.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "model/fs/RestoreHelper.h"
#include "model/fs/RestoreTargets.h"
#include "platform/Ascii.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger restoreModelLog{"RestoreBackup"};

constexpr const char* STARTED = "STARTED";
constexpr const char* COMPLETED = "COMPLETED";
constexpr const char* FAILED = "FAILED";
// What report returns in place of a batch id after a failure. The run goes on with it but writes
// no history row.
constexpr const char* FAILURE_ID = "-1";
// The leading space matters: versionRows builds its display names with it, and the click handlers
// recognise a version row by this prefix.
constexpr const char* VERSION_PREFIX = " Version";

const char* const SERVER_UNREACHABLE_TITLE = "Server unreachable";
const char* const SERVER_UNREACHABLE =
    "Cannot connect to the server. Please check the network connection and try again. If the problem persists, "
    "please contact your Administrator.";

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(ascii::toLower(c));
    return text;
}

// An absent count does not read as zero.
bool readsZero(const Text& count) {
    return count && ascii::equalsIgnoreCase(*count, "0");
}

// None for an empty text, a text with anything after the digits, or a value below 1: "8443" gives
// 8443, "8443x" none. Without a port the fetches make no second attempt.
std::optional<int> configuredHttpsPort() {
    const Text text = SettingHelper::getHttpsPort();
    if (!text || text->empty()) return std::nullopt;
    int port = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
    if (ec != std::errc() || end != text->data() + text->size() || port <= 0) return std::nullopt;
    return port;
}

// An absent text sorts before a present one. The result is exactly -1, 0 or 1, so the caller can
// multiply it by a direction to reverse it.
int compareText(const Text& a, const Text& b) {
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return a->compare(*b) < 0 ? -1 : (a->compare(*b) > 0 ? 1 : 0);
}

// Compares instead of subtracting, so a large difference between two sizes or times cannot
// overflow.
template <class T>
int compareValue(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The two-key comparison of sortListForRestore: negative when a comes first.
int compareForRestore(const DisplayTo& a, const DisplayTo& b, const std::string& key, bool ascending) {
    const int direction = ascending ? 1 : -1;
    if (key == "Folders/Files" || key == "Size(KB)" || key == "ModifiedTime") {
        const bool fa = isFolderEntry(a), fb = isFolderEntry(b);
        // Folders come before files in both directions, which is why this result is not multiplied
        // by direction.
        if (fa != fb) return fa ? -1 : 1;
        if (key == "Folders/Files") return direction * compareText(a.displayName, b.displayName);
        if (key == "Size(KB)") return direction * compareValue(a.size, b.size);
        return direction * compareValue(a.modifiedTime, b.modifiedTime);
    }
    if (key == "Username") {
        // A missing user name counts as equal to every other name, so such a row is not moved past
        // its neighbours on its own account.
        if (!a.userName || !b.userName || a.userName->empty() || b.userName->empty()) return 0;
        return direction * compareText(a.userName, b.userName);
    }
    // Any key not handled above sorts by device name.
    return direction * compareText(a.deviceName, b.deviceName);
}

}  // namespace

// Matches parts of the lower-cased text, so "macOS 12" gives Mac. A missing type gives the
// question mark, while a type that is present but unknown gives no icon.
DeviceIcon deviceIconFor(const Text& osType) {
    if (!osType || osType->empty()) return DeviceIcon::Question;
    const std::string type = lower(*osType);
    if (type.find("win") != std::string::npos) return DeviceIcon::Windows;
    if (type.find("ios") != std::string::npos || type.find("mac") != std::string::npos) return DeviceIcon::Mac;
    if (type.find("android") != std::string::npos) return DeviceIcon::Android;
    return DeviceIcon::None;
}

std::string formatModifiedTime(std::int64_t millis) {
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t seconds = millis / 1000;
    // Division truncates toward zero, so times before 1970 need one second less to round down:
    // -1500 ms gives -1, corrected to -2.
    if (millis % 1000 < 0) --seconds;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Shows the time in the local zone. A value that cannot be converted appears as raw
    // milliseconds.
    if (::localtime_r(&t, &tm) == nullptr) return std::to_string(millis);
    char out[64];
    std::snprintf(out, sizeof out, "%02d-%s-%04d %02d:%02d:%02d", tm.tm_mday, MONTHS[tm.tm_mon % 12], tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

// An entry without the flag counts as a file.
bool isFolderEntry(const DisplayTo& entry) {
    return entry.folder && ascii::equalsIgnoreCase(*entry.folder, "true");
}

// A stable insertion sort: equal rows keep their order. It also tolerates the Username comparison,
// where a missing name equals every name; that is not the strict weak ordering std::sort requires.
void sortListForRestore(std::vector<DisplayTo>& list, const std::string& key, bool ascending) {
    for (std::size_t i = 1; i < list.size(); ++i) {
        std::size_t j = i;
        while (j > 0 && compareForRestore(list[i], list[j - 1], key, ascending) < 0) --j;
        if (j == i) continue;
        DisplayTo moving = std::move(list[i]);
        // Shifts from the top down, so each slot has already been vacated when its neighbour moves
        // in; slot i is free because its row was taken out first.
        for (std::size_t k = i; k > j; --k) list[k] = std::move(list[k - 1]);
        list[j] = std::move(moving);
    }
}

// Numbers count down over everything received, not just the rows kept. With three entries of which
// the middle one no longer exists, the rows read " Version 3" and " Version 1".
std::vector<DisplayTo> versionRows(const std::vector<DisplayTo>& received) {
    std::vector<DisplayTo> rows;
    std::size_t counter = received.size();
    for (const auto& entry : received) {
        if (entry.filePath && !entry.filePath->empty() && entry.exists) {
            DisplayTo row = entry;
            row.displayName = " Version " + std::to_string(counter);
            rows.push_back(std::move(row));
        }
        // Runs for skipped entries too, which keeps a version's number independent of gaps in the
        // list.
        --counter;
    }
    return rows;
}

// ---------------------------------------------------------------------------
// What the background threads share with the window.

struct RestoreModel::Run {
    // Set by close and read by the run before the download starts and again after it ends.
    std::atomic<bool> stop{false};
    // Set once the closing report is through, or when the job was dropped. It ends the abort loop
    // in close and the progress display.
    std::atomic<bool> done{false};
    // Files the stream named that were refused (their path not below the
    // folder asked for, or not safe to write).
    std::atomic<std::size_t> refused{0};
    Guarded<std::string> batchId{std::string()};
    Guarded<Text> count{Text("0")};
    Guarded<Text> file;
    // Non-null only around the download, so that close can abort it from another thread.
    Guarded<std::shared_ptr<RestoreCloud>> downloadClient;
    // A copy for lastRequest, stored before the download and again with the final values.
    Guarded<RestoreElement> request;
};

struct RestoreModel::Shared {
    RestoreServices services;
    // The agent's restore status (outlives every model).
    RestoreStatus* restoreStatus = nullptr;
    UiDispatcher* ui = nullptr;
    // Weak because the model owns Shared; a strong pointer back would keep both alive for good.
    std::weak_ptr<RestoreModel> model;
    // Whether the window shows the file being restored (the run sets it).
    std::atomic<bool> showFile{false};
    // Once set, fetch results are dropped instead of being delivered to the window.
    std::atomic<bool> closed{false};
    // Stays at -1 until a fetch falls back to the HTTPS port; the download then uses the same
    // port.
    std::atomic<int> retryPort{-1};
    // The current client. Each report replaces it, so a job takes its own shared pointer before
    // making a request.
    Guarded<std::shared_ptr<RestoreCloud>> client;
    Guarded<std::shared_ptr<Run>> run;
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    // Jobs and queued results not yet finished, guarded by mutex; waitIdle waits for zero.
    int alive = 0;

    // Has to run before the job is posted, or waitIdle could see zero while a job is about to
    // start.
    void enter() {
        std::lock_guard lock(mutex);
        ++alive;
    }
    void leave() {
        std::lock_guard lock(mutex);
        --alive;
        idle.notify_all();
    }
    std::optional<int> port() const {
        const int p = retryPort.load();
        return p > 0 ? std::optional<int>(p) : std::nullopt;
    }

    std::shared_ptr<RestoreCloud> newClient() const {
        return services.newClient ? services.newClient() : makeAdapterRestoreCloud();
    }
    std::shared_ptr<RestoreActivityDAO> history() const {
        if (services.history) return services.history();
        return std::make_shared<RestoreActivityHistoryDAOImpl>(orEmpty(SettingHelper::getActivityDBUrl()));
    }

    // The batch status report on a fresh client, which becomes the current
    // one: the server's batch id, or "-1" after any failure.
    std::string report(const std::string& status, const std::string& batchId, const Text& count) {
        try {
            const BackupOrRestoreStatusTo to = CommandRestore::batchReport(
                status, Text(batchId), count,
                services.systemSpace ? services.systemSpace() : CorvanaFileSystemUtils().getSystemSpace());
            auto fresh = newClient();
            // Set before sending, so the new client stays current even if the report fails.
            client.set(fresh);
            const Text answer = fresh->sendEmailNotification(to);
            // An answer without an id keeps the id passed in. For the opening report that is the
            // empty text, which callers treat like a failure: no history row is written.
            return answer ? *answer : batchId;
        } catch (const std::exception& e) {
            passFaults(e);
            restoreModelLog()->error("Exception in restoreBatchInitiated :{}", e.what());
            return FAILURE_ID;
        }
    }

    // Turns a row left "STARTED" by an earlier run into "FAILED" and
    // reports it.
    void previousBatchCheck() {
        // Has to run before the new batch's row is added, since it looks at the newest row and
        // would otherwise mark the batch just starting as failed.
        auto dao = history();
        auto newest = dao->getCurrentStatusFromRestoreActivityHistoryTable();
        if (!newest || orEmpty(newest->restoreBatchStatus) != STARTED) return;
        newest->restoreBatchStatus = FAILED;
        dao->updateEventToRestoreActivityHistoryTable(*newest);
        // The stored row is already updated, so it stays "FAILED" even when this report does not
        // get through.
        report(FAILED, orEmpty(newest->restoreBatchId), Text("0/0"));
    }
};

// What the Restore click hands the run.
struct RestoreModel::RunOrder {
    std::filesystem::path checked;      // the destination as picked and checked
    std::filesystem::path destination;  // the folder the stream is written into (checked or below it)
    // When set, entry stays empty and the run asks for the device as a whole.
    bool deviceMode = false;
    std::optional<DisplayTo> entry;
    DisplayTo device;
    bool allVersions = false;
};

namespace {

// Result 4 is split by the count: with "0" nothing was restored, with "12" or an absent count the
// run is complete. The count plays no part for the other results.
int outcomeOf(int result, const Text& count) {
    if (result == 204) return RestoreStates::SESSION_EXPIRED;
    if (result == 4) return readsZero(count) ? RestoreStates::NOTHING_RESTORED : RestoreStates::COMPLETED;
    return RestoreStates::FAILED;
}

}  // namespace

// ---------------------------------------------------------------------------

RestoreServices linkedTo(RestoreServices services, const AgentLink& agent) {
    // Missing parts of the link leave the corresponding service as the caller set it. The status
    // pointer refers into the agent's control, so the control has to outlive its users.
    if (agent.control) services.status = &agent.control->restoreStatus();
    if (agent.workers) services.workers = agent.workers;
    if (agent.feed) services.feed = agent.feed;
    return services;
}

RestoreModel::RestoreModel(UiDispatcher& ui, MessageService& messages, RestoreServices services)
    : ui_(ui), messages_(messages), shared_(std::make_shared<Shared>()) {
    // The pool is the model's, never the jobs': a job does not end it.
    workers_ = services.workers ? std::move(services.workers) : std::make_shared<WorkerPool>("Restore", 2);
    // Shared must not hold the pool, because jobs hold Shared: the last one to finish could
    // otherwise destroy the pool from one of its own threads.
    services.workers.reset();
    shared_->restoreStatus = services.status ? services.status : &HolderStatus::restore();
    shared_->ui = &ui;
    shared_->services = std::move(services);
    // Comes last because newClient reads the services just stored.
    shared_->client.set(shared_->newClient());
}

void RestoreModel::statusChanged(const RestoreState& state) {
    // A sample taken before one of this model's own writes is older than
    // what the model knows.
    if (state.revision >= restore_.revision) restore_ = state;
}

// Writes the agent's status first and reads the revision afterwards, so the local copy carries the
// number of its own write and statusChanged rejects older samples.
void RestoreModel::setState(int state) {
    shared_->restoreStatus->setState(state);
    restore_.successfulRestore = state;
    restore_.revision = shared_->restoreStatus->revision();
}

// An end older than the model's latest write is ignored: with the model at revision 12, an end
// stamped 11 changes nothing.
void RestoreModel::runEnded(const RestoreState& ended) {
    if (ended.revision < restore_.revision) return;
    restore_.started = false;
    restore_.finished = true;
    restore_.successfulRestore = ended.successfulRestore;
    restore_.revision = ended.revision;
}

void RestoreModel::setFinished(bool finished) {
    shared_->restoreStatus->setFinished(finished);
    restore_.finished = finished;
    restore_.revision = shared_->restoreStatus->revision();
}

// Blocks results still on their way to the window. A running restore is not stopped here; that is
// what close does.
RestoreModel::~RestoreModel() {
    shared_->closed = true;
}

std::shared_ptr<RestoreModel> RestoreModel::create(UiDispatcher& ui, MessageService& messages,
                                                   RestoreServices services) {
    std::shared_ptr<RestoreModel> model(new RestoreModel(ui, messages, std::move(services)));
    // Possible only once the shared pointer exists. background relies on the same ownership for
    // weak_from_this.
    model->shared_->model = model;
    return model;
}

void RestoreModel::setHooks(Hooks hooks) {
    hooks_ = std::move(hooks);
}

bool RestoreModel::closed() const {
    return shared_->closed.load();
}

std::optional<int> RestoreModel::retryPort() const {
    return shared_->port();
}

// An empty element before the first run.
RestoreElement RestoreModel::lastRequest() const {
    auto run = shared_->run.get();
    return run ? run->request.get() : RestoreElement{};
}

// Returns false if jobs or queued results remain at the timeout. Called on the user-interface
// thread, it would block the very results it waits for and run into the timeout.
bool RestoreModel::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, timeout, [&] { return shared_->alive == 0; });
}

// Runs work on a pool thread with Shared alone and done on the user-interface thread with the
// model. If work throws and the exception is logged here, done does not run.
template <class Work, class Done>
void RestoreModel::background(Work work, Done done) {
    auto shared = shared_;
    std::weak_ptr<RestoreModel> self = weak_from_this();
    UiDispatcher* ui = &ui_;
    // Counted as alive until the thread has ended and its result has run on
    // the user-interface thread (or was dropped there).
    shared->enter();
    // The last copy to go calls leave, whether the job ran, threw or was dropped by the pool. The
    // job and the queued result each hold one.
    std::shared_ptr<int> ticket(new int(0), [shared](int* p) {
        delete p;
        shared->leave();
    });
    workers_->post([shared, self, ui, ticket, work = std::move(work), done = std::move(done)](std::stop_token) mutable {
        try {
            auto result = work(*shared);
            // Tested here to spare a useless post, and again on the user-interface thread because
            // the window can close in between.
            if (!shared->closed) {
                ui->post([shared, self, ticket, done = std::move(done), result = std::move(result)]() mutable {
                    auto model = self.lock();
                    if (!model || shared->closed) return;
                    done(*model, std::move(result));
                });
            }
        } catch (const std::exception& e) {
            passFaults(e);
            restoreModelLog()->error("{}", e.what());
        }
        // Gives up the job's own share now; a result still queued keeps the count above zero until
        // it has run.
        ticket.reset();
    });
}

// ---------------------------------------------------------------------------
// Fetches

void RestoreModel::open() {
    // The state is written before the subscription starts, so the first snapshot cannot bring back
    // a status older than this opening.
    setFinished(false);
    setState(RestoreStates::LOADING);
    // The callback holds a plain this, so the subscription must end before the model does; close
    // drops it explicitly.
    subscription_ = std::make_unique<StatusSubscription>(
        shared_->services.feed, [this](const StatusSnapshot& snapshot) { statusChanged(snapshot.restore); });
    fetchDevices();
}

void RestoreModel::fetchDevices() {
    background(
        [](Shared& shared) {
            const std::string host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
            const Text token = SettingHelper::readTokenFromFile();
            auto client = shared.client.get();
            auto devices = client->devices(host, std::nullopt, token);
            const auto port = configuredHttpsPort();
            // A second attempt is made only when the request itself failed, not for an empty list,
            // and only if the cloud address is the public one and an HTTPS port is configured.
            if (!devices && host == orEmpty(SettingHelper::getPublicIpAddress()) && port) {
                // Kept whatever the second attempt gives, so a later download goes to this port
                // too.
                shared.retryPort = *port;
                devices = client->devices(host, port, token);
            }
            return devices;
        },
        [](RestoreModel& model, std::optional<std::vector<DisplayTo>> devices) {
            model.devicesArrived(std::move(devices));
        });
}

void RestoreModel::devicesArrived(std::optional<std::vector<DisplayTo>> devices) {
    if (!devices || devices->empty()) {
        if (RestoreHelper::deviceBlocked || RestoreHelper::sessionExpired) {
            messages_.information(" User Device Blocked.", " User Device Blocked.");
        } else if (RestoreHelper::serviceUnavailable) {
            // The flag is shared beyond this model, so it is cleared once shown; otherwise the
            // next fetch would report it again.
            RestoreHelper::serviceUnavailable = false;
            messages_.information("Service Unavailable", "Service unavailable, please try again later");
        } else {
            messages_.information("Device List is Empty",
                                  "There is no device backed up for the user " + orEmpty(SettingHelper::getUserName()));
        }
        if (hooks_.closeWindow) hooks_.closeWindow();
        return;
    }
    devices_ = std::move(*devices);
    display_.restoreEnabled = true;
    setState(RestoreStates::DEVICES_SHOWN);
    if (hooks_.devicesChanged) hooks_.devicesChanged();
}

// An absent path asks for the top level of the selected device. The table is emptied before the
// request, so no old row can be clicked while the new listing loads.
void RestoreModel::fetchListing(const Text& path) {
    entries_.clear();
    if (hooks_.entriesChanged) hooks_.entriesChanged();
    display_.restoreEnabled = false;
    backEnabled_ = false;
    setState(RestoreStates::LOADING);
    setFinished(false);
    // Copied on the calling thread, so the job does not read the model's selection while the user
    // changes it.
    const Text deviceId = selectedDevice_ ? selectedDevice_->deviceId : Text();
    background(
        [deviceId, path](Shared& shared) {
            const std::string host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
            const Text token = SettingHelper::readTokenFromFile();
            auto client = shared.client.get();
            auto listing = client->listing(host, std::nullopt, deviceId, token, path);
            const auto port = configuredHttpsPort();
            // The same condition for a second attempt as in fetchDevices.
            if (!listing && host == orEmpty(SettingHelper::getPublicIpAddress()) && port) {
                shared.retryPort = *port;
                listing = client->listing(host, port, deviceId, token, path);
            }
            return listing;
        },
        [path](RestoreModel& model, std::optional<std::vector<DisplayTo>> listing) {
            model.listingArrived(path, std::move(listing));
        });
}

void RestoreModel::serverUnreachable() {
    messages_.information(SERVER_UNREACHABLE_TITLE, SERVER_UNREACHABLE);
    if (hooks_.closeWindow) hooks_.closeWindow();
}

void RestoreModel::listingArrived(const Text& path, std::optional<std::vector<DisplayTo>> listing) {
    if (!listing) return serverUnreachable();
    if (RestoreHelper::serviceUnavailable) {
        RestoreHelper::serviceUnavailable = false;
        return serverUnreachable();
    }
    firstColumnTitle_ = "Folders/Files";
    // An empty folder shows the listing the user came from again (once: an
    // empty fall-back shows as it is).
    if (listing->empty() && previousFolderPath_ && path != previousFolderPath_) {
        // Label and path move together with the fetch, so a following double click or back starts
        // from the folder actually listed.
        pathLabel_ = *previousFolderPath_;
        fullPath_ = previousFolderPath_;
        fetchListing(previousFolderPath_);
        return;
    }
    // Rows without a display name would show blank and sort first, so they take the entry's own
    // name.
    for (auto& entry : *listing)
        if (!entry.displayName) entry.displayName = entry.filePath;
    showEntries(std::move(*listing));
}

// The common end of listings and versions. The hook comes last, so the window reads the new rows
// together with the matching buttons and state.
void RestoreModel::showEntries(std::vector<DisplayTo> rows) {
    entries_ = std::move(rows);
    display_.restoreEnabled = true;
    backEnabled_ = true;
    setState(RestoreStates::SELECTED);
    if (hooks_.entriesChanged) hooks_.entriesChanged();
}

// In a listing row fileName holds the folder and filePath the entry's own name, hence the order of
// the last two arguments. This fetch makes a single attempt, on the default port.
void RestoreModel::fetchVersions(const DisplayTo& entry) {
    entries_.clear();
    firstColumnTitle_ = "Versions";
    if (hooks_.entriesChanged) hooks_.entriesChanged();
    display_.restoreEnabled = false;
    backEnabled_ = false;
    setState(RestoreStates::LOADING);
    setFinished(false);
    const Text deviceId = selectedDevice_ ? selectedDevice_->deviceId : Text();
    background(
        [deviceId, folder = entry.fileName, name = entry.filePath](Shared& shared) {
            const std::string host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
            return shared.client.get()->versions(host, std::nullopt, deviceId, SettingHelper::readTokenFromFile(),
                                                 folder, name);
        },
        [](RestoreModel& model, std::optional<std::vector<DisplayTo>> received) {
            model.versionsArrived(std::move(received));
        });
}

void RestoreModel::versionsArrived(std::optional<std::vector<DisplayTo>> received) {
    if (!received) return serverUnreachable();
    // Falls back only when nothing at all was received. If entries came but versionRows drops them
    // all, the empty table is shown.
    if (received->empty() && previousFolderPath_) {
        pathLabel_ = *previousFolderPath_;
        fullPath_ = previousFolderPath_;
        fetchListing(previousFolderPath_);
        return;
    }
    showEntries(versionRows(*received));
}

// ---------------------------------------------------------------------------
// Tables

void RestoreModel::clickDevice(std::size_t row) {
    if (row >= devices_.size()) return;
    // From here a restore means the whole device, until an entry is clicked.
    deviceMode_ = true;
    setState(RestoreStates::SELECTED);
    pathGroupVisible_ = true;
    selectedDevice_ = devices_[row];
}

void RestoreModel::doubleClickDevice(std::size_t row) {
    if (row >= devices_.size()) return;
    selectedDevice_ = devices_[row];
    pathGroupVisible_ = true;
    // Both paths are cleared because they belong to the device opened before; a leftover previous
    // path would send an empty listing back to a folder of another device.
    fullPath_.reset();
    previousFolderPath_.reset();
    pathLabel_.clear();
    fetchListing(std::nullopt);
}

void RestoreModel::sortDevices(const std::string& column) {
    // The direction flips on every call, whichever column is named; zero or below means that
    // ascending comes next.
    const bool ascending = deviceSort_ <= 0;
    sortListForRestore(devices_, column, ascending);
    deviceSort_ = ascending ? 1 : -1;
    if (hooks_.devicesChanged) hooks_.devicesChanged();
}

void RestoreModel::sortEntries(const std::string& column) {
    const bool ascending = entrySort_ <= 0;
    // Version rows carry their text in displayName, so their column sorts like the name column.
    sortListForRestore(entries_, column == "Versions" ? "Folders/Files" : column, ascending);
    entrySort_ = ascending ? 1 : -1;
    if (hooks_.entriesChanged) hooks_.entriesChanged();
}

void RestoreModel::clickEntry(std::size_t row) {
    deviceMode_ = false;
    if (row < entries_.size()) {
        selectedEntry_ = entries_[row];
    } else {
        // A click outside the rows selects the entry last opened, so the file whose versions are
        // listed can be restored without picking one of them.
        selectedEntry_ = previousEntry_;
    }
    if (!selectedEntry_) return;
    const std::string text = orEmpty(selectedEntry_->displayName);
    if (startsWith(text, VERSION_PREFIX)) {
        // Picking a single version overrides an earlier choice of all versions.
        if (checkBoxClicked_) allVersions_ = false;
        // With fileName "docs", filePath "a.txt" and the text " Version 2", the label reads
        // "docs/a.txt Version 2".
        pathLabel_ = orEmpty(selectedEntry_->fileName) + "/" + orEmpty(selectedEntry_->filePath) + text;
    }
}

void RestoreModel::doubleClickEntry(std::size_t row) {
    std::optional<DisplayTo> entry;
    if (row < entries_.size()) entry = entries_[row];
    selectedEntry_ = entry;
    if (!entry || startsWith(orEmpty(entry->displayName), VERSION_PREFIX)) {
        // A version has nothing below it, so the path returns to the folder recorded before.
        fullPath_ = previousFolderPath_;
        return;
    }
    previousEntry_ = entry;
    const std::string name = orEmpty(entry->filePath);
    // At the top level the name alone is the path. Further down, "docs" becomes the previous path
    // and "docs/sub" the new one, which is where an empty listing falls back to.
    if (!fullPath_) {
        fullPath_ = name;
    } else {
        previousFolderPath_ = fullPath_;
        fullPath_ = *fullPath_ + "/" + name;
    }
    pathLabel_ = *fullPath_;
    if (isFolderEntry(*entry)) {
        fetchListing(fullPath_);
    } else {
        fetchVersions(*entry);
    }
}

void RestoreModel::back() {
    if (!fullPath_) return;
    const auto slash = fullPath_->rfind('/');
    // "docs/sub" goes back to "docs"; "docs" has no slash, so the path is dropped and the top
    // level is listed.
    if (slash != std::string::npos) {
        fullPath_ = fullPath_->substr(0, slash);
        pathLabel_ = *fullPath_;
        fetchListing(fullPath_);
    } else {
        fullPath_.reset();
        pathLabel_.clear();
        fetchListing(std::nullopt);
    }
}

void RestoreModel::allVersionsClicked(bool checked) {
    checkBoxClicked_ = true;
    allVersions_ = checked;
    if (checked) {
        messages_.information("Restore Alert",
                              "Selecting all versions may result in a long restore operation and consume a lot of "
                              "space on your hard drive. \n  Make sure there is enough disk space available.");
    }
}

// ---------------------------------------------------------------------------
// The run

bool RestoreModel::restoreClicked(const std::string& destinationText) {
    shared_->showFile = false;
    shared_->restoreStatus->setShowFileBeingRestored(false);
    // A second click during a run is ignored without a message.
    if (restore_.started) return false;
    // An entry is required only outside device mode.
    if (!selectedDevice_ || (!deviceMode_ && !selectedEntry_)) {
        messages_.information("No device selected", "Please select a device to restore from");
        return false;
    }
    if (destinationText.empty()) {
        messages_.information("No folder selected", "Please select a folder to restore to");
        return false;
    }
    // The destination as picked, links and all: the check below and the
    // restore writer walk it as the command listener's restore does.
    const auto destination = RestoreTargets::pickedDestination(destinationText);
    // A copy of the selection: clicks in the tables after this point do not change what the run
    // restores.
    RunOrder order;
    order.deviceMode = deviceMode_;
    order.device = *selectedDevice_;
    order.allVersions = allVersions_;
    if (!deviceMode_) order.entry = selectedEntry_;
    // A folder entry is written into a folder of its own below the picked one; files and whole
    // devices go into the picked folder directly.
    std::optional<std::filesystem::path> target = destination;
    if (destination && !deviceMode_ && isFolderEntry(*selectedEntry_))
        target = RestoreTargets::folderBelow(*destination, orEmpty(selectedEntry_->fileName),
                                             orEmpty(selectedEntry_->filePath));
    // Covers a picked path that is unusable as well as an entry path that folderBelow rejects.
    // Past this point destination has a value, which the next steps rely on.
    if (!target) {
        messages_.information("Error", "The selected path is not a valid folder");
        return false;
    }
    // The check is made for the effective user of this process; an empty text means accepted,
    // anything else is the reason shown.
    if (const std::string why = CommandRestore::checkDestination(destination->string(), ::geteuid()); !why.empty()) {
        restoreModelLog()->error("Restore destination refused: {}", why);
        messages_.information("Error", std::string(REFUSED_DESTINATION_MESSAGE) + why);
        return false;
    }
    order.checked = *destination;
    order.destination = *target;
    // A notice only; the restore goes on.
    if (RestoreTargets::hasEntries(*destination)) {
        messages_.information("Folder not empty",
                              "The destination folder is not empty. Please note that any file with the same name "
                              "will be overwritten.");
    }
    const std::string entryName = order.entry ? orEmpty(order.entry->filePath) : std::string();
    // An entry name of at most three characters with a colon, such as "C:", is treated like a
    // whole device and gets the same warning.
    if (deviceMode_ || (entryName.size() <= 3 && entryName.find(':') != std::string::npos)) {
        messages_.information("Warning!",
                              "Restore operation could take many hours depending on number of files.Please ensure "
                              "that system does not get into a hibernate mode.\n For faster response,try restoring "
                              "smaller set of files at a time.");
    }
    // The window can have been closed while the boxes were shown, so this is tested once more
    // before the slot is taken.
    if (shared_->closed) return false;
    // The activity slot: a restore never runs beside a backup (a container
    // sequence holds the slot between its runs too).
    if (!shared_->restoreStatus->takeSlot()) {
        // A slot held by anything other than a backup makes the click end without a message.
        if (shared_->restoreStatus->backupHoldsSlot())
            messages_.information("Backup in progress", BACKUP_RUNNING_MESSAGE);
        return false;
    }
    restore_.started = true;
    setState(RestoreStates::COMPLETED);
    setFinished(false);
    display_.restoreEnabled = false;
    display_.closeEnabled = false;

    auto run = std::make_shared<Run>();
    // Published before the job is posted, so close and refreshDisplay find the run even if it has
    // not begun.
    shared_->run.set(run);
    auto shared = shared_;
    shared->enter();
    // Ends the run's share once the job is gone; a job the pool dropped
    // unrun (the agent ending) gives the slot back as a failed run.
    std::shared_ptr<std::atomic<bool>> ran(new std::atomic<bool>(false), [shared, run](std::atomic<bool>* p) {
        if (!p->load()) {
            restoreModelLog()->error("The restore run did not start: the agent is ending");
            shared->restoreStatus->setState(RestoreStates::FAILED);
            run->done = true;
            shared->restoreStatus->releaseSlot();
            shared->restoreStatus->setFinished(true);
        }
        delete p;
        shared->leave();
    });
    // Captures no model, so closing the window leaves the run's data valid. Setting ran first
    // tells the deleter above that the job did start.
    workers_->post([shared, run, ran, order = std::move(order)](std::stop_token) {
        *ran = true;
        runRestore(shared, run, order);
    });
    // True means the run was handed to the pool, not that it succeeded.
    return true;
}

void RestoreModel::runRestore(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run,
                              const RunOrder& order) {
    int outcome = RestoreStates::COMPLETED;
    RestoreElement request;
    // A run that fails before the stream begins keeps this "0", from which refreshDisplay picks
    // the message about the server.
    request.restoreCount = "0";
    request.devicePath = "";
    request.fileName = "";
    request.fileBackupId = "";
    try {
        std::string batchId = shared->report(STARTED, "", Text("0/0"));
        run->batchId.set(batchId);
        shared->showFile = true;
        shared->restoreStatus->setShowFileBeingRestored(true);
        // Without a usable id the download still goes ahead; only the history rows are left out.
        if (!batchId.empty() && batchId != FAILURE_ID) {
            // The old row is settled first, because the newest row is about to be the new batch's
            // own.
            shared->previousBatchCheck();
            RestoreActivityTO row;
            row.restoreBatchStatus = STARTED;
            row.restoreBatchId = batchId;
            shared->history()->addEventToRestoreActivity(row);
        }
        if (order.deviceMode || !order.entry) {
            // For a whole device the path and file name stay empty, so the request names just the
            // owner and the device.
            request.fileUserOwner = SettingHelper::getUserName();
        } else if (isFolderEntry(*order.entry)) {
            // A folder is asked for by its complete path with an empty file name; a file is split
            // into its folder and its name.
            request.devicePath = ObjectUtils::convertToFileElement(*order.entry).fileCompletePath;
            request.fileUserOwner = order.entry->fileUserOwner;
        } else {
            request.devicePath = order.entry->fileName;
            request.fileName = order.entry->filePath;
            request.fileUserOwner = order.entry->fileUserOwner;
            // Leaving the backup id empty is what keeps a request for all versions from being tied
            // to one of them.
            if (!order.allVersions) request.fileBackupId = order.entry->backupId;
        }
        request.cloudName = SettingHelper::getCloudName();
        request.restoreBatchId = batchId;
        request.destinationPath = order.destination.string();
        // The writer walks from the checked destination down and makes the
        // entry's folder itself.
        request.checkedDestination = order.checked.string();
        request.deviceUUid = order.device.deviceUid;
        request.restoreAllVersions = order.allVersions;
        // Called from the download's thread while the window reads the same values, hence the
        // guarded fields. The callback also keeps run alive.
        request.onProgress = [run](const Text& count, const Text& file) {
            run->count.set(count);
            run->file.set(file);
        };
        run->request.set(request);

        Text gateway;
        try {
            // A failure logged below leaves gateway empty, and the condition after it then ends
            // the run as failed.
            gateway = shared->services.gateway ? shared->services.gateway()
                                               : PolicyManagementServerHelper::getPrivacyGatewayIP("ANY", false);
        } catch (const std::exception& e) {
            passFaults(e);
            restoreModelLog()->error("Exception getting the privacy gateway :{}", e.what());
        }
        const Text external = SettingHelper::getIsExternalStorageSelected();
        // Needs external storage selected, a gateway and no stop so far; if one is missing,
        // nothing is requested and the run fails.
        if (external && ascii::equalsIgnoreCase(*external, "true") && gateway && !gateway->empty() && !run->stop) {
            auto client = shared->client.get();
            // Published before the call blocks, so the abort loop in close can reach the download.
            run->downloadClient.set(client);
            const int result = client->downloadFileViaGateway1(
                *gateway, shared->port(), SettingHelper::readTokenFromFile(), request.cloudName, request);
            run->refused = request.filesRefused;
            outcome = outcomeOf(result, request.restoreCount);
        } else {
            outcome = RestoreStates::FAILED;
        }
    } catch (const CrawlAdapterException& e) {
        restoreModelLog()->error("Restore stopped :{}", e.what());
        // A broken stream is kept apart from other failures so that the window can point to the
        // network connection.
        outcome = RestoreStates::CONNECTION_LOST;
    } catch (const std::exception& e) {
        passFaults(e);
        restoreModelLog()->error("Exception in restore :{}", e.what());
        outcome = RestoreStates::FAILED;
    }
    // From here on the abort loop finds no client to end.
    run->downloadClient.set(nullptr);
    // The copy in run->request holds this callback, which in turn holds run. Storing the request
    // again without it breaks that cycle, or the run would never be freed.
    request.onProgress = nullptr;
    run->request.set(request);
    run->count.set(request.restoreCount);
    // A run the window stopped ends as failed whatever the stream gave.
    if (run->stop) outcome = RestoreStates::FAILED;
    shared->restoreStatus->setState(outcome);
    const bool completed = outcome == RestoreStates::COMPLETED;
    const std::string status = completed ? COMPLETED : FAILED;
    // Sent for every outcome; only COMPLETED is reported as such, so a run that restored nothing
    // counts as failed on the server and in the history.
    const std::string answer = shared->report(status, run->batchId.get(), request.restoreCount);
    run->batchId.set(answer);
    if (!answer.empty() && answer != FAILURE_ID) {
        RestoreActivityTO row;
        row.restoreBatchStatus = status;
        row.restoreBatchId = answer;
        shared->history()->updateEventToRestoreActivityHistoryTable(row);
    }
    // The order matters: done ends the progress display and the abort loop, then the slot is
    // freed, and finished comes last, so whoever sees it finds the slot already released.
    run->done = true;
    shared->restoreStatus->releaseSlot();
    shared->restoreStatus->setFinished(true);
    // The window learns the end at once (the feed follows with the same).
    RestoreState ended;
    ended.successfulRestore = outcome;
    ended.finished = true;
    // Read after the last write, so runEnded accepts this end unless the model has written
    // something newer.
    ended.revision = shared->restoreStatus->revision();
    shared->ui->post([shared, ended] {
        if (auto model = shared->model.lock()) model->runEnded(ended);
    });
}

void RestoreModel::close() {
    // The exchange makes a second call do nothing, even if two arrive together.
    if (shared_->closed.exchange(true)) return;
    // Dropped first, so no further snapshot reaches a window that is going away.
    subscription_.reset();
    setFinished(false);
    auto run = shared_->run.get();
    if (!run || run->done) return;
    // The run checks this before the download and after it, so a stop that comes too late to
    // prevent the stream still makes the outcome a failure.
    run->stop = true;
    // The request may not be under way yet when the abort comes: keep
    // aborting until the run has ended (or the agent ends the pool).
    auto shared = shared_;
    shared->enter();
    std::shared_ptr<int> ticket(new int(0), [shared](int* p) {
        delete p;
        shared->leave();
    });
    // Runs on the same pool as the restore, which occupies one worker, so another must be free for
    // the abort to reach a running stream. It holds run itself, not the model.
    workers_->post([run, ticket](std::stop_token stop) {
        while (!run->done && !stop.stop_requested()) {
            if (auto client = run->downloadClient.get()) client->abortRequest();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

// Reports a run still under way as failed, with the count reached so far. It works on the calling
// thread and returns after the report, and it does not stop the run.
void RestoreModel::restoreBatchUpdateBeforeExit() {
    auto run = shared_->run.get();
    if (!run || run->done) return;
    const std::string answer = shared_->report(FAILED, run->batchId.get(), run->count.get());
    if (!answer.empty() && answer != FAILURE_ID) {
        RestoreActivityTO row;
        row.restoreBatchStatus = FAILED;
        row.restoreBatchId = answer;
        shared_->history()->updateEventToRestoreActivityHistoryTable(row);
    }
}

// ---------------------------------------------------------------------------
// The status refresh

const RestoreDisplay& RestoreModel::refreshDisplay() {
    const int state = restore_.successfulRestore;
    auto run = shared_->run.get();
    const Text count = run ? run->count.get() : Text("0");
    // A reference to the stored display: fields not assigned on a path below keep the value of the
    // previous refresh.
    RestoreDisplay& d = display_;
    // Both are tested because done is set on the worker, while started changes only when runEnded
    // arrives on the user-interface thread.
    if (restore_.started && run && !run->done) {
        d.restoreEnabled = false;
        d.closeEnabled = false;
        d.status = "Restore in progress";
        d.second.clear();
        d.groupsEnabled = false;
        d.checkBoxEnabled = false;
        const Text file = run->file.get();
        // Published only when the name changes, so repeated refreshes during one long file do not
        // raise the revision.
        if (file && !file->empty() && *file != restore_.fileBeingRestored) {
            shared_->restoreStatus->setFileBeingRestored(*file);
            restore_.fileBeingRestored = *file;
            restore_.revision = shared_->restoreStatus->revision();
        }
        if (file && !file->empty() && shared_->showFile) {
            const std::string& full = *file;
            d.progressVisible = true;
            d.fileTooltip = full;
            d.countLabel = " " + orEmpty(count) + "files completed.";
            // A path of 30 characters shows its first 25 and "..."; the tooltip keeps the full
            // path.
            d.fileLabel = "File being restored: " + (full.size() > 25 ? full.substr(0, 25) + "..." : full);
        }
        return d;
    }
    d.closeEnabled = true;
    d.checkBoxEnabled = true;
    // With no run in progress, loading is the one state that keeps the Restore button off.
    d.restoreEnabled = state != RestoreStates::LOADING;
    d.progressVisible = false;
    d.countLabel.clear();
    if (restore_.finished) {
        d.groupsEnabled = true;
        d.destinationEnabled = true;
        d.second.clear();
        switch (state) {
            case RestoreStates::COMPLETED:
                d.status = "Restored successfully";
                break;
            case RestoreStates::NOTHING_RESTORED:
                d.status = "No files restored.";
                break;
            case RestoreStates::FAILED:
                if (const std::size_t refused = run ? run->refused.load() : 0; refused > 0) {
                    // The server answered: what failed is the paths it named.
                    d.status = "Restore failed - " + std::to_string(refused) + " files refused.";
                    d.second = "Their paths are not below the restored folder or not safe to write.";
                    break;
                }
                // A failed run is told apart by its count: "0" points to the server, while "12"
                // reads "Restore completed - 12 files restored."
                d.status = readsZero(count) ? "Unable to connect to the server."
                                            : "Restore completed - " + orEmpty(count) + " files restored.";
                break;
            case RestoreStates::SESSION_EXPIRED:
                d.status = "Error during restore.Token expired";
                break;
            case RestoreStates::CONNECTION_LOST:
                d.status = "Restore aborted.  Please check your network connection and try again.";
                d.second = "If the problem persists, please contact your Administrator.";
                break;
            default:
                // Other states keep the status text of the previous refresh.
                break;
        }
        return d;
    }
    if (state == RestoreStates::LOADING) {
        d.groupsEnabled = false;
        d.destinationEnabled = false;
        d.checkBoxEnabled = false;
        // Alternates between two and three dots from one call to the next, so repeated refreshes
        // show that loading is going on.
        d.status = blink_ ? "Loading information.." : "Loading information...";
        blink_ = !blink_;
    } else {
        d.groupsEnabled = true;
        d.destinationEnabled = true;
        d.status = "Click Restore to start restoration";
    }
    // Comes after the general text on purpose: it replaces the invitation to click Restore while
    // nothing has been selected yet.
    if (state == RestoreStates::DEVICES_SHOWN) {
        d.status = "Select Device/Folder to restore";
        d.second.clear();
    }
    return d;
}

}  // namespace quillon
