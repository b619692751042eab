/*
 * Turns a call into one JSON request to the local service and reduces the reply to a true or
 * false, or to a log line. The public calls build the JSON and go through answered200 or
 * shadowCopyRequest, which both hand the text to exchange; that sends it, waits in short slices
 * and drops the socket when no reply came. The shared state is the Zmq holder: an empty socket
 * there means the next exchange connects anew, while the terminated flag makes exchange throw. The
 * constructor connects, and the destructor closes whatever terminateConnetion has not closed yet.
 */
#include "api/ListnerAdapter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "api/ZeroMqNetwork.h"
#include "model/InstallSettings.h"
#include "platform/Faults.h"
#include "platform/Log.h"

namespace quillon {

namespace {

using nlohmann::json;

constinit const logging::FileLogger listnerAdapterLog{"ListnerAdapter"};

// The whole text must parse as a positive number: "1800000" is taken, while "30m" (parsing stops
// at the m), "0", "-5" and a number too large for long long fall back to the built-in default.
std::chrono::milliseconds updateWaitSetting() {
    const std::string text = InstallSettings::get(InstallSettings::SERVICE_UPDATE_WAIT_MILLIS);
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
        listnerAdapterLog()->error("{} is not a number of milliseconds: {}",
                                   InstallSettings::SERVICE_UPDATE_WAIT_MILLIS, text);
        value = std::stoll(*InstallSettings::defaultValue(InstallSettings::SERVICE_UPDATE_WAIT_MILLIS));
    }
    return std::chrono::milliseconds(value);
}

std::string joined(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out + "]";
}

}  // namespace

// Members are destroyed in reverse order, so the socket goes before the context it belongs to, and
// networkUp last.
struct ListnerAdapter::Zmq {
    // Made first: the network layer stays up past this context's end.
    struct NetworkUp {
        NetworkUp() { keepZeroMqNetworkUp(); }
    } networkUp;
    zmq::context_t context{1};
    std::optional<zmq::socket_t> socket;
    bool terminated = false;
};

ListnerAdapter::Waits ListnerAdapter::Waits::fromSettings() {
    Waits w;
    // updateCheck has no default in Waits, so it must be set here; the other two keep theirs.
    w.updateCheck = updateWaitSetting();
    return w;
}

ListnerAdapter::ListnerAdapter()
    : ListnerAdapter(InstallSettings::get(InstallSettings::SERVICE_COMMAND_ENDPOINT), Waits::fromSettings()) {}

ListnerAdapter::ListnerAdapter(std::string endpoint, Waits waits)
    : endpoint_(std::move(endpoint)), waits_(waits), zmq_(std::make_unique<Zmq>()) {
    openSocket();
}

ListnerAdapter::~ListnerAdapter() {
    try {
        terminateConnetion();
    } catch (const std::exception& e) {
        listnerAdapterLog()->error("Excepiton in update : {}", e.what());
    }
}

void ListnerAdapter::openSocket() {
    zmq_->socket.reset();
    zmq_->socket.emplace(zmq_->context, zmq::socket_type::req);
    zmq_->socket->set(zmq::sockopt::linger, 0);
    // connect does not wait for the service: with none listening the request is queued, and the
    // caller sees a time-out rather than an error.
    zmq_->socket->connect(endpoint_);
}

void ListnerAdapter::terminateConnetion() {
    // Makes a second call a no-op, such as the destructor's after an explicit one.
    if (zmq_->terminated) return;
    zmq_->terminated = true;
    zmq_->socket.reset();  // closes; linger 0 drops what the service never took
    // Ending the context blocks while a socket of it is open, so the socket has to be closed
    // first.
    zmq_->context.close();
}

