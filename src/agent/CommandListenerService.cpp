// The command listener.

#include "agent/CommandListenerService.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <zmq.hpp>

#include "agent/QuillonThreadHelper.h"
#include "agent/WindowsCheckBackupPolicy.h"
#include "api/BackupAdapter.h"
#include "api/ZeroMqNetwork.h"
#include "db/BackUpFolderDAO.h"
#include "model/ActivitySlot.h"
#include "model/NotificationHelper.h"
#include "platform/Ascii.h"
#include "platform/Log.h"
#include "platform/LogText.h"
#include "platform/OwnerGate.h"
#include "platform/WorkerPool.h"
#include "service/ExecuteCalloutScript.h"
#include "settings/SettingHelper.h"
#include "status/DirectoryRefreshHelper.h"
#include "status/PolicyManagementServerHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace {

// Runs a ZeroMQ REP socket on a thread of its own and turns JSON requests into status texts and
// agent work. start() launches serviceThread, which goes through startUp, run and shutDown in that
// order and reports its progress through started_ and ended_. Within run, handle() checks a
// request and returns an Outcome, so the reply goes out first and the longer work follows on the
// same thread. stop() and stopWithin() come from other threads and wake the blocked receive by
// shutting the context down. mutex_ guards the socket objects, the endpoint and the flags these
// threads share.
constinit const logging::FileLogger commandListenerServiceLog{"CommandListenerService"};

using nlohmann::json;

constexpr const char* OK = "200";
constexpr const char* BAD_REQUEST = "400";
constexpr const char* BACKUP_RUNNING = "600";
constexpr const char* RESTORE_RUNNING = "601";

// privateFolder writes this prefix and removeLeftFolders parses it, so both must keep the same
// form: prefix, process id, dash, random tail.
constexpr std::string_view FOLDER_PREFIX = "quillon-listener-";

// Where the folders of the sockets behind the gate are made.
std::filesystem::path folderBase() {
    // An unset variable, an empty one and one that names no existing directory all end in /tmp.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime && *runtime ? runtime : "/tmp";
    std::error_code ec;
    if (!std::filesystem::is_directory(base, ec)) base = "/tmp";
    return base;
}

