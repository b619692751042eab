#pragma once
// The service's host: binds the local command channel (a ZeroMQ socket on
// loopback only that answers REQ clients), starts the self-update timer,
// registers the file-manager components once, and then answers requests
// until it is stopped.
//
// A request is one message holding a JSON object with "action" ("ping",
// "createvss", "deletevss", "checkUpdate" in any letter case) and the
// action's values; the answer is one message: "200", "400" or "OK". Every
// request gets exactly one answer and the loop goes on.
//
// The loopback port is a ChannelGate: it accepts each connection, fixes the
// uid of its other end on the accepted socket, and relays it to the ZeroMQ
// socket behind under a routing id of its own. A request is judged by the
// connection that carried it: its caller is the uid the gate fixed for that
// routing id, logged as "Caller uid:N". A request whose connection has closed
// by the time it is read is not served (no answer could reach it).
//
// Who may ask what: "ping" serves every local user's agent; "createvss",
// "deletevss" and "checkUpdate" (whose installer lands in the user folder)
// only root or the owner of the user folder the service serves (anyone else
// gets "400" and nothing runs or is downloaded).
//
// Pings and snapshot requests are answered in turn on the run thread. An
// update check, which may wait on a slow or silent server, runs on a thread
// of its own, one per caller uid: its answer goes out when it ends, and a
// second "checkUpdate" of the same uid while its first runs is answered
// "400" at once. So no update address holds the channel the agent's ping
// uses, and root's checks never hold back the served user's. Each check works
// in a download folder of its caller's (STATE/checks/<uid>) and sets the
// device id the service's own update sends.
//
// The log: what a caller's requests and messages write is bounded. Root's
// lines are all written. Of the served user (the owner of the user folder),
// the lines of LOGGED_REQUESTS_PER_CALLER requests or messages without one
// are written per REQUEST_LOG_INTERVAL. Of all other callers together
// (callers whose connection has closed among them), the lines of
// LOGGED_REQUESTS_OF_OTHERS requests or messages are written per
// OTHERS_LOG_PERIOD (a day), whoever sends them. The ones past a bound are
// served all the same, without their lines, and counted: the served user's
// in one line when its interval has passed, the other callers' in one line
// per HELD_BACK_LINE_INTERVAL (an hour) for all of them, naming at most
// HELD_BACK_CALLERS_NAMED callers; what is held back at the stop is counted
// then. So what other accounts make the service log in a day is bounded
// however long they keep sending, and never rotates away what root and the
// service had logged before.
//
// Threads: run() on the run thread owns the socket from the first receive to
// its close (finish()); the gate relays on a thread of its own; each update
// check's thread touches no socket and wakes the run thread when it ends;
// stop() comes from the signal thread, cancels the timer and every exchange
// in flight and shuts the context down, which ends the run thread's wait. No
// socket is used by two threads.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/TransferObjects.h"
#include "platform/UniqueFd.h"
#include "service/ServiceConfig.h"
#include "service/UpdateTask.h"

namespace quillon {

class ChannelGate;
class FixedRateTimer;
namespace platform {
class Clock;
class ProcessCancel;
}  // namespace platform

class Hwserver2 {
  public:
    enum class Actions { CREATEVSS, DELETEVSS, CHECKUPDATE, PING };
    static constexpr long long TIMER_MINUTE_MILLISECONDS = 60000;
    static constexpr long long TIMER_FOURHOUR_MILLISECONDS = 14400000;
    static constexpr int MAX_REQUEST_BYTES = 64 * 1024;
    // Update checks of different callers running at once.
    static constexpr std::size_t MAX_UPDATE_CHECKS = 16;
    static constexpr std::size_t LOGGED_REQUESTS_PER_CALLER = 30;
    static constexpr std::chrono::milliseconds REQUEST_LOG_INTERVAL = std::chrono::minutes(1);
    static constexpr std::size_t LOGGED_REQUESTS_OF_OTHERS = 30;
    static constexpr std::chrono::milliseconds OTHERS_LOG_PERIOD = std::chrono::hours(24);
    static constexpr std::chrono::milliseconds HELD_BACK_LINE_INTERVAL = std::chrono::hours(1);
    static constexpr std::size_t HELD_BACK_CALLERS_NAMED = 4;

    // The clock that times the log bounds: the platform's unless given.
    explicit Hwserver2(ServiceConfig config, platform::Clock* clock = nullptr);
    ~Hwserver2();
    Hwserver2(const Hwserver2&) = delete;
    Hwserver2& operator=(const Hwserver2&) = delete;