ListnerAdapter::Answer ListnerAdapter::exchange(const std::string& request, std::chrono::milliseconds wait) {
    if (zmq_->terminated) throw std::runtime_error("the connection to the service is closed");
    if (!zmq_->socket) openSocket();
    zmq::socket_t& socket = *zmq_->socket;
    socket.send(zmq::buffer(request), zmq::send_flags::none);
    zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0}};
    // Polled in slices so that a stop of the owner ends the wait.
    constexpr std::chrono::milliseconds slice{100};
    // A fixed end keeps the slices from adding up past the wait: 250 ms is polled as about 100,
    // 100 and 50.
    const auto end = std::chrono::steady_clock::now() + wait;
    int ready = 0;
    while (ready == 0 && !stop_.stop_requested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Also keeps a negative time from reaching poll, where -1 would mean waiting without end.
        if (left <= std::chrono::milliseconds::zero()) break;
        ready = zmq::poll(items, 1, std::min(left, slice));
    }
    if (ready == 0) {
        if (stop_.stop_requested()) listnerAdapterLog()->info("The wait for the service ended: the agent stops");
        // A REQ socket that missed its answer cannot send again.
        zmq_->socket.reset();
        return {Outcome::TimedOut, {}};
    }
    zmq::message_t reply;
    // dontwait keeps recv from blocking if nothing can be read after all; that counts as a
    // time-out too.
    if (!socket.recv(reply, zmq::recv_flags::dontwait)) {
        zmq_->socket.reset();
        return {Outcome::TimedOut, {}};
    }
    return {Outcome::Answered, reply.to_string()};
}

bool ListnerAdapter::answered200(const std::string& request, std::chrono::milliseconds wait) {
    try {
        listnerAdapterLog()->info("calling to check for update {}", request);
        Answer answer = exchange(request, wait);
        if (answer.outcome == Outcome::TimedOut) {
            listnerAdapterLog()->info("TIME OUT");
            return false;
        }
        // The comparison is exact, so "200 OK" or a trailing newline counts as a failure.
        return answer.text == "200";
    } catch (const std::exception& e) {
        passFaults(e);
        listnerAdapterLog()->error("Excepiton in update : {}", e.what());
        return false;
    }
}

bool ListnerAdapter::checkForService() {
    return answered200(json{{action, "ping"}}.dump(), waits_.ping);
}

void ListnerAdapter::shadowCopyRequest(const char* actionName, const char* listLead, const char* callingLead,
                                       const std::vector<std::string>& folders) {
    try {
        listnerAdapterLog()->info("{}{}", listLead, joined(folders));
        // With the folder /a this gives {"action":"deletevss","folderPaths":["/a"]} for a delete;
        // an empty list is still sent, as [].
        const std::string request = json{{action, actionName}, {"folderPaths", folders}}.dump();
        listnerAdapterLog()->info("{}{}", callingLead, request);
        Answer answer = exchange(request, waits_.shadowCopies);
        if (answer.outcome == Outcome::TimedOut) {
            listnerAdapterLog()->info("Service TIME OUT");
            return;
        }
        listnerAdapterLog()->info("Received {}", answer.text);
    } catch (const std::exception& e) {
        passFaults(e);
        listnerAdapterLog()->error("Excepiton in update : {}", e.what());
    }
}

void ListnerAdapter::deleteVsnapshot(const std::vector<std::string>& folderPaths) {
    shadowCopyRequest("deletevss", "snapfolders to delete : ", "calling to delete ", folderPaths);
}

void ListnerAdapter::createVsnapshot(const std::vector<std::string>& folderPaths) {
    shadowCopyRequest("createvss", "snapfolders to create : ", "calling to create ", folderPaths);
}

bool ListnerAdapter::initiateUpdateCheckFromService(const Text& updateIp, const Text& cloudName,
                                                    const Text& productVersion, const Text& deviceUUID) {
    json request = {{action, "checkUpdate"}};
    // An absent value is left out, as the service's JSON reader expects.
    const std::pair<const char*, const Text*> members[] = {{"updateIp", &updateIp},
                                                           {"cloudName", &cloudName},
                                                           {"productVersion", &productVersion},
                                                           {"deviceUUID", &deviceUUID}};
    for (const auto& [name, value] : members)
        if (*value) request[name] = **value;
    std::string text;
    try {
        // dump runs outside answered200 and its handler, so a failure is caught here and nothing
        // is sent.
        text = request.dump();
    } catch (const json::exception& e) {  // a value that is not UTF-8
        listnerAdapterLog()->error("Excepiton in update : {}", e.what());
        return false;
    }
    return answered200(text, waits_.updateCheck);
}

}  // namespace quillon
