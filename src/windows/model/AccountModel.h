#pragma once
// The account page's rules without a widget: the four account labels, the
// about text, the subject encoding of the support mail, and the two actions
// of the page (decouple, support request) as flows over seams the Qt page
// fills in.
//
// Threads: the actions start on the user-interface thread; the decouple
// request and the support request with its log upload run on a worker while
// the window takes no input (setBusy). Every box, the mail link and the reset
// are handed back to the user-interface thread, in the order the page gives
// them.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/MessageService.h"
#include "model/Text.h"
#include "status/UiDispatcher.h"
#include "windows/model/AgentLink.h"

namespace quillon {

// Hands a link ("mailto:", "https:", a folder) to the desktop's default
// handler. False when no handler took it.
class LinkOpener {
  public:
    virtual ~LinkOpener() = default;
    virtual bool openLink(const std::string& link) = 0;
};

// Keeps every link it is given.
class RecordingLinkOpener final : public LinkOpener {
  public:
    bool openLink(const std::string& link) override {
        std::lock_guard lock(mutex_);
        links_.push_back(link);
        return true;
    }
    std::vector<std::string> links() const {
        std::lock_guard lock(mutex_);
        return links_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> links_;
};

struct AccountLabels {
    std::string connectedTo;      // "Connected to " + cloud name
    std::string connectedAs;      // "Connected as " + user name
    std::string registeredAs;     // "Device registered as " + device name
    std::string lastKnownServer;  // "Last known Server is " + public address
    bool operator==(const AccountLabels&) const = default;
};

class AccountModel {
  public:
    static constexpr const char* GROUP_TITLE = "Account Details";
    static constexpr const char* SUPPORT_LINK = "<a>Support Request</a>";
    static constexpr const char* COPYRIGHT_LINE = "Copyright (c) Corvana. All rights reserved.";

    static constexpr const char* DECOUPLE_TITLE = "Decouple Device";
    static constexpr const char* DECOUPLE_QUESTION = "Are you sure you want to decouple this computer?";
    static constexpr const char* SUPPORT_TITLE = "Support request";
    static constexpr const char* SUPPORT_QUESTION = "Do you want to add end point logs with request";
    static constexpr const char* SENT_TITLE = "Support Request Raised Successfully";
    static constexpr const char* SENT_TEXT = "Thank you for contacting Corvana Support.\nClick Ok to open mail.";
    static constexpr const char* FAILED_TITLE = "Request Failed";
    static constexpr const char* FAILED_TEXT = "Failed to send logs.\n";

    // The four labels from the stored settings; an unset value reads "null".
    static AccountLabels labels();
    // The about text: "Corvana EPA", "Version " + the product version, an
    // empty line and the copyright line, joined by "\n".
    static std::string aboutText();
    // Appends the about text (it reads no file).
    static void readAboutStringFromFile(std::string& builder);
    // The version this program was built as (shown when no installed version
    // is found).
    static std::string buildVersion();
    // The decouple button's caption ("Decouple-Msg-Label").
    static std::string decoupleCaption();

    // The form-URL encoding of the text in UTF-8 (letters, digits, ".", "-",
    // "*" and "_" kept, a blank "+", every other byte "%XX"), then every "+"
    // turned into "%20". An absent text encodes as "".
    static std::string encode(const Text& text);
    // The support mail link: the mail link, "?subject=" and the encoded id
    // (absent: empty), the link used as it is.
    static std::string mailLink(const std::string& mailLinkProperty, const Text& requestId);
};

// The steps of a decouple after the user's Yes, in this order. Tests replace
// them; realDecoupleSteps() gives the agent's.
struct DecoupleSteps {
    std::function<int()> sendRequest;          // the server's answer, ignored
    std::function<void()> disconnectDrive;     // the media-hub drive
    std::function<void()> refreshFileManager;  // returns at once
    std::function<void()> changeAccount;       // the reset; ends the agent (user-interface thread)
};

// sendRequest, disconnectDrive and refreshFileManager on the agent's
// settings; changeAccount as given.
DecoupleSteps realDecoupleSteps(std::function<void()> changeAccount);

// The page's two actions. Made and called on the user-interface thread.
class AccountActions {
  public:
    struct Seams {
        std::shared_ptr<MessageService> boxes;
        std::shared_ptr<UiDispatcher> ui;
        std::shared_ptr<LinkOpener> links;
        // The window takes no input while true (user-interface thread).
        std::function<void(bool busy)> setBusy;
        DecoupleSteps decouple;
        // The support request (the agent's: SupportHelper::sendNewSupportLogs
        // with the account values and the logs); 2 when sent.
        std::function<int()> sendSupportRequest;
        // The workers' jobs run here (default: fallbackWorkers()).
        std::shared_ptr<WorkerPool> workers;
    };

    explicit AccountActions(Seams seams);
    // The page is gone: later results show no box and open no mail (a
    // decouple already confirmed still resets the agent).
    ~AccountActions();
    AccountActions(const AccountActions&) = delete;
    AccountActions& operator=(const AccountActions&) = delete;

    // The decouple button: the question, then the steps.
    void decouple();
    // The support link: the question; Yes sends the request with the logs,
    // then (as No at once) the mail step.
    void supportRequest();
    // The support request with the logs and its box (SupportDialog's part);
    // `then` runs on the user-interface thread after the box, unless a
    // request was already in progress.
    void sendLogsAndShowAppropriateDialog(std::function<void()> then);
    // Opens the support mail and clears the stored request id.
    void mailStep();

    // True while a worker of this page runs.
    bool busy() const { return busy_->load(); }

  private:
    struct Shared;
    Seams seams_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quillon
