#include "service/Hwserver2.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "api/ZeroMqNetwork.h"
#include "platform/Ascii.h"
#include "platform/FixedRateTimer.h"
#include "platform/Log.h"
#include "platform/LogText.h"
#include "platform/Platform.h"
#include "platform/ProcessRunner.h"
#include "platform/UserTree.h"
#include "service/ChannelGate.h"
#include "service/ServiceEvents.h"
#include "service/ShellIntegrationInstaller.h"
#include "service/VolumeShadowService.h"

namespace quillon {

using nlohmann::json;

namespace {

// Set on the run thread while a request whose caller is past its log budget
// is served: its lines are counted, not written.
thread_local bool quietRequest = false;

const logging::Logger& log() {
    static const logging::Logger l = logging::get("Hwserver2");
    static const logging::Logger quiet = [] {
        auto none = std::make_shared<spdlog::logger>("Hwserver2");
        none->set_level(spdlog::level::off);
        return none;
    }();
    return quietRequest ? quiet : l;
}

void event(const std::string& text) {
    if (!quietRequest) ServiceEvents::info(text);
}
void eventError(const std::string& text) {
    if (!quietRequest) ServiceEvents::error(text);
}

// Holds a request's lines back while it lives, when told to.
class QuietRequest {
  public:
    explicit QuietRequest(bool quiet) { quietRequest = quiet; }
    ~QuietRequest() { quietRequest = false; }
    QuietRequest(const QuietRequest&) = delete;
    QuietRequest& operator=(const QuietRequest&) = delete;
};

std::string callerText(std::optional<uid_t> caller) {
    return caller ? "uid " + std::to_string(*caller) : std::string("callers whose connection had closed");
}

// Whole requests the socket behind the gate takes from one connection
// before it waits for them to be served: a REQ client has one under way. With
// the gate's bound on one message, this bounds what a connection holds.
constexpr int QUEUED_REQUESTS_PER_CONNECTION = 2;
static_assert(ChannelGate::MAX_MESSAGE_BYTES == Hwserver2::MAX_REQUEST_BYTES);

// The owner of the user folder, when it can be named; why not is logged when
// `told`.
std::optional<uid_t> ownerOf(const std::optional<std::string>& folder, bool told = true) {
    try {
        if (folder) return platform::UserTree(*folder).owner();
    } catch (const std::exception& e) {
        if (told) log()->error("Exception : the owner of the user folder is unknown: {}", e.what());
    }
    return std::nullopt;
}

// A request that cannot be served: answered "400".
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string valueText(const json& value) {
    return value.is_null() ? std::string("null") : value.is_string() ? value.get<std::string>() : value.dump();
}

// The "FolderPath:" events one request writes at most: a list is long only
// when someone means to fill the log; one more line counts the rest.
constexpr std::size_t LOGGED_FOLDER_PATHS = 8;

// "folderPaths" as backup folders: each non-empty string, in order. A value
// that is not an array, or an element neither string nor null, refuses the
// request. With `logged`, the first LOGGED_FOLDER_PATHS elements are each
// written as a "FolderPath:" event and one line counts those left out;
// without it (a caller who may not ask for snapshots) nothing of the list is
// written, so no local account fills the log through it.
std::vector<BackupFolderTO> getPathsFromJson(const json& request, bool logged) {
    std::vector<BackupFolderTO> folders;
    auto it = request.find("folderPaths");
    if (it == request.end() || it->is_null()) return folders;
    if (!it->is_array()) throw BadRequest("folderPaths is not an array");
    for (const auto& element : *it) {
        if (!element.is_string() && !element.is_null()) throw BadRequest("a folder path is not a text");
    }
    std::size_t written = 0;
    for (const auto& element : *it) {
        if (logged && written < LOGGED_FOLDER_PATHS) {
            event("FolderPath:" + logging::outside(valueText(element)));
            ++written;
        }
        if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
            BackupFolderTO folder;
            folder.folderPath = element.get<std::string>();
            folders.push_back(std::move(folder));
        }
    }
    if (logged && it->size() > written) {
        event("FolderPath: " + std::to_string(it->size() - written) + " more of " + std::to_string(it->size()) +
              " entries not written");
    }
    return folders;
}

}  // namespace

struct Hwserver2::Zmq {
    std::optional<zmq::context_t> context;
    std::optional<zmq::socket_t> socket;
};

