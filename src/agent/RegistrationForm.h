#pragma once
// What the login form does, apart from its widgets: the field limits, the
// Login check and its two paths (a registration run, or the silent one when
// the agent was started silent), the heading and button states, and the
// close confirmation. Every call is made on the user-interface thread; the
// window (src/windows) forwards its events here and draws what the view
// interface asks for.

#include <cstddef>
#include <functional>
#include <string>

#include "agent/MessageService.h"
#include "model/PropertyHelper.h"

namespace quillon {

// The form's entries, as typed.
struct RegistrationEntries {
    std::string cloudName;
    std::string userName;
    std::string password;
    std::string deviceName;
};

// The parts of the form the logic changes.
class RegistrationFormView {
  public:
    virtual ~RegistrationFormView() = default;
    virtual void setLoginEnabled(bool enabled) = 0;
    virtual void setHeading(const std::string& text) = 0;
    // Disposes the window (the silent path leaves no window behind).
    virtual void disposeRegistrationUI() = 0;
};

class RegistrationForm {
  public:
    // The longest entries the fields take.
    static constexpr std::size_t CLOUD_NAME_LIMIT = 64;
    static constexpr std::size_t USER_NAME_LIMIT = 20;
    static constexpr std::size_t PASSWORD_LIMIT = 20;
    static constexpr std::size_t DEVICE_NAME_LIMIT = 20;
    // The blanks before the heading when the window opens.
    static constexpr const char* HEADING_INDENT = "      ";

    struct Hooks {
        // True when the agent was started silent ("silent" in any letter case).
        std::function<bool()> silent;
        // Starts a registration run on a thread of its own (trimmed entries).
        std::function<void(const RegistrationEntries&)> startRegistration;
        // The same in silent mode: no pages, no boxes.
        std::function<void(const RegistrationEntries&)> startSilentRegistration;
        // After a confirmed close: the file manager's refresh, then the end of
        // the process with the code.
        std::function<void()> refreshDirectory;
        std::function<void(int)> exit;
    };

    RegistrationForm(RegistrationFormView& view, MessageService& messages, const WhiteLabel& whiteLabel, Hooks hooks);

    // `text` cut to at most `limit` characters (UTF-8 characters, not bytes).
    static std::string limited(const std::string& text, std::size_t limit);
    // `text` without the blanks around it.
    static std::string trimmed(const std::string& text);

    // The heading the window opens with: six blanks and "Connect-to-Vault".
    std::string openingHeading() const;
    // The error line the window shows above the form when the user settings
    // file exists but could not be read at start (it names the file); empty
    // otherwise.
    static std::string settingsProblemLine();
    // The Login button (Enter in any field).
    void login(const RegistrationEntries& entries);
    // The "Login failed" box; after it, Login enabled and the heading again.
    void displayErrorMessageBox();
    void setLoginButtonEnableOrDisableAndChangeStatus(bool enable);
    // A close request: true when the user confirmed (the process then ends
    // through the exit hook); false keeps the window as it is.
    bool closeRequested();

  private:
    RegistrationFormView& view_;
    MessageService& messages_;
    const WhiteLabel& whiteLabel_;
    Hooks hooks_;
};

}  // namespace quillon
