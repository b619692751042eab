/*
 * Builds the account page's texts and runs its two actions with the slow work off the
 * user-interface thread. An action asks its question, raises busy_ and posts a job to the worker
 * pool; the job posts its outcome back through the ui dispatcher. decouple() and supportRequest()
 * both return at once while busy_ is set. A support job shares busy_ and the alive flag through
 * shared pointers, since it can outlast the page, while a decouple job carries copies of its steps
 * and never looks at the page again.
 */
#include "windows/model/AccountModel.h"

#include <thread>

#include "api/BackupAdapter.h"
#include "model/PropertyHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "settings/VersionHelper.h"
#include "settings/WindowsSettingsHelper.h"
#include "status/DirectoryRefreshHelper.h"
#include "status/SupportHelper.h"

namespace quillon {

namespace {
constinit const logging::FileLogger accountModelLog{"AccountManagementView"};
}  // namespace

AccountLabels AccountModel::labels() {
    return {"Connected to " + orNull(SettingHelper::getCloudName()),
            "Connected as " + orNull(SettingHelper::getUserName()),
            "Device registered as " + orNull(SettingHelper::getDeviceName()),
            "Last known Server is " + orNull(SettingHelper::getPublicIpAddress())};
}

std::string AccountModel::buildVersion() {
    return QN_BUILD_VERSION;
}

void AccountModel::readAboutStringFromFile(std::string& builder) {
    builder += "Corvana EPA";
    builder += "\n";
    builder += "Version " + VersionHelper::getProductVersion().value_or(buildVersion());
    builder += "\n";
    builder += "\n";
    builder += COPYRIGHT_LINE;
}

// The text is filled in place, so when the version lookup throws, the caller still gets the title
// line written before it.
std::string AccountModel::aboutText() {
    std::string text;
    try {
        readAboutStringFromFile(text);
    } catch (const std::exception& e) {
        accountModelLog()->error("Error in display about details>>>> {}", e.what());
    }
    return text;
}

std::string AccountModel::decoupleCaption() {
    return PropertyHelper::values().DECOUPLE_CONFIRMATION_LABEL;
}

std::string AccountModel::encode(const Text& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a UTF-8 byte from 0x80 up, read as a negative char, would give a
    // negative index into HEX.
    for (unsigned char c : orEmpty(text)) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '*' || c == '_';
        if (kept) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += "%20";  // the form encoding's "+", then "+" to "%20"
        } else {
            out += '%';
            // The high half comes first: 0xC3 gives 12 and 3, so "%C3", and "é" (C3 A9) becomes
            // "%C3%A9".
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

std::string AccountModel::mailLink(const std::string& mailLinkProperty, const Text& requestId) {
    return mailLinkProperty + "?subject=" + encode(requestId);
}

DecoupleSteps realDecoupleSteps(std::function<void()> changeAccount) {
    DecoupleSteps steps;
    // The settings are read when the step runs, on the worker, not when the steps are put
    // together.
    steps.sendRequest = [] {
        BackupAdapter adapter(orEmpty(SettingHelper::getCloudName()), orEmpty(SettingHelper::getKeystorePath()));
        return adapter.getDecoupleResponse(orEmpty(SettingHelper::getCurrentCloudIpAddress()),
                                           SettingHelper::getDeviceUUId(), SettingHelper::readTokenFromFile());
    };
    steps.disconnectDrive = [] { WindowsSettingsHelper::dsconnectWebDAVasNetworkDrive(); };
    steps.refreshFileManager = [] { DirectoryRefreshHelper().refreshDirectory(); };
    steps.changeAccount = std::move(changeAccount);
    return steps;
}

// Held by the page and by each support job, so a result that arrives after the page's end can
// still ask whether the page is there.
struct AccountActions::Shared {
    std::mutex mutex;
    bool alive = true;
    bool isAlive() {
        std::lock_guard lock(mutex);
        return alive;
    }
};

// Fills in the workers, the support request and setBusy when they are left empty. boxes, ui and
// links get no default and are used unchecked, so the caller must set them.
AccountActions::AccountActions(Seams seams) : seams_(std::move(seams)), shared_(std::make_shared<Shared>()) {
    if (!seams_.workers) seams_.workers = fallbackWorkers();
    if (!seams_.sendSupportRequest) {
        seams_.sendSupportRequest = [] {
            return SupportHelper::sendNewSupportLogs(SettingHelper::getCloudName(), SettingHelper::getUserName(),
                                                     SettingHelper::getDeviceName(), true);
        };
    }
    if (!seams_.setBusy) seams_.setBusy = [](bool) {};
}

AccountActions::~AccountActions() {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
}

// Nothing in this flow lowers busy_ or calls setBusy(false): its last step, changeAccount, ends
// the agent.
void AccountActions::decouple() {
    if (busy_->load()) return;
    if (!seams_.boxes->question(AccountModel::DECOUPLE_TITLE, AccountModel::DECOUPLE_QUESTION)) return;
    accountModelLog()->debug("Clicked on disconnect button");
    busy_->store(true);
    seams_.setBusy(true);
    // The worker keeps its own copies: the reset goes ahead even when the page
    // is gone by then.
    seams_.workers->post([steps = seams_.decouple, ui = seams_.ui](std::stop_token) {
        // Each step has its own try, so a server that can't be reached or a drive that stays
        // connected does not keep the later steps and the reset from running.
        try {
            if (steps.sendRequest) steps.sendRequest();  // the answer changes nothing
        } catch (const std::exception& e) {
            accountModelLog()->error("Decouple request failed: {}", e.what());
        }
        try {
            if (steps.disconnectDrive) steps.disconnectDrive();
        } catch (const std::exception& e) {
            accountModelLog()->error("Media hub drive not disconnected: {}", e.what());
        }
        try {
            if (steps.refreshFileManager) steps.refreshFileManager();
        } catch (const std::exception& e) {
            accountModelLog()->error("File manager refresh failed: {}", e.what());
        }
        // Posted last, so the reset starts only after the three worker steps have ended.
        if (steps.changeAccount) ui->post(steps.changeAccount);
    });
}

void AccountActions::supportRequest() {
    if (busy_->load()) return;
    if (seams_.boxes->question(AccountModel::SUPPORT_TITLE, AccountModel::SUPPORT_QUESTION)) {
        // With a request already in progress, a Yes ends here: no second upload and no mail. A No
        // skips this check and goes straight to the mail.
        if (SupportHelper::isSupportRequestInitiated()) {
            accountModelLog()->debug("Support Request Initiated = true");
            return;
        }
        // The plain `this` is reached only through `then`, which runs after the isAlive() check on
        // the user-interface thread, where the page also ends.
        sendLogsAndShowAppropriateDialog([this] { mailStep(); });
        return;
    }
    mailStep();
}

void AccountActions::sendLogsAndShowAppropriateDialog(std::function<void()> then) {
    if (SupportHelper::isSupportRequestInitiated()) {
        accountModelLog()->debug("Support Request is Initiated: true");
        return;
    }
    busy_->store(true);
    seams_.setBusy(true);
    // SupportHelper marks the request as in progress itself, on the worker.
    seams_.workers->post([send = seams_.sendSupportRequest, ui = seams_.ui, boxes = seams_.boxes,
                          setBusy = seams_.setBusy, shared = shared_, busy = busy_,
                          then = std::move(then)](std::stop_token) {
        // Starts as failed, so a send() that throws leads to the failure box.
        int result = SupportHelper::RESULT_FAILED;
        try {
            result = send();
        } catch (const std::exception& e) {
            accountModelLog()->error("Support request failed: {}", e.what());
        }
        // Copies all it needs, because the worker's job may be finished and gone before this runs.
        ui->post([=] {
            // Only this thread changes `alive` to false (the page's end).
            if (!shared->isAlive()) return;
            if (result == SupportHelper::RESULT_SENT) {
                boxes->information(AccountModel::SENT_TITLE, AccountModel::SENT_TEXT);
            } else {
                boxes->warning(AccountModel::FAILED_TITLE, AccountModel::FAILED_TEXT);
            }
            // Lowered before `then`, so the mail step begins with the window taking input again.
            busy->store(false);
            setBusy(false);
            // Runs after a failed upload too: the user still gets the support mail.
            if (then) then();
        });
    });
}

void AccountActions::mailStep() {
    accountModelLog()->debug("Clicked on Help Hyperlink");
    const std::string link =
        AccountModel::mailLink(PropertyHelper::values().HELP_LINK_SEND_MAIL, SupportHelper::getSupportRequestId());
    if (!seams_.links->openLink(link)) accountModelLog()->warn("No handler opened the support mail link");
    // Cleared only after the link was built from it, and even when no handler took the link.
    // Unless a new id is stored, the next mail link ends in "?subject=" with nothing behind it.
    SupportHelper::setSupportRequestId(std::nullopt);
}

}  // namespace quillon