// The frames that route an answer back to the request's REQ client: the
// peer's routing id and the empty delimiter. The REQ client sees its answer
// as one message, exactly as before.
struct Hwserver2::Envelope {
    std::vector<zmq::message_t> frames;  // the first is the gate's routing id

    // A client gone by now drops the answer.
    void send(zmq::socket_t& socket, const std::string& text) {
        for (auto& frame : frames) socket.send(frame, zmq::send_flags::sndmore);
        socket.send(zmq::buffer(text), zmq::send_flags::none);
    }
};

// One caller's update check on its own thread.
struct Hwserver2::UpdateCheck {
    std::thread thread;
    std::unique_ptr<Envelope> envelope;
    UpdateAbort abort;
    std::atomic<bool> done{false};
    std::atomic<bool> result{false};
};

Hwserver2::Hwserver2(ServiceConfig config, platform::Clock* clock)
    : config_(std::move(config)),
      registrarCancel_(std::make_shared<platform::ProcessCancel>()),
      zmq_(std::make_unique<Zmq>()),
      updateDone_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      clock_(clock != nullptr ? *clock : platform::current().clock()) {
    event("inside default constructor........");
}

Hwserver2::~Hwserver2() {
    shutDown();
    finish();  // joins an update check still running
}

std::optional<Hwserver2::Actions> Hwserver2::actionNamed(const std::string& name) {
    for (Actions a : {Actions::CREATEVSS, Actions::DELETEVSS, Actions::CHECKUPDATE, Actions::PING})
        if (ascii::equalsIgnoreCase(name, nameOf(a))) return a;
    return std::nullopt;
}

const char* Hwserver2::nameOf(Actions action) {
    switch (action) {
        case Actions::CREATEVSS:
            return "CREATEVSS";
        case Actions::DELETEVSS:
            return "DELETEVSS";
        case Actions::CHECKUPDATE:
            return "CHECKUPDATE";
        case Actions::PING:
            return "PING";
    }
    return "";
}

std::optional<std::string> Hwserver2::loopbackEndpoint(const std::string& configured, std::string& why) {
    const std::string scheme = "tcp://";
    if (configured.rfind(scheme, 0) != 0) {
        why = "the command channel must be a tcp:// endpoint: " + configured;
        return std::nullopt;
    }
    const std::string rest = configured.substr(scheme.size());
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
        why = "the command channel names no port: " + configured;
        return std::nullopt;
    }
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    bool portOk =
        port == "*" || (!port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) &&
                        std::stoi(port) >= 1 && std::stoi(port) <= 65535);
    if (!portOk) {
        why = "the command channel's port is neither a number nor \"*\": " + configured;
        return std::nullopt;
    }
    if (host == "localhost") host = "127.0.0.1";
    if (host != "127.0.0.1" && host != "[::1]") {
        why = "the command channel binds loopback only (127.0.0.1, [::1] or localhost), not " + host;
        return std::nullopt;
    }
    return scheme + host + ":" + port;
}

bool Hwserver2::init() {
    try {
        std::string why;
        auto endpoint = loopbackEndpoint(config_.endpoint, why);
        if (!endpoint) throw std::invalid_argument(why);
        if (!updateDone_) throw std::runtime_error("no eventfd for the update check could be made");
        keepZeroMqNetworkUp();
        // The socket behind the gate lies in a folder of root's own that
        // nobody else can enter (made 0700 here, with a name of its own).
        std::string folder = (std::filesystem::temp_directory_path() / "corvana-channel.XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "no folder for the channel's socket");
        innerFolder_ = folder;
        const std::filesystem::path inner = innerFolder_ / "channel";
        zmq_->context.emplace(1);
        // A router answers REQ clients as a reply socket would, and may hold
        // an answer back (an update check's) while it serves others.
        zmq_->socket.emplace(*zmq_->context, zmq::socket_type::router);
        zmq_->socket->set(zmq::sockopt::linger, 0);
        zmq_->socket->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(MAX_REQUEST_BYTES));
        zmq_->socket->set(zmq::sockopt::rcvhwm, QUEUED_REQUESTS_PER_CONNECTION);
        // The gate never waits to connect: a queue as long as the gate's cap
        // is never what turns a client away.
        zmq_->socket->set(zmq::sockopt::backlog, static_cast<int>(ChannelGate::MAX_CONNECTIONS));
        zmq_->socket->bind("ipc://" + inner.string());
        // tcp://<host>:<port or *>, host 127.0.0.1 or [::1].
        const std::string rest = endpoint->substr(std::string("tcp://").size());
        const auto colon = rest.rfind(':');
        std::string host = rest.substr(0, colon);
        const std::string port = rest.substr(colon + 1);
        if (host.front() == '[') host = host.substr(1, host.size() - 2);
        // The served user's agent, like root, is never locked out by other
        // users' connections.
        gate_ = std::make_unique<ChannelGate>(inner, ownerOf(config_.userFolder));
        gate_->start(host, port == "*" ? 0 : std::stoi(port));
        bound_ = "tcp://" + rest.substr(0, colon) + ":" + std::to_string(gate_->port());
        event("in startup");
        return true;
    } catch (const std::exception& e) {
        event("exception in init..........");
        eventError("cannot bind the command channel " + config_.endpoint + ": " + e.what());
        log()->error("Exception : {}", e.what());
        if (gate_) gate_->stop();
        gate_.reset();
        zmq_->socket.reset();
        zmq_->context.reset();
        removeInnerFolder();
        return false;
    }
}