// Removes the folders an agent of this user left when it ended without
// closing its listener (killed, or ended at once by a reset or an update):
// "quillon-listener-<pid>-*" of a process that is gone, owned by this user.
void removeLeftFolders(const std::filesystem::path& base) {
    std::error_code ec;
    // With the error code given, a base that cannot be opened yields an empty iteration instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(FOLDER_PREFIX, 0) != 0) continue;
        // The search starts behind the 17 characters of the prefix. In
        // "quillon-listener-4711-aB3xYz" it finds the dash at 21, so the digits lie at 17 to 20. A
        // name without a second dash, or with nothing before it, is not one of ours and stays.
        const auto dash = name.find('-', FOLDER_PREFIX.size());
        if (dash == std::string::npos || dash == FOLDER_PREFIX.size()) continue;
        pid_t pid = 0;
        bool number = true;
        for (std::size_t i = FOLDER_PREFIX.size(); i < dash && number; ++i) {
            number = name[i] >= '0' && name[i] <= '9' && pid < 100000000;
            pid = pid * 10 + (name[i] - '0');
        }
        struct stat st {};
        // lstat does not follow links, so a symbolic link with a fitting name fails the directory
        // test and neither it nor its target is touched. The owner test matters because /tmp is
        // shared with other users.
        if (!number || pid <= 0 || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        // Signal 0 sends nothing and just tests whether the process exists. Only ESRCH proves it
        // gone; EPERM, for example, means it lives under another user, so the folder stays. The
        // agent's own process id also counts as alive.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// A folder only this user can enter, for the socket behind the gate.
std::filesystem::path privateFolder() {
    const auto base = folderBase();
    removeLeftFolders(base);
    // For process 4711 under /tmp the pattern is "/tmp/quillon-listener-4711-XXXXXX". The process
    // id lets a later start recognise the folder as left over.
    std::string pattern = (base / (std::string(FOLDER_PREFIX) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp replaces the six X in place and creates the folder with mode 0700, so after the call
    // the string holds the real name. The failure is thrown as a system_error, which startUp
    // catches and logs.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

// At most five digits keep the value at 99999 or below, so neither this sum nor the later
// std::stoi can overflow. "65535" and "0" pass; "65536", "-1" and "80 " do not.
bool validPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 65535;
}

}  // namespace

// What a request gets: its reply (none for DECOUPLE), the work done after the
// reply went, and whether the loop ends.
struct CommandListenerService::Outcome {
    // A REP socket must send before it may receive again, so an outcome without a reply has to set
    // endLoop as well, as DECOUPLE does.
    std::optional<std::string> reply;
    // Runs on the listener's thread after the send, so the next request waits until it returns. It
    // outlives the parsed request and must hold copies of what it needs from it.
    std::function<void()> after;
    bool endLoop = false;
};

// Compares the whole text with regard to case: "BACKUP" matches, while "backup" falls through to
// the log line and OTHERS. The text "OTHERS" is itself in the table and ends in the same refusal.
CommandListenerService::Actions CommandListenerService::getActValFrmAction(const std::string& text) {
    static const std::pair<const char*, Actions> names[] = {
        {"BACKUP", Actions::BACKUP},
        {"RESTORE", Actions::RESTORE},
        {"REFRESHPOLICY", Actions::REFRESHPOLICY},
        {"STOPBACKUP", Actions::STOPBACKUP},
        {"ISRESTORERUNNING", Actions::ISRESTORERUNNING},
        {"EXIT", Actions::EXIT},
        {"OTHERS", Actions::OTHERS},
        {"DECOUPLE", Actions::DECOUPLE},
    };
    for (const auto& [name, action] : names) {
        if (text == name) return action;
    }
    commandListenerServiceLog()->info("inside action illegal argument exception:No enum constant {}",
                                      logging::outside(text));
    return Actions::OTHERS;
}

// restore_ is built from the member neighbours_, not from the moved-out parameter. This relies on
// neighbours_ being declared before restore_ in the class.
CommandListenerService::CommandListenerService(Neighbours neighbours)
    : neighbours_(std::move(neighbours)), restore_(neighbours_.restore) {}

// The threads use this object and a std::thread must not be destroyed while joinable, so the
// destructor goes through the full stop.
CommandListenerService::~CommandListenerService() {
    stop();
}

// The lock is needed because the DECOUPLE work copies this function on the listener's thread.
void CommandListenerService::setDecoupleReset(std::function<void()> reset) {
    std::lock_guard lock(mutex_);
    neighbours_.decoupleReset = std::move(reset);
}

void CommandListenerService::start(const std::string& port) {
    std::unique_lock lock(mutex_);
    // A thread that has ended, after an EXIT or a failed bind, is still joinable until stop()
    // joins it. Until then a further start does nothing.
    if (thread_.joinable()) return;
    started_ = false;
    ended_ = false;
    thread_ = std::thread([this, port] { serviceThread(port); });
    // The wait releases the mutex, which the new thread needs to publish its sockets and to set
    // started_. The flag is also set when the bind failed, so this does not hang on a bad port.
    cv_.wait(lock, [&] { return started_; });
}

void CommandListenerService::stop() {
    commandListenerServiceLog()->info("trigger  shut");
    // Clearing the flag does not wake a receive that is already blocking; the context shutdown
    // below does, by making it fail with ETERM.
    running_ = false;
    {
        // The lock ends before the joins: shutDown takes the same mutex on the listener's thread,
        // so joining with it held would deadlock. It also keeps context_ from being reset during
        // the call.
        std::lock_guard lock(mutex_);
        if (context_) context_->shutdown();
    }
    // A thread cannot join itself, so a call from within a request skips this wait.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Joined after the listener's thread, because callRefreshPolicy replaces refreshThread_ there
    // and could otherwise start another one behind this join.
    if (refreshThread_.joinable()) refreshThread_.join();
    restore_.join();
}

bool CommandListenerService::stopWithin(std::chrono::milliseconds bound) {
    running_ = false;
    {
        std::lock_guard lock(mutex_);
        if (context_) context_->shutdown();
        // A request of its own ends the agent (a decouple): its loop ends
        // after it, and nothing here may wait for it.
        if (thread_.get_id() == std::this_thread::get_id()) return false;
    }
    // The shared pointer captured below keeps the object alive if the bound passes while stop() is
    // still waiting. An object not held by a shared_ptr offers no such hold, so it is stopped here
    // without a bound.
    auto self = weak_from_this().lock();
    if (!self) {
        stop();
        return true;
    }
    return runWithin(
        "The listener's stop", [self] { self->stop(); }, std::chrono::steady_clock::now() + bound);
}

// Returns a copy made under the lock, since startUp writes the text on the listener's thread.
std::string CommandListenerService::endpoint() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
}

bool CommandListenerService::awaitEnd(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a loop that has already ended returns true at
    // once. ended_ is set after shutDown, so true also means that the sockets are closed and the
    // folder was dealt with.
    return cv_.wait_for(lock, bound, [&] { return ended_; });
}

void CommandListenerService::serviceThread(std::string port) {
    startUp(port);
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    cv_.notify_all();
    // server_ stays null when startUp failed. The loop is then skipped, but shutDown and ended_
    // still follow, so awaitEnd works in that case too.
    if (server_) run();
    shutDown();
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    cv_.notify_all();
}

void CommandListenerService::startUp(const std::string& port) {
    commandListenerServiceLog()->info("IN STARTUP");
    try {
        // Checked before anything is created, so a bad port leaves no folder behind and std::stoi
        // below gets nothing but digits.
        if (!validPort(port)) throw std::invalid_argument("the port is not a number: " + port);
        // The port belongs to this user alone: the gate admits only the
        // connections of the agent's own user and relays them to the socket
        // in a folder no one else can enter.
        folder_ = privateFolder();
        const auto inner = folder_ / "listener";
        keepZeroMqNetworkUp();
        // The parts are held in locals until all of them work. If a step throws, they are
        // destroyed in reverse order, the socket before its context, and the members stay null.
        auto context = std::make_unique<zmq::context_t>(1);
        auto server = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::rep);
        server->set(zmq::sockopt::maxmsgsize, std::int64_t{MAX_MESSAGE_BYTES});
        // With no linger, closing the socket drops unsent replies at once, so a failed start does
        // not wait on them. shutDown raises the value for the last reply.
        server->set(zmq::sockopt::linger, 0);
        // The inner socket is bound before the gate opens the port, so a connection the gate
        // admits has something to be relayed to.
        server->bind("ipc://" + inner.string());
        auto gate = std::make_unique<platform::OwnerGate>("Command listener", ::geteuid(), inner);
        gate->start(std::stoi(port));
        std::lock_guard lock(mutex_);
        // The port is read back from the gate because a requested "0" gets its real number only
        // when bound.
        endpoint_ = "tcp://127.0.0.1:" + std::to_string(gate->port());
        context_ = std::move(context);
        server_ = std::move(server);
        gate_ = std::move(gate);
        running_ = true;
    } catch (const std::system_error& e) {
        commandListenerServiceLog()->error("Exception in start up :{}", e.what());
        if (e.code() == std::errc::address_in_use) {
            // Most often another user's agent on the same machine: the port
            // is one per machine, and the callers know no other.
            commandListenerServiceLog()->error(
                "THE COMMAND LISTENER IS OFF: port {} on 127.0.0.1 is held by another program (another "
                "user's agent?); local commands (backup, restore, policy refresh, decouple) cannot reach "
                "this agent until it starts again with the port free",
                port);
        }
        removeFolder();
    } catch (const std::exception& e) {
        commandListenerServiceLog()->error("Exception in start up :{}", e.what());
        removeFolder();
    }
}

void CommandListenerService::run() {
    commandListenerServiceLog()->info("in run");
    while (running_) {
        zmq::message_t message;
        try {
            // An empty result means that no message was received, so there is nothing to answer
            // and the running flag is tested again.
            if (!server_->recv(message, zmq::recv_flags::none)) continue;
        } catch (const zmq::error_t& e) {
            // The context was shut down (stop) or the socket failed.
            if (e.num() != ETERM)
                commandListenerServiceLog()->error("Exception in get and parse request :{}", e.what());
            break;
        }
        const std::string text = message.to_string();
        commandListenerServiceLog()->info("Recived request JSON: {}", logging::outside(text));
        Outcome outcome;
        try {
            outcome = handle(text);
        } catch (const std::exception& e) {
            commandListenerServiceLog()->error("Exception : {}", e.what());
            // The client still gets a reply when handling throws. Without one the REP socket would
            // refuse the next receive.
            outcome = Outcome{BAD_REQUEST, {}, false};
        }
        if (outcome.reply) {
            try {
                server_->send(zmq::buffer(*outcome.reply), zmq::send_flags::none);
            } catch (const zmq::error_t& e) {
                commandListenerServiceLog()->error("Exception in sending the reply :{}", e.what());
                // ETERM means the context is shut down, so no later receive could work either.
                // After other send errors the loop goes on with the request's work.
                if (e.num() == ETERM) break;
            }
        }
        if (outcome.after) {
            try {
                outcome.after();
            } catch (const std::exception& e) {
                commandListenerServiceLog()->error("IllegalStateException in executing :{}", e.what());
            }
        }
        if (outcome.endLoop) break;
    }
}

void CommandListenerService::removeFolder() {
    // An empty path means that no folder was made or that it is already gone. As the path is
    // cleared below, a second call does nothing, which happens when a decouple removes the folder
    // and shutDown follows.
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
}

void CommandListenerService::shutDown() {
    std::unique_ptr<platform::OwnerGate> gate;
    {
        std::lock_guard lock(mutex_);
        // Takes the gate out of the member but leaves it running: it still has to relay the last
        // reply while the socket closes.
        gate = std::move(gate_);
    }
    {
        // The last answer (EXIT's) leaves before the socket closes, within a bound.
        std::lock_guard lock(mutex_);
        try {
            // Gives a pending reply up to 1000 milliseconds. Destroying the context waits for that
            // long at most, as the socket is closed by then.
            if (server_) server_->set(zmq::sockopt::linger, 1000);
        } catch (const zmq::error_t&) {
            // Stopped from outside: nothing is owed.
        }
        // The socket goes before the context, whose destruction blocks until its sockets are
        // closed. Both happen under the lock, so stop() finds either a live context or null.
        server_.reset();
        context_.reset();
    }
    if (gate) gate->stop();
    std::lock_guard lock(mutex_);
    removeFolder();
    running_ = false;
    commandListenerServiceLog()->info("in shutdown");
    commandListenerServiceLog()->info("after shutdown isRunning :{}", false);
}

// The backup is asked first, so "600" wins if both were to report running. An empty result means
// that neither does.
std::optional<std::string> CommandListenerService::isRestoreOrBackupStarted() {
    if (NotificationHelper::isBackUpStarted()) {
        commandListenerServiceLog()->info("Backup running :{}", true);
        return std::string(BACKUP_RUNNING);
    }
    if (NotificationHelper::isRestoreStarted()) {
        commandListenerServiceLog()->info("Backup running :{}", false);
        return std::string(RESTORE_RUNNING);
    }
    return std::nullopt;
}

CommandListenerService::Outcome CommandListenerService::handle(const std::string& text) {
    commandListenerServiceLog()->info("parsing the request>>>>");
    // With exceptions turned off, broken JSON comes back as a discarded value, which the next test
    // refuses together with arrays, numbers and other non-objects.
    const json request = json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        commandListenerServiceLog()->error("inside parse exception:the request is not a JSON object");
        commandListenerServiceLog()->info("sent bad_request response");
        return {BAD_REQUEST, {}, false};
    }
    const auto action = request.find("action");
    if (action == request.end() || !action->is_string()) {
        commandListenerServiceLog()->info("Invalid command");
        return {BAD_REQUEST, {}, false};
    }
    switch (getActValFrmAction(action->get<std::string>())) {
        case Actions::BACKUP:
            return callBackup(request);
        case Actions::RESTORE:
            return callRestore(text, request);
        case Actions::REFRESHPOLICY:
            return callRefreshPolicy();
        case Actions::STOPBACKUP:
            // Asked before the reply, because the answer depends on it; the stopping itself comes
            // after the reply.
            if (!(neighbours_.backupStoppable ? neighbours_.backupStoppable()
                                              : QuillonThreadHelper::backupStoppable())) {
                commandListenerServiceLog()->info("No backup runs or waits: nothing to stop");
                return {BAD_REQUEST, {}, false};
            }
            return {OK,
                    [this] {
                        // Caught here and not left to run(), so that a failure to end the scripts
                        // does not keep the backup from being cancelled.
                        try {
                            if (neighbours_.terminateScripts) {
                                neighbours_.terminateScripts();
                            } else {
                                ExecuteCalloutScript::terminateScripts();
                            }
                        } catch (const std::exception& e) {
                            commandListenerServiceLog()->error("Exception{}", e.what());
                        }
                        if (neighbours_.cancelCurrentBackupProcess) {
                            neighbours_.cancelCurrentBackupProcess(true);
                        } else {
                            QuillonThreadHelper::cancelCurrentBackupProcess(true);
                        }
                    },
                    false};
        case Actions::ISRESTORERUNNING:
            // Despite the action's name, a running backup is reported too, with its own status.
            if (auto busy = isRestoreOrBackupStarted()) return {busy, {}, false};
            return {OK, {}, false};
        case Actions::EXIT:
            commandListenerServiceLog()->info("received 99");
            return {BAD_REQUEST, {}, true};
        case Actions::DECOUPLE:
            return {std::nullopt,
                    [this] {
                        commandListenerServiceLog()->info("Clicked on Decouple button");
                        // The reset flag first: the tray refuses its actions
                        // from here on. A reset under way already does it all.
                        if (!UIHelper::beginReset()) return;
                        // The server is told before the local reset, which deletes the token this
                        // call sends. A failure there is logged and the decouple goes on.
                        sendDecoupleRequest();
                        try {
                            DirectoryRefreshHelper().refreshDirectory();
                        } catch (const std::exception& e) {
                            commandListenerServiceLog()->error("Exception{}", e.what());
                        }
                        std::function<void()> reset;
                        {
                            std::lock_guard lock(mutex_);
                            // Copied under the lock and called after it is released. A reset that
                            // stops the listener comes back through stopWithin on this same
                            // thread, which locks mutex_ again and would deadlock.
                            reset = neighbours_.decoupleReset;
                            // The reset ends the process: the socket's folder goes first.
                            if (reset) removeFolder();
                        }
                        if (reset) {
                            reset();
                        } else {
                            commandListenerServiceLog()->error("The decouple reset is not set up");
                        }
                        // Only a reset that did not end the process comes back (tests).
                        UIHelper::endReset();
                    },
                    true};
        case Actions::OTHERS:
            break;
    }
    commandListenerServiceLog()->info("Recived improper request");
    commandListenerServiceLog()->info("received something else");
    commandListenerServiceLog()->info("sending the httpstatus");
    return {BAD_REQUEST, {}, false};
}

