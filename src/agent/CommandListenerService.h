#pragma once
// The command listener: a local client commands the running agent over a
// ZeroMQ REP socket on the loopback address only ("tcp://127.0.0.1:" + the
// "Agent-Listner-Port" property). The port admits only the processes of the
// agent's own user: the kernel names the owner of each connection's other
// end, another user's connection is closed unread, and one of the user's
// that does not open with a ZeroMQ 3 greeting (a web page's HTTP request) is
// closed before a byte reaches the REP socket; refusals are logged at most
// once a minute, with a count (platform::OwnerGate; the REP socket itself
// listens on a Unix-domain socket in a folder only this user can enter).
// Another user who holds the port before the agent starts gets the commands
// instead: the agent cannot prevent that, it says so loudly in its log.
// Each request is one JSON object with an "action"; each gets exactly one
// reply, a decimal status text:
//
//   BACKUP            "600" backup running, "601" restore running, else "200"
//                     and the server's containers backed up
//   RESTORE           "600"/"601" as above, else "200" and the restore thread
//   REFRESHPOLICY     "200" (the backup policy check when the policy is on)
//   STOPBACKUP        "200", then the scripts ended, the backup paused, the
//                     slot's further containers and a waiting retry dropped;
//                     "400" when no backup runs or waits (nothing stopped)
//   ISRESTORERUNNING  "600"/"601"/"200"
//   EXIT              "400", then the listener ends (the agent runs on)
//   DECOUPLE          no reply: the device is decoupled, the agent ends
//   anything else     "400"
//
// A request is checked whole before anything starts and before the busy
// answers: not JSON, not an object, an "action" that is not a known name
// (case counts), a field of the wrong type, with control characters or too
// long, a BACKUP without containers, a RESTORE without "paths" that is not
// of the whole device, a bad restore destination or name: "400" and nothing
// starts. A request is logged with its first 256 bytes only. Messages over 1 MiB are
// dropped by ZeroMQ. An error in a request's work is logged and the loop
// goes on. Requests are handled one after another on the listener's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>

#include "agent/AgentSeams.h"
#include "agent/CommandRestore.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace quillon {

namespace platform {
class OwnerGate;
}

class CommandListenerService final : public ListenerSeam, public std::enable_shared_from_this<CommandListenerService> {
  public:
    static constexpr int MAX_MESSAGE_BYTES = 1 << 20;

    enum class Actions { BACKUP, RESTORE, REFRESHPOLICY, STOPBACKUP, ISRESTORERUNNING, EXIT, OTHERS, DECOUPLE };
    // The action an "action" text names; OTHERS for any other text.
    static Actions getActValFrmAction(const std::string& text);

    // What the listener calls outside itself; empty members get the agent's
    // parts.
    struct Neighbours {
        std::function<bool(bool manual)> startServerBackup;
        std::function<void()> checkGroupPolicy;
        std::function<void()> resetBackupTimer;
        std::function<void()> terminateScripts;
        std::function<void(bool)> cancelCurrentBackupProcess;
        // True while a backup runs or its retry waits (STOPBACKUP has
        // something to stop).
        std::function<bool()> backupStoppable;
        // The decouple's local steps after the server was told: the media-hub
        // drive disconnected, then the device reset (stop the runs and
        // timers, close the windows, delete the databases, settings, token
        // and markers, end the process with 20001). The reset flag is set
        // before the server is told (UIHelper::beginReset).
        std::function<void()> decoupleReset;
        CommandRestore::Neighbours restore;
    };

    explicit CommandListenerService(Neighbours neighbours = {});
    ~CommandListenerService() override;

    // The decouple's local steps (the agent sets them once the launcher exists).
    void setDecoupleReset(std::function<void()> reset);

    // Binds on the listener's thread and returns once it is bound (or the
    // bind failed: logged, the agent runs on without a listener). "0" binds
    // an ephemeral port (tests).
    void start(const std::string& port) override;
    // Ends the loop and waits for the thread.
    void stop() override;
    // Ends the loop at once; the waits of stop() run on a thread of their
    // own, at most `bound` of them is waited for here.
    bool stopWithin(std::chrono::milliseconds bound) override;
    // The bound endpoint ("tcp://127.0.0.1:<port>"); empty when not bound.
    std::string endpoint() const;
    // Waits for the loop's end (an EXIT); true when it ended in time.
    bool awaitEnd(std::chrono::milliseconds bound);
    CommandRestore& restore() { return restore_; }

  private:
    struct Outcome;
    void serviceThread(std::string port);
    void startUp(const std::string& port);
    void run();
    void shutDown();
    void removeFolder();
    Outcome handle(const std::string& text);
    Outcome callBackup(const nlohmann::json& request);
    Outcome callRestore(const std::string& text, const nlohmann::json& request);
    Outcome callRefreshPolicy();
    void sendDecoupleRequest();
    static std::optional<std::string> isRestoreOrBackupStarted();

    Neighbours neighbours_;
    CommandRestore restore_;
    std::unique_ptr<zmq::context_t> context_;
    std::unique_ptr<zmq::socket_t> server_;
    std::unique_ptr<platform::OwnerGate> gate_;
    std::filesystem::path folder_;
    std::thread thread_;
    std::thread refreshThread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool started_ = false;
    bool ended_ = false;
    std::string endpoint_;
    std::atomic<bool> running_{false};
};

}  // namespace quillon