void Hwserver2::removeInnerFolder() {
    if (innerFolder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(innerFolder_, ec);
    innerFolder_.clear();
}

void Hwserver2::startServiceUpdateTimer() {
    std::lock_guard lock(timerMutex_);
    if (serviceUpdateTimer_ || stopped_) return;
    // The task is shared with the timer's thread: a run still under way when
    // the service object goes finishes on what it holds.
    auto task = std::make_shared<ServiceUpdateTask>(config_);
    serviceUpdateTimer_ = std::make_unique<FixedRateTimer>(
        "serviceUpdate", [task] { task->run(); }, [task] { task->cancel(); });
    serviceUpdateTimer_->schedule(config_.firstDelay, config_.period);
    event("Service Update Chek Initiated");
}

void Hwserver2::installDll() {
    ShellIntegrationInstaller(config_.registrarCommand, config_.componentFolder).installDll(registrarCancel_);
}

bool Hwserver2::run() {
    if (!zmq_->socket) return false;
    if (config_.userFolder) {
        VolumeShadowService::setUserHome(*config_.userFolder);
        event("===== ENVIRONMENT VARIABLES =====" + *config_.userFolder);
    } else {
        eventError("No usable user folder: " + config_.userFolderProblem +
                   "; snapshots and update downloads for the agent fail until the service restarts");
    }
    log()->debug("IN constructor");
    startServiceUpdateTimer();
    installDll();
    bool stoppedHere = false;
    while (running_) {
        zmq::pollitem_t items[] = {{static_cast<void*>(*zmq_->socket), 0, ZMQ_POLLIN, 0},
                                   {nullptr, updateDone_.get(), ZMQ_POLLIN, 0}};
        try {
            zmq::poll(items, 2, std::chrono::milliseconds(-1));
            if (items[1].revents & ZMQ_POLLIN) answerUpdateChecks();
            if (items[0].revents & ZMQ_POLLIN) serveOne();
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            stoppedHere = e.num() == ETERM && stopped_;
            if (!stoppedHere) {
                eventError(std::string("Exception : ") + e.what());
            }
            break;
        }
    }
    log()->debug("After while{}", running_ ? "true" : "false");
    return stoppedHere || stopped_;
}

void Hwserver2::serveOne() {
    // One message of a REQ client: routing id, empty delimiter, the request.
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(*zmq_->socket, std::back_inserter(frames), zmq::recv_flags::dontwait)) return;
    auto envelope = std::make_unique<Envelope>();
    std::size_t body = 0;
    while (body < frames.size() && frames[body].size() > 0) ++body;
    // Who asks: the owner the gate fixed for the connection that carried the
    // message (its first frame names it), while that connection is open.
    const auto sender = !frames.empty() && gate_ ? gate_->callerOf(frames[0].to_string_view()) : std::nullopt;
    tellHeldBack(false);
    const QuietRequest quiet(!mayLog(sender));
    if (body == 0 || body + 2 != frames.size()) {
        // Not what a REQ client sends: dropped, as a reply socket would.
        log()->error("Exception : a message of {} frames without a request was dropped", frames.size());
        return;
    }
    zmq::message_t& message = frames[body + 1];
    const auto caller = body == 1 ? sender : std::nullopt;
    if (!caller) {
        log()->info("A request whose connection has closed is not served");
        return;
    }
    for (std::size_t i = 0; i <= body; ++i) envelope->frames.push_back(std::move(frames[i]));
    Outcome outcome{"400", std::nullopt};
    try {
        event("Caller uid:" + std::to_string(*caller));
        outcome = serve(message.to_string(), caller);
    } catch (const zmq::error_t& e) {
        log()->error("Exception : {}", e.what());
        if (e.num() == ETERM) throw;
    } catch (const std::exception& e) {
        log()->error("Exception : {}", e.what());  // answered "400"
    }
    if (outcome.update) {
        std::size_t running = 0;
        bool own = false;
        {
            std::lock_guard lock(updatesMutex_);
            running = updates_.size();
            own = updates_.count(*caller) > 0;
        }
        if (!own && running < MAX_UPDATE_CHECKS) {
            startUpdateCheck(std::move(envelope), *outcome.update, *caller);
            return;
        }
        event(own ? "An update check of uid " + std::to_string(*caller) +
                        " is under way; another one of the same user is answered 400"
                  : "So many update checks are under way; another one is answered 400");
    }
    answer(*envelope, outcome.update ? "400" : outcome.answer);
}