    // The action of that name in any letter case.
    static std::optional<Actions> actionNamed(const std::string& name);
    static const char* nameOf(Actions action);

    // The endpoint to bind when the configured one is on loopback:
    // tcp://127.0.0.1 or tcp://[::1] ("localhost" means 127.0.0.1) with a
    // port or "*"; otherwise absent and `why` says why.
    static std::optional<std::string> loopbackEndpoint(const std::string& configured, std::string& why);

    // Creates the context, binds the socket behind the gate and starts the
    // gate on the endpoint. False (with error events) when the endpoint is not
    // on loopback or cannot be bound.
    bool init();
    // The endpoint as bound ("tcp://127.0.0.1:4444").
    const std::string& boundEndpoint() const { return bound_; }

    // Starts the timer, registers the components, serves requests until the
    // context is shut down. True when it ended because of stop().
    bool run();
    // From another thread: ends run() (idempotent).
    void stop();
    // On the run thread after run(): closes the socket and ends the context.
    void finish();

    // One request's answer for a caller (its uid; absent when unknown),
    // an update check run to its end; never throws.
    std::string handle(const std::string& request, std::optional<uid_t> caller);

  private:
    // What a request comes to: an answer now, or an update check to run.
    struct Outcome {
        std::string answer;
        std::optional<UpdateRequest> update;
    };
    struct Envelope;
    struct UpdateCheck;
    Outcome serve(const std::string& request, std::optional<uid_t> caller);
    Outcome checkUpdate(const void* request);
    // The owner of the user folder, when it can be named (nothing logged).
    std::optional<uid_t> servedUid() const;
    // Root or the owner of the user folder.
    bool isServedUser(std::optional<uid_t> caller, std::optional<uid_t>* owner = nullptr) const;
    // Root or the owner of the user folder; anyone else's request (named
    // `request`) is refused with an error event.
    bool mayAsk(std::optional<uid_t> caller, const char* request, const char* what) const;
    bool runUpdateCheck(const UpdateRequest& values, std::optional<uid_t> caller, UpdateAbort* abort);
    void serveOne();
    // Counts a request (or a message without one) of the caller; false when
    // its lines are held back.
    bool mayLog(std::optional<uid_t> caller);
    // Writes the count of the lines held back of each caller whose interval
    // has passed (all of them with `all`).
    void tellHeldBack(bool all);
    void answer(Envelope& envelope, const std::string& text);
    void startUpdateCheck(std::unique_ptr<Envelope> envelope, const UpdateRequest& values, uid_t caller);
    void answerUpdateChecks();
    void joinUpdateChecks();
    void startServiceUpdateTimer();
    void installDll();
    void shutDown();
    void removeInnerFolder();

    ServiceConfig config_;
    std::atomic<bool> running_{true};
    std::atomic<bool> stopped_{false};
    std::string bound_;
    std::mutex timerMutex_;  // the timer is made by the run thread, cancelled by the stop thread
    std::unique_ptr<FixedRateTimer> serviceUpdateTimer_;
    UpdateAbort requestAbort_;
    std::shared_ptr<platform::ProcessCancel> registrarCancel_;
    struct Zmq;
    std::unique_ptr<Zmq> zmq_;
    std::filesystem::path innerFolder_;  // root's own folder of the socket behind the gate
    std::unique_ptr<ChannelGate> gate_;
    // The update checks under way, one per caller uid (made and ended by the
    // run thread; the stop thread aborts them under the mutex). Each thread
    // sets its check's `done` and wakes the run thread on the eventfd.
    std::mutex updatesMutex_;
    std::map<uid_t, std::unique_ptr<UpdateCheck>> updates_;
    platform::UniqueFd updateDone_;
    // The log bounds, the run thread's; times in the clock's steady
    // milliseconds.
    platform::Clock& clock_;
    struct LogBudget {
        std::int64_t since = 0;
        std::size_t logged = 0, held = 0;
    };
    std::map<std::optional<uid_t>, LogBudget> logBudgets_;  // the served user's
    struct OthersBudget {
        std::optional<std::int64_t> periodSince;  // the period under way
        std::size_t logged = 0;
        std::int64_t heldSince = 0;                        // the first held back since the last count line
        std::map<std::optional<uid_t>, std::size_t> held;  // per caller
    } others_;
};

}  // namespace quillon
