// One run of the tray's two-second refresh (both of its jobs: the status
// read, the item states, the changes handed to the view), 10 000 times over
// a cycle of idle, syncing and backing-up states so that items change, then
// as many with the status unchanged (the idle agent's case). Prints the
// median and p95 of one run in milliseconds for each.
// Usage: tray_refresh_bench [--count N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "agent/TrayPresenter.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"

using namespace quillon;

namespace {

// Posted jobs run at once, on the calling thread.
class InlineDispatcher final : public UiDispatcher {
  public:
    void post(Task task) override { task(); }
    bool postAndWait(Task task, std::stop_token = {}) override {
        task();
        return true;
    }
    bool isUiThread() const override { return true; }
};

class CountingView final : public TrayMenuView {
  public:
    void setItem(TrayItem, const ItemState&) override { ++changes; }
    void setToolTip(const std::string&) override { ++changes; }
    void disposeIcon() override {}
    long changes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: tray_refresh_bench [--count N]\n"
                             "  N runs of the tray's refresh (default 10000) over changing states, then N with\n"
                             "  the status unchanged; prints median and p95 in ms for each.\n"))
        return 0;
    int count = 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--count") count = std::max(1, std::atoi(argv[i + 1]));
    }
    logging::setConsole(false);
    TrayServices services;
    services.displaySyncingGif = [] {};
    services.showIdlePicture = [] {};
    services.exit = [](int) {};
    auto view = std::make_shared<CountingView>();
    TrayPresenter presenter(std::make_shared<InlineDispatcher>(), std::make_shared<RecordingMessageService>(),
                            std::make_shared<RecordingTrayDesktop>(), TrayWindows{}, services);
    presenter.buildMenu(view);

    std::vector<double> ms;
    ms.reserve(count);
    for (int i = 0; i < count; ++i) {
        switch (i % 3) {
            case 0:
                NotificationHelper::setCurrentStatus(MainStatus(100), MinorStatus(6));
                NotificationHelper::setBackUpStarted(false);
                break;
            case 1:
                NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
                break;
            default:
                NotificationHelper::setBackUpStarted(true);
                NotificationHelper::setTotalBackupCount(i);
                NotificationHelper::setNoOfFilesToBeBackedUp(count);
                break;
        }
        ms.push_back(qnbench::timeMs([&] { presenter.SystrayNotificationTask(); }));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("tray refresh  median %.4f ms  p95 %.4f ms  (%zu runs, %ld view changes)\n", ms[ms.size() / 2],
                ms[ms.size() * 95 / 100], ms.size(), view->changes);

    // The idle agent's case: the status stays as it is between runs.
    NotificationHelper::setCurrentStatus(MainStatus(100), MinorStatus(6));
    NotificationHelper::setBackUpStarted(false);
    ms.clear();
    for (int i = 0; i < count; ++i) ms.push_back(qnbench::timeMs([&] { presenter.SystrayNotificationTask(); }));
    std::sort(ms.begin(), ms.end());
    std::printf("  unchanged status  median %.4f ms  p95 %.4f ms  (%zu runs)\n", ms[ms.size() / 2],
                ms[ms.size() * 95 / 100], ms.size());
    return 0;
}
