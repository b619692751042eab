#pragma once
// The agent's main loop while no icon is shown: QApplication::exec() on the
// main thread, so windows opened through the dispatcher work, also when no
// window or icon is up.

#include <memory>

#include "agent/AgentSeams.h"

namespace quillon {

class QtUiDispatcher;

class QtMainLoop final : public TraySeam {
  public:
    explicit QtMainLoop(std::shared_ptr<QtUiDispatcher> ui);
    // Runs the event loop until quit(); returns at once when quit() came first.
    void loadSystemTray() override;
    void disposeSystrayUIShells() override;
    // Any thread.
    void quit() override;

  private:
    std::shared_ptr<QtUiDispatcher> ui_;
};

// Makes the windows' platform the offscreen one when the process has no
// display (no DISPLAY, no WAYLAND_DISPLAY, no platform chosen): the agent
// then runs headless instead of failing to start. True when it did.
bool useOffscreenWithoutDisplay();

}  // namespace quillon
