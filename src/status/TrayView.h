#pragma once
// What the tray bridge asks of the notification-area icon. Every call comes
// on the user-interface thread (UiDispatcher). The desktop build's tray
// supplies a toolkit view; RecordingTrayView serves the headless agent and
// the tests.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quillon {

class TrayView {
  public:
    virtual ~TrayView() = default;

    // True while a balloon is on screen.
    virtual bool isBalloonVisible() const = 0;
    // Drops the old balloon and shows an information balloon that hides by itself.
    virtual void showBalloon(const std::string& title, const std::string& message) = 0;
    // Shows the picture file scaled to size x size pixels; false (and the old
    // picture stays) when the file cannot be read as a picture.
    virtual bool setPicture(const std::string& path, int size) = 0;
    // Shows frame `index` of the busy animation.
    virtual void showFrame(std::size_t index) = 0;
    // Closes the open settings window, without questions.
    virtual void closeSettingsWindow() = 0;
    // Closes the tray's windows and releases the user-interface lock.
    virtual void disposeShells() = 0;
};

// Remembers every call. A balloon stays visible until hideBalloon(); a
// picture is accepted when its file can be read and is not empty.
class RecordingTrayView final : public TrayView {
  public:
    struct Event {
        enum Kind { Balloon, Picture, Frame, CloseSettings, DisposeShells } kind;
        std::string first;       // balloon title, picture path
        std::string second;      // balloon message
        std::size_t number = 0;  // picture size, frame index
        long long atMillis = 0;  // steady clock, milliseconds
    };

    bool isBalloonVisible() const override;
    void showBalloon(const std::string& title, const std::string& message) override;
    bool setPicture(const std::string& path, int size) override;
    void showFrame(std::size_t index) override;
    void closeSettingsWindow() override;
    void disposeShells() override;

    void setBalloonVisible(bool visible);
    void hideBalloon() { setBalloonVisible(false); }
    std::vector<Event> events() const;
    std::vector<Event> events(Event::Kind kind) const;

  private:
    void record(Event e);

    mutable std::mutex mutex_;
    bool balloonVisible_ = false;
    std::vector<Event> events_;
};

}  // namespace quillon
