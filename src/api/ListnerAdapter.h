#pragma once
// The agent's client of the local service's command channel: a ZeroMQ REQ
// socket (endpoint from the installation settings, "tcp://localhost:4444" by
// default) that sends one JSON request at a time and waits a bounded time for
// the service's one-line answer. A request whose answer did not come in time
// leaves the socket unable to send again, so the next request gets a fresh
// socket; closing drops whatever was not delivered (linger 0).
//
// One object belongs to one thread.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "model/Text.h"

namespace quillon {

class ListnerAdapter {
  public:
    static constexpr std::chrono::milliseconds PING_WAIT{5000};
    static constexpr std::chrono::milliseconds FIVE_MIN_IN_MILLI{300000};

    // How long each request waits for its answer.
    struct Waits {
        std::chrono::milliseconds ping = PING_WAIT;
        std::chrono::milliseconds shadowCopies = FIVE_MIN_IN_MILLI;
        // The service answers an update check only after running it; the
        // installation setting bounds the wait (30 minutes by default).
        std::chrono::milliseconds updateCheck;
        static Waits fromSettings();
    };

    // Connects to the installation's endpoint with the usual waits.
    ListnerAdapter();
    ListnerAdapter(std::string endpoint, Waits waits);
    ~ListnerAdapter();
    ListnerAdapter(const ListnerAdapter&) = delete;
    ListnerAdapter& operator=(const ListnerAdapter&) = delete;

    // "ping": true when the service answers "200" in time.
    bool checkForService();
    // "deletevss" with the folders; the answer is only logged.
    void deleteVsnapshot(const std::vector<std::string>& folderPaths);
    // "createvss" with the folders; the answer is only logged.
    void createVsnapshot(const std::vector<std::string>& folderPaths);
    // "checkUpdate": true when the service answers "200" within the wait.
    bool initiateUpdateCheckFromService(const Text& updateIp, const Text& cloudName, const Text& productVersion,
                                        const Text& deviceUUID);
    // Closes the socket and ends the context; the object is not used again.
    void terminateConnetion();
    // A stop of the owner ends a wait for an answer early (as a time-out).
    void setStopToken(std::stop_token stop) { stop_ = std::move(stop); }

    const std::string& endpoint() const { return endpoint_; }

  private:
    enum class Outcome { Answered, TimedOut };
    struct Answer {
        Outcome outcome = Outcome::TimedOut;
        std::string text;
    };
    Answer exchange(const std::string& request, std::chrono::milliseconds wait);
    // Sends the request; true when the answer is "200" within the wait.
    bool answered200(const std::string& request, std::chrono::milliseconds wait);
    void shadowCopyRequest(const char* actionName, const char* listLead, const char* callingLead,
                           const std::vector<std::string>& folders);
    void openSocket();

    const std::string action = "action";
    std::string endpoint_;
    Waits waits_;
    std::stop_token stop_;
    struct Zmq;
    std::unique_ptr<Zmq> zmq_;
};

}  // namespace quillon