CommandListenerService::Outcome CommandListenerService::callBackup(const json& request) {
    const auto container = request.find("containerName");
    const auto type = request.find("type");
    const bool containerOk = container != request.end() && container->is_string() &&
                             !container->get_ref<const std::string&>().empty() &&
                             container->get_ref<const std::string&>().size() <= CommandRestore::MAX_PATH;
    // A missing or null type is accepted and means an incremental backup; a number or an object is
    // refused.
    const bool typeOk = type == request.end() || type->is_null() || type->is_string();
    if (!containerOk || !typeOk) {
        commandListenerServiceLog()->error(
            "A backup request needs its containers (\"containerName\") and a \"type\" text");
        return {BAD_REQUEST, {}, false};
    }
    // The characters are read as unsigned so that UTF-8 bytes from 0x80 up are not taken for
    // negative values below 0x20. "Büro" passes, while a name with a tab or line end is refused.
    for (const unsigned char c : container->get_ref<const std::string&>()) {
        if (c < 0x20 || c == 0x7f) return {BAD_REQUEST, {}, false};
    }
    // A whole request is checked before it is answered anything else.
    if (auto busy = isRestoreOrBackupStarted()) return {busy, {}, false};
    const std::string names = container->get<std::string>();
    // "FULL" and "full" give "F" below; any other text, such as "DIFF", gives "I" and is not
    // refused.
    const bool full =
        type != request.end() && type->is_string() && ascii::equalsIgnoreCase(type->get<std::string>(), "FULL");
    return {OK,
            [this, names, full] {
                commandListenerServiceLog()->info("Received backup");
                NotificationHelper::setBackupStatus(1);
                const std::string letter = full ? "F" : "I";
                NotificationHelper::setServerBackupType(letter);
                commandListenerServiceLog()->info("Set tyoe ::::::::::::::::: {}", letter);
                NotificationHelper::setScheduledContainerNames(names);
                const Text db = SettingHelper::getBackUpDbUrl();
                const auto folders = db ? BackUpFolderDAOImpl(*db).getAllFolderToBackUpFiles() : std::nullopt;
                // No database, no list and an empty list all end here. The client already has its
                // "200", so this shows just in the log and in the status, which goes from 1 to 2.
                if (!folders || folders->empty()) {
                    commandListenerServiceLog()->info("No folders configued for backup exist");
                    NotificationHelper::setBackupStatus(2);
                    return;
                }
                if (neighbours_.startServerBackup) {
                    // A replacement gets nothing but the manual flag; the names and the letter
                    // reach it through the values set in NotificationHelper above.
                    neighbours_.startServerBackup(true);
                } else {
                    // The order goes with the start: a timer re-armed meanwhile
                    // does not change what this backup does.
                    BackupOrder order;
                    order.containers = names;
                    order.backupType = letter;
                    order.manual = true;
                    QuillonThreadHelper::startServerBackup(order);
                }
            },
            false};
}

