#pragma once
// The settings window on an offscreen display: one QApplication per test
// process, the pictures of the source tree, a window lock on a temporary
// file, recording fakes for the boxes and the agent's control, and a status
// feed over the holder that delivers on the test's thread when asked
// (publishStatus).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "QtTestWindow.h"
#include "WindowsModelFixture.h"
#include "agent/WindowLock.h"
#include "model/PictureFiles.h"
#include "support/ScopedEnv.h"
#include "support/SourceTree.h"
#include "support/TimeScale.h"
#include "windows/ConsolidatedView.h"

namespace quillon::testing {

// Runs the event loop until the condition holds or a scaled bound passes.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    const auto giveUp = std::chrono::steady_clock::now() + scaled(bound);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Deletes what was handed to deleteLater.
inline void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

inline int visibleTopLevelWindows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible()) ++n;
    }
    return n;
}

class SettingsWindowFixture : public WindowsModelFixture {
  protected:
    void SetUp() override {
        WindowsModelFixture::SetUp();
        offscreenApplication();
        store(30, 600);
        lockFile = (dir / "CorvanaUI.lock").string();
        ASSERT_TRUE(lock->acquire(lockFile));
    }
    void TearDown() override {
        flushDeletes();
        WindowsModelFixture::TearDown();
    }

    SettingsWindowParts parts() {
        SettingsWindowParts p;
        p.messages = messages;
        p.agent = std::make_shared<AgentLink>(AgentLink{feed.get(), control, workers});
        return p;
    }
    // The holder as it is now reaches the windows that subscribe.
    void publishStatus() { feed->publishIfChanged(); }

    ScopedEnv pictures{PictureFiles::RESOURCE_DIR_ENV, (sourceTree() / "resources").string()};
    std::string lockFile;
    std::shared_ptr<WindowLock> lock = std::make_shared<WindowLock>();
    std::shared_ptr<InlineDispatcher> inlineUi = std::make_shared<InlineDispatcher>();
    std::unique_ptr<StatusFeed> feed = std::make_unique<StatusFeed>(inlineUi);
};

}  // namespace quillon::testing