bool Hwserver2::mayLog(std::optional<uid_t> caller) {
    // Root's lines are never held back.
    if (caller && *caller == 0) return true;
    const std::int64_t now = clock_.steadyMillis();
    if (caller && caller == servedUid()) {
        auto [it, made] = logBudgets_.try_emplace(caller);
        LogBudget& budget = it->second;
        if (made) budget.since = now;
        if (budget.logged < LOGGED_REQUESTS_PER_CALLER) {
            ++budget.logged;
            return true;
        }
        ++budget.held;
        return false;
    }
    // Everyone else shares one bound per period: a bound per caller and
    // minute would let them push out root's lines in the end.
    if (!others_.periodSince || now - *others_.periodSince >= OTHERS_LOG_PERIOD.count()) {
        others_.periodSince = now;
        others_.logged = 0;
    }
    if (others_.logged < LOGGED_REQUESTS_OF_OTHERS) {
        ++others_.logged;
        return true;
    }
    if (others_.held.empty()) others_.heldSince = now;
    ++others_.held[caller];
    return false;
}

void Hwserver2::tellHeldBack(bool all) {
    const std::int64_t now = clock_.steadyMillis();
    const auto seconds = [now](std::int64_t since) { return (now - since) / 1000; };
    for (auto it = logBudgets_.begin(); it != logBudgets_.end();) {
        const LogBudget& budget = it->second;
        if (!all && now - budget.since < REQUEST_LOG_INTERVAL.count()) {
            ++it;
            continue;
        }
        if (budget.held > 0) {
            log()->warn("{} more requests or messages of {} within {} s were handled without their log lines",
                        budget.held, callerText(it->first), seconds(budget.since));
        }
        it = logBudgets_.erase(it);
    }
    if (others_.held.empty() || (!all && now - others_.heldSince < HELD_BACK_LINE_INTERVAL.count())) return;
    // One line for all the other callers, the busiest named.
    std::vector<std::pair<std::size_t, std::optional<uid_t>>> busiest;
    std::size_t total = 0;
    for (const auto& [caller, count] : others_.held) {
        busiest.emplace_back(count, caller);
        total += count;
    }
    std::stable_sort(busiest.begin(), busiest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string whose;
    for (std::size_t i = 0; i < busiest.size() && i < HELD_BACK_CALLERS_NAMED; ++i) {
        if (i > 0) whose += ", ";
        whose += callerText(busiest[i].second);
        if (busiest.size() > 1) whose += " (" + std::to_string(busiest[i].first) + ")";
    }
    if (busiest.size() > HELD_BACK_CALLERS_NAMED)
        whose += " and " + std::to_string(busiest.size() - HELD_BACK_CALLERS_NAMED) + " other callers";
    log()->warn("{} more requests or messages of {} within {} s were handled without their log lines", total, whose,
                seconds(others_.heldSince));
    others_.held.clear();
}

void Hwserver2::answer(Envelope& envelope, const std::string& text) {
    try {
        envelope.send(*zmq_->socket, text);
    } catch (const zmq::error_t& e) {
        log()->error("Exception : {}", e.what());
        if (e.num() == ETERM) throw;
    }
}

void Hwserver2::startUpdateCheck(std::unique_ptr<Envelope> envelope, const UpdateRequest& values, uid_t caller) {
    auto check = std::make_unique<UpdateCheck>();
    check->envelope = std::move(envelope);
    UpdateCheck* self = check.get();
    {
        std::lock_guard lock(updatesMutex_);
        if (stopped_) check->abort.abort();
        updates_.emplace(caller, std::move(check));
    }
    self->thread = std::thread([this, self, values, caller] {
        self->result = runUpdateCheck(values, caller, &self->abort);
        self->done = true;
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(updateDone_.get(), &one, sizeof(one));
    });
}

void Hwserver2::answerUpdateChecks() {
    uint64_t count = 0;
    if (::read(updateDone_.get(), &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) return;
    std::vector<std::unique_ptr<UpdateCheck>> ended;
    {
        std::lock_guard lock(updatesMutex_);
        for (auto it = updates_.begin(); it != updates_.end();) {
            if (it->second->done) {
                ended.push_back(std::move(it->second));
                it = updates_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& check : ended) {
        check->thread.join();
        answer(*check->envelope, check->result ? "200" : "400");
    }
}

void Hwserver2::joinUpdateChecks() {
    std::map<uid_t, std::unique_ptr<UpdateCheck>> all;
    {
        std::lock_guard lock(updatesMutex_);
        all.swap(updates_);
    }
    for (auto& [uid, check] : all)
        if (check->thread.joinable()) check->thread.join();
}

bool Hwserver2::runUpdateCheck(const UpdateRequest& values, std::optional<uid_t> caller, UpdateAbort* abort) {
    // The service's own update sends the device id of the served user's
    // agent: no other user's check can choose it.
    if (isServedUser(caller)) UpdateTask::setLastDeviceUUID(values.deviceUUID);
    // Each caller downloads in a folder of its own, so that checks of
    // different users running at once never share a file.
    ServiceConfig config = config_;
    if (caller) config.checkSubfolder = (std::filesystem::path("checks") / std::to_string(*caller)).string();
    try {
        if (!UpdateTask(values, config, abort).checkForUpdate()) return false;
        log()->debug("Received Hello111 (update downloaded)");
        return true;
    } catch (const std::exception& e) {
        log()->error("Exception : {}", logging::outside(e.what()));
        return false;
    }
}

std::optional<uid_t> Hwserver2::servedUid() const {
    // Told by the request's own check, within its log bound.
    return ownerOf(config_.userFolder, false);
}

bool Hwserver2::isServedUser(std::optional<uid_t> caller, std::optional<uid_t>* ownerFound) const {
    if (caller && *caller == 0) return true;
    const std::optional<uid_t> owner = ownerOf(config_.userFolder);
    if (ownerFound != nullptr) *ownerFound = owner;
    return caller && owner && *caller == *owner;
}

bool Hwserver2::mayAsk(std::optional<uid_t> caller, const char* request, const char* what) const {
    std::optional<uid_t> owner;
    if (isServedUser(caller, &owner)) return true;
    eventError(std::string("Refused ") + request + " of uid " + (caller ? std::to_string(*caller) : "unknown") +
               ": only root or the owner" + (owner ? " (uid " + std::to_string(*owner) + ")" : "") +
               " of the user folder may ask for " + what);
    return false;
}

std::string Hwserver2::handle(const std::string& text, std::optional<uid_t> caller) {
    Outcome outcome = serve(text, caller);
    if (!outcome.update) return outcome.answer;
    return runUpdateCheck(*outcome.update, caller, &requestAbort_) ? "200" : "400";
}

Hwserver2::Outcome Hwserver2::serve(const std::string& text, std::optional<uid_t> caller) {
    const auto now = [](std::string answer) { return Outcome{std::move(answer), std::nullopt}; };
    try {
        event("Recived request JSON: " + logging::outside(text));
        json request;
        try {
            request = json::parse(text);
        } catch (const json::exception& e) {
            log()->error("Exceptin while parsing {}", logging::outside(e.what()));
            return now("400");
        }
        if (!request.is_object()) {
            log()->error("Exception : the request is not a JSON object");
            return now("400");
        }
        event("Received Hello");
        auto actionValue = request.find("action");
        if (actionValue == request.end() || actionValue->is_null()) {
            event("Action:null");
            return now("400");
        }
        if (!actionValue->is_string()) throw BadRequest("the action is not a text");
        event("Action:" + logging::outside(actionValue->get_ref<const std::string&>()));
        auto action = actionNamed(actionValue->get<std::string>());
        if (!action) return now("400");
        std::vector<BackupFolderTO> folders;
        // The caller is judged before its folder list reaches the log: a
        // caller who is refused below writes none of it.
        if (*action == Actions::CREATEVSS || *action == Actions::DELETEVSS)
            folders = getPathsFromJson(request, isServedUser(caller));
        event(std::string("ACt:") + nameOf(*action));
        switch (*action) {
            case Actions::PING:
                return now("200");
            case Actions::CREATEVSS:
            case Actions::DELETEVSS: {
                bool create = *action == Actions::CREATEVSS;
                event(create ? "Inside Create Vss" : "Inside Delete Vss");
                if (folders.empty()) return now("400");
                if (!mayAsk(caller, "a snapshot request", "snapshots")) return now("400");
                if (!config_.userFolder) {
                    eventError("No snapshot without a user folder: " + config_.userFolderProblem);
                    return now("400");
                }
                VolumeShadowService service;
                if (create) {
                    service.createSnapshot(folders);
                } else {
                    service.deleteSnapshot(folders);
                }
                event("Received Hello111" + logging::outside(text));
                return now(create ? "200" : "OK");
            }
            case Actions::CHECKUPDATE:
                // The installer lands in the served user's folder: no other
                // user's check downloads anything.
                if (!mayAsk(caller, "an update check", "the agent's update")) return now("400");
                return checkUpdate(&request);
        }
        return now("400");
    } catch (const std::exception& e) {
        log()->error("Exception : {}", logging::outside(e.what()));
        return now("400");
    }
}

Hwserver2::Outcome Hwserver2::checkUpdate(const void* requestPointer) {
    const json& request = *static_cast<const json*>(requestPointer);
    log()->debug("Inside check for update");
    UpdateRequest values;
    for (auto [key, field] : {std::pair{"cloudName", &values.cloudName},
                              {"productVersion", &values.productVersion},
                              {"updateIp", &values.updateIp},
                              {"deviceUUID", &values.deviceUUID}}) {
        auto it = request.find(key);
        if (it == request.end() || !it->is_string()) {
            log()->error("Exception:{} is missing or not a text", key);
            return {"400", std::nullopt};
        }
        *field = it->get<std::string>();
    }
    std::string why;
    if (!UpdateTask::validRequest(values, why)) {
        log()->error("Exception:the value of {} is refused", why);
        return {"400", std::nullopt};
    }
    log()->debug("cloudName  : {}", logging::outside(values.cloudName));
    log()->debug("productVersion  : {}", logging::outside(values.productVersion));
    log()->debug("updateIp  : {}", logging::outside(values.updateIp));
    log()->debug("deviceUUID  : {}", logging::outside(values.deviceUUID));
    return {"", values};
}

void Hwserver2::stop() {
    try {
        event(std::string("Stopping the Service>>>>>>") + (running_ ? "true" : "false"));
        running_ = false;
        shutDown();
    } catch (const std::exception& e) {
        event("EXIT exception : 0");
        log()->error("Exception while stoping the service:{}", e.what());
    }
}

void Hwserver2::shutDown() {
    if (stopped_.exchange(true)) return;
    event("in shutdown%%%%");
    try {
        requestAbort_.abort();
        {
            std::lock_guard lock(updatesMutex_);
            for (auto& [uid, check] : updates_) check->abort.abort();
        }
        registrarCancel_->cancel();
        std::unique_lock lock(timerMutex_);
        if (serviceUpdateTimer_) {
            auto* timer = serviceUpdateTimer_.get();
            lock.unlock();
            if (!timer->cancel(std::chrono::seconds(5))) eventError("The update timer did not end within 5 seconds");
        }
        // Ends the run thread's waiting receive; that thread closes the socket.
        if (zmq_->context) zmq_->context->shutdown();
        event("in shutdown");
    } catch (const std::exception& e) {
        log()->error("Exception : {}", e.what());
        eventError(e.what());
    }
}

void Hwserver2::finish() {
    // An update check still running was aborted by the stop.
    joinUpdateChecks();
    tellHeldBack(true);
    if (gate_) gate_->stop();
    zmq_->socket.reset();
    if (zmq_->context) {
        event("CLOSE CONTEXT");
        zmq_->context->close();
        zmq_->context.reset();
        event("EXIT finally 0");
    }
    removeInnerFolder();
}

}  // namespace quillon