CommandListenerService::Outcome CommandListenerService::callRestore(const std::string& text, const json& request) {
    std::string why = CommandRestore::check(request);
    const auto paths = request.find("paths");
    const auto deviceLevel = request.find("isDeviceLevel");
    // Only the text counts: "True" makes a request without paths acceptable here, while a JSON
    // boolean true does not.
    const bool whole = deviceLevel != request.end() && deviceLevel->is_string() &&
                       ascii::equalsIgnoreCase(deviceLevel->get<std::string>(), "true");
    // An earlier finding in why is kept, so the log names the first reason. An empty "paths" array
    // passes this test.
    if (why.empty() && !whole && (paths == request.end() || !paths->is_array())) {
        why = "no \"paths\" to restore and not the whole device";
    }
    if (why.empty()) {
        const auto destination = request.find("destinationPath");
        // A missing or empty destination is not checked as a path and is no reason to refuse.
        if (destination != request.end() && destination->is_string() && !destination->get<std::string>().empty()) {
            why = CommandRestore::checkDestination(destination->get<std::string>(), ::geteuid());
        }
    }
    if (!why.empty()) {
        commandListenerServiceLog()->error("A restore request refused: {}", logging::outside(why));
        return {BAD_REQUEST, {}, false};
    }
    // The activity slot is taken here, before the answer: a second restore
    // and a restore during a backup (a container sequence included) are
    // refused at once.
    if (!ActivitySlot::tryTake(ActivitySlot::Activity::Restore)) {
        const bool backup = ActivitySlot::activity() == ActivitySlot::Activity::Backup;
        return {std::string(backup ? BACKUP_RUNNING : RESTORE_RUNNING), {}, false};
    }
    // Cleared before the reply goes out, so the flag of an earlier restore is gone by the time the
    // client reads "200".
    NotificationHelper::restoreFinished = false;
    return {OK,
            [this, text] {
                commandListenerServiceLog()->info("status code sent successfully");
                commandListenerServiceLog()->info("request before initiate req:{}", logging::outside(text));
                restore_.start(text);
            },
            false};
}

