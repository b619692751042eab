#include "service/Hwserver2.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "api/ZeroMqNetwork.h"
#include "platform/Ascii.h"
#include "platform/FixedRateTimer.h"
#include "platform/Log.h"
#include "platform/LogText.h"
#include "platform/PeerOwner.h"
#include "platform/ProcessRunner.h"
#include "service/ServiceEvents.h"
#include "service/ShellIntegrationInstaller.h"
#include "service/VolumeShadowService.h"

namespace quillon {

using nlohmann::json;

namespace {

const logging::Logger& log() {
    static const logging::Logger l = logging::get("Hwserver2");
    return l;
}

// A request that cannot be served: answered "400".
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sends exactly one answer per request: "400" when nothing else was sent.
class ReplyOnce {
  public:
    explicit ReplyOnce(zmq::socket_t& socket) : socket_(socket) {}
    ~ReplyOnce() {
        try {
            send("400");
        } catch (const std::exception& e) {
            log()->error("Exception : {}", e.what());
        }
    }
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    void send(const std::string& text) {
        if (sent_) return;
        sent_ = true;
        socket_.send(zmq::buffer(text), zmq::send_flags::none);
    }

  private:
    zmq::socket_t& socket_;
    bool sent_ = false;
};

std::string valueText(const json& value) {
    return value.is_null() ? std::string("null") : value.is_string() ? value.get<std::string>() : value.dump();
}

// "folderPaths" as backup folders: each non-empty string, in order; each
// element is written as a "FolderPath:" event. A value that is not an array,
// or an element neither string nor null, refuses the request.
std::vector<BackupFolderTO> getPathsFromJson(const json& request) {
    std::vector<BackupFolderTO> folders;
    auto it = request.find("folderPaths");
    if (it == request.end() || it->is_null()) return folders;
    if (!it->is_array()) throw BadRequest("folderPaths is not an array");
    for (const auto& element : *it) {
        if (!element.is_string() && !element.is_null()) throw BadRequest("a folder path is not a text");
    }
    for (const auto& element : *it) {
        ServiceEvents::info("FolderPath:" + logging::outside(valueText(element)));
        if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
            BackupFolderTO folder;
            folder.folderPath = element.get<std::string>();
            folders.push_back(std::move(folder));
        }
    }
    return folders;
}

}  // namespace

struct Hwserver2::Zmq {
    std::optional<zmq::context_t> context;
    std::optional<zmq::socket_t> socket;
};

Hwserver2::Hwserver2(ServiceConfig config)
    : config_(std::move(config)),
      registrarCancel_(std::make_shared<platform::ProcessCancel>()),
      zmq_(std::make_unique<Zmq>()) {
    ServiceEvents::info("inside default constructor........");
}

Hwserver2::~Hwserver2() {
    shutDown();
    finish();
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
        keepZeroMqNetworkUp();
        zmq_->context.emplace(1);
        zmq_->socket.emplace(*zmq_->context, zmq::socket_type::rep);
        zmq_->socket->set(zmq::sockopt::linger, 0);
        zmq_->socket->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(MAX_REQUEST_BYTES));
        if (endpoint->find('[') != std::string::npos) zmq_->socket->set(zmq::sockopt::ipv6, 1);
        zmq_->socket->bind(*endpoint);
        bound_ = zmq_->socket->get(zmq::sockopt::last_endpoint);
        ServiceEvents::info("in startup");
        return true;
    } catch (const std::exception& e) {
        ServiceEvents::info("exception in init..........");
        ServiceEvents::error("cannot bind the command channel " + config_.endpoint + ": " + e.what());
        log()->error("Exception : {}", e.what());
        zmq_->socket.reset();
        zmq_->context.reset();
        return false;
    }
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
    ServiceEvents::info("Service Update Chek Initiated");
}

void Hwserver2::installDll() {
    ShellIntegrationInstaller(config_.registrarCommand, config_.componentFolder).installDll(registrarCancel_);
}

bool Hwserver2::run() {
    if (!zmq_->socket) return false;
    if (config_.userFolder) {
        VolumeShadowService::setUserHome(*config_.userFolder);
        ServiceEvents::info("===== ENVIRONMENT VARIABLES =====" + *config_.userFolder);
    } else {
        ServiceEvents::error("No usable user folder: " + config_.userFolderProblem +
                             "; snapshots and update downloads for the agent fail until the service restarts");
    }
    log()->debug("IN constructor");
    startServiceUpdateTimer();
    installDll();
    bool stoppedHere = false;
    while (running_) {
        zmq::message_t message;
        try {
            if (!zmq_->socket->recv(message, zmq::recv_flags::none)) continue;
        } catch (const zmq::error_t& e) {
            stoppedHere = e.num() == ETERM && stopped_;
            if (!stoppedHere) {
                ServiceEvents::error(std::string("Exception : ") + e.what());
            }
            break;
        }
        ReplyOnce reply(*zmq_->socket);
        try {
            // Who asks: the owner of the other end of the request's connection.
            const int fd = message.get(ZMQ_SRCFD);
            const auto caller = fd >= 0 ? platform::tcpPeerOwner(fd) : std::nullopt;
            ServiceEvents::info("Caller uid:" + (caller ? std::to_string(*caller) : std::string("unknown")));
            reply.send(handle(message.to_string()));
        } catch (const zmq::error_t& e) {
            log()->error("Exception : {}", e.what());
            if (e.num() == ETERM) break;
        }
    }
    log()->debug("After while{}", running_ ? "true" : "false");
    return stoppedHere || stopped_;
}

