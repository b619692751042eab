/*
 * Decides what a press of Login and a close request lead to, and acts only through the view, the
 * message service and the hooks. Login cuts and trims the entries, then takes the silent or the
 * interactive path; each checks for empty entries before it starts a run. The form keeps no state
 * of its own about a run, so whoever handles the run's end has to enable the button again.
 */
#include "agent/RegistrationForm.h"

#include "agent/Blanks.h"
#include "model/RegistrationLiterals.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger registrationFormLog{"RegistrationView"};

bool isContinuationByte(char c) {
    // UTF-8 continuation bytes have the top bits 10: for C3 A9, C3 & C0 is C0 (a start), A9 & C0
    // is 80 (a continuation).
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// The view, the message service and the white label are held by reference and must outlive the
// form; the hooks are its own.
RegistrationForm::RegistrationForm(RegistrationFormView& view, MessageService& messages, const WhiteLabel& whiteLabel,
                                   Hooks hooks)
    : view_(view), messages_(messages), whiteLabel_(whiteLabel), hooks_(std::move(hooks)) {}

std::string RegistrationForm::limited(const std::string& text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuationByte(text[i])) continue;
        // Cuts at the first byte of the character that is one too many, so no character is split:
        // bytes 61 C3 A9 62 with limit 2 keep the first three.
        if (characters == limit) return text.substr(0, i);
        ++characters;
    }
    return text;
}

std::string RegistrationForm::trimmed(const std::string& text) {
    return withoutSurroundingBlanks(text);
}

std::string RegistrationForm::openingHeading() const {
    return std::string(HEADING_INDENT) + whiteLabel_.REGVIEW_CONNECT_TO_LABEL;
}

std::string RegistrationForm::settingsProblemLine() {
    const Text file = SettingHelper::getUnreadableUserSettings();
    if (!file) return {};
    return "The settings file " + *file +
           " cannot be read. Log in to register this device again; its local data is kept until then.";
}

// Cutting comes before trimming, so leading blanks use up the limit: three blanks and a 20-letter
// user name leave 17 letters.
void RegistrationForm::login(const RegistrationEntries& typed) {
    // The fields never hold more than their limits, also for texts the
    // program sets (a long host name).
    const RegistrationEntries entries{
        trimmed(limited(typed.cloudName, CLOUD_NAME_LIMIT)), trimmed(limited(typed.userName, USER_NAME_LIMIT)),
        trimmed(limited(typed.password, PASSWORD_LIMIT)), trimmed(limited(typed.deviceName, DEVICE_NAME_LIMIT))};
    if (hooks_.silent && hooks_.silent()) {
        registrationFormLog()->info("user name and device name for silent instalation: {} UserName: {} cloudName: {}",
                                    entries.deviceName, entries.userName, entries.cloudName);
        // The password is not tested here, unlike on the interactive path; the window is disposed
        // whether or not a run starts.
        if (entries.cloudName.empty() || entries.userName.empty() || entries.deviceName.empty()) {
            registrationFormLog()->info("Exited because of field null or cert AuthenticateError");
        } else if (hooks_.startSilentRegistration) {
            hooks_.startSilentRegistration(entries);
        }
        view_.disposeRegistrationUI();
        return;
    }
    if (entries.cloudName.empty() || entries.userName.empty() || entries.password.empty() ||
        entries.deviceName.empty()) {
        displayErrorMessageBox();
        return;
    }
    if (hooks_.startRegistration) hooks_.startRegistration(entries);
    // Runs after the hook has returned, so a button state set inside the hook would be
    // overwritten.
    setLoginButtonEnableOrDisableAndChangeStatus(false);
}

void RegistrationForm::displayErrorMessageBox() {
    messages_.warning(RegistrationLiterals::EMPTY_FIELD_ERRORMESSAGE_TITLE,
                      RegistrationLiterals::EMPTY_FIELD_ERRORMESSAGE);
    view_.setLoginEnabled(true);
    view_.setHeading("");
    view_.setHeading(whiteLabel_.REGVIEW_CONNECT_TO_LABEL);
}

void RegistrationForm::setLoginButtonEnableOrDisableAndChangeStatus(bool enable) {
    view_.setLoginEnabled(enable);
    view_.setHeading("");
    view_.setHeading(enable ? whiteLabel_.REGVIEW_CONNECT_TO_LABEL : whiteLabel_.REGVIEWPROGRESS_CONNECTING_LABEL);
}

bool RegistrationForm::closeRequested() {
    if (!messages_.question(RegistrationLiterals::EXIT_TEXT_MESSAGEBOX, whiteLabel_.EXIT_MSG_CONFIRMATION_LABEL)) {
        return false;
    }
    registrationFormLog()->info("Quillon UI Close action called from UI Main");
    view_.disposeRegistrationUI();
    if (hooks_.refreshDirectory) hooks_.refreshDirectory();
    // Comes last because the process may end in this call; true reaches the caller only if the
    // hook returns or is empty.
    if (hooks_.exit) hooks_.exit(0);
    return true;
}

}  // namespace quillon