CommandListenerService::Outcome CommandListenerService::callRefreshPolicy() {
    commandListenerServiceLog()->info("Received Refresh policy");
    if (ascii::equalsIgnoreCase(orEmpty(SettingHelper::getIsEnableBackupPolicy()), "true")) {
        // Assigning to a joinable std::thread would end the process, so the earlier refresh is
        // waited for. A second request that comes quickly therefore gets its reply only after the
        // first refresh is done.
        if (refreshThread_.joinable()) refreshThread_.join();
        refreshThread_ = std::thread([this] {
            commandListenerServiceLog()->info("inside refresh policy thread");
            // An exception that left the thread's function would end the process, so it is caught
            // and logged here. The timer is reset only if the policy check did not throw.
            try {
                if (neighbours_.checkGroupPolicy) {
                    neighbours_.checkGroupPolicy();
                } else {
                    WindowsCheckBackupPolicy::checkGroupPolicy();
                }
                if (neighbours_.resetBackupTimer) {
                    neighbours_.resetBackupTimer();
                } else {
                    QuillonThreadHelper::resetBackupTimer();
                }
            } catch (const std::exception& e) {
                commandListenerServiceLog()->error("Error in the policy refresh: {}", e.what());
            }
        });
    }
    commandListenerServiceLog()->info("sending http status code");
    // The reply is the same when the policy is off, and it does not wait for the refresh just
    // started.
    return {OK, {}, false};
}

void CommandListenerService::sendDecoupleRequest() {
    try {
        // The status is logged and otherwise unused: a refusal by the server does not stop the
        // local decouple.
        const int status = PolicyManagementServerHelper::backupAdapter()->getDecoupleResponse(
            orEmpty(SettingHelper::getCurrentCloudIpAddress()), SettingHelper::getDeviceUUId(),
            SettingHelper::readTokenFromFile());
        commandListenerServiceLog()->info("Decouple response: {}", status);
    } catch (const std::exception& e) {
        commandListenerServiceLog()->error("Exception{}", e.what());
    }
}

}  // namespace quillon