std::string Hwserver2::handle(const std::string& text) {
    try {
        ServiceEvents::info("Recived request JSON: " + logging::outside(text));
        json request;
        try {
            request = json::parse(text);
        } catch (const json::exception& e) {
            log()->error("Exceptin while parsing {}", logging::outside(e.what()));
            return "400";
        }
        if (!request.is_object()) {
            log()->error("Exception : the request is not a JSON object");
            return "400";
        }
        ServiceEvents::info("Received Hello");
        auto actionValue = request.find("action");
        if (actionValue == request.end() || actionValue->is_null()) {
            ServiceEvents::info("Action:null");
            return "400";
        }
        if (!actionValue->is_string()) throw BadRequest("the action is not a text");
        ServiceEvents::info("Action:" + logging::outside(actionValue->get_ref<const std::string&>()));
        auto action = actionNamed(actionValue->get<std::string>());
        if (!action) return "400";
        std::vector<BackupFolderTO> folders;
        if (*action == Actions::CREATEVSS || *action == Actions::DELETEVSS) folders = getPathsFromJson(request);
        ServiceEvents::info(std::string("ACt:") + nameOf(*action));
        switch (*action) {
            case Actions::PING:
                return "200";
            case Actions::CREATEVSS:
            case Actions::DELETEVSS: {
                bool create = *action == Actions::CREATEVSS;
                ServiceEvents::info(create ? "Inside Create Vss" : "Inside Delete Vss");
                if (folders.empty()) return "400";
                if (!config_.userFolder) {
                    ServiceEvents::error("No snapshot without a user folder: " + config_.userFolderProblem);
                    return "400";
                }
                VolumeShadowService service;
                if (create) {
                    service.createSnapshot(folders);
                } else {
                    service.deleteSnapshot(folders);
                }
                ServiceEvents::info("Received Hello111" + logging::outside(text));
                return create ? "200" : "OK";
            }
            case Actions::CHECKUPDATE:
                return checkUpdate(&request);
        }
        return "400";
    } catch (const std::exception& e) {
        log()->error("Exception : {}", logging::outside(e.what()));
        return "400";
    }
}

std::string Hwserver2::checkUpdate(const void* requestPointer) {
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
            return "400";
        }
        *field = it->get<std::string>();
    }
    std::string why;
    if (!UpdateTask::validRequest(values, why)) {
        log()->error("Exception:the value of {} is refused", why);
        return "400";
    }
    log()->debug("cloudName  : {}", logging::outside(values.cloudName));
    log()->debug("productVersion  : {}", logging::outside(values.productVersion));
    log()->debug("updateIp  : {}", logging::outside(values.updateIp));
    log()->debug("deviceUUID  : {}", logging::outside(values.deviceUUID));
    UpdateTask::setLastDeviceUUID(values.deviceUUID);
    if (!UpdateTask(values, config_, &requestAbort_).checkForUpdate()) return "400";
    log()->debug("Received Hello111 (update downloaded)");
    return "200";
}

void Hwserver2::stop() {
    try {
        ServiceEvents::info(std::string("Stopping the Service>>>>>>") + (running_ ? "true" : "false"));
        running_ = false;
        shutDown();
    } catch (const std::exception& e) {
        ServiceEvents::info("EXIT exception : 0");
        log()->error("Exception while stoping the service:{}", e.what());
    }
}

void Hwserver2::shutDown() {
    if (stopped_.exchange(true)) return;
    ServiceEvents::info("in shutdown%%%%");
    try {
        requestAbort_.abort();
        registrarCancel_->cancel();
        std::unique_lock lock(timerMutex_);
        if (serviceUpdateTimer_) {
            auto* timer = serviceUpdateTimer_.get();
            lock.unlock();
            if (!timer->cancel(std::chrono::seconds(5)))
                ServiceEvents::error("The update timer did not end within 5 seconds");
        }
        // Ends the run thread's waiting receive; that thread closes the socket.
        if (zmq_->context) zmq_->context->shutdown();
        ServiceEvents::info("in shutdown");
    } catch (const std::exception& e) {
        log()->error("Exception : {}", e.what());
        ServiceEvents::error(e.what());
    }
}

void Hwserver2::finish() {
    zmq_->socket.reset();
    if (zmq_->context) {
        ServiceEvents::info("CLOSE CONTEXT");
        zmq_->context->close();
        zmq_->context.reset();
        ServiceEvents::info("EXIT finally 0");
    }
}

}  // namespace quillon
