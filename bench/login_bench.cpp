// The login window offscreen against the test cloud: from the Login click
// to the folder-selection page shown (the registration on its own thread,
// the pages changing on the main thread), each run in a fresh profile.
// Prints the median and p95 of the runs with the load average.
// Usage: login_bench [--runs N]

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "AgentBench.h"
#include "BenchTiming.h"
#include "agent/MessageService.h"
#include "model/InstallSettings.h"
#include "settings/SettingsFixture.h"
#include "windows/QtUiDispatcher.h"
#include "windows/RegistrationView.h"
#include "windows/TestCloudProfile.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// A fresh user profile, as the settings tests make it.
class Profile : public quillon::testing::SettingsFixture {
  public:
    // No test runner drives this class, so the constructor calls SetUp() by hand. The host is
    // filled in first so that it is already in place when SetUp() runs.
    Profile() {
        fake.host = "PC-01";
        SetUp();
    }
    // An empty body for googletest's pure virtual TestBody(), without which no Profile could be
    // created.
    void TestBody() override {}
    using SettingsFixture::dir;
    using SettingsFixture::fake;
};

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: login_bench [--runs N]\n"
                             "  the login window offscreen against the test cloud: Login click to the\n"
                             "  folder-selection page, N runs (default 10) each in a fresh profile;\n"
                             "  median and p95 in ms, with the load average\n")) {
        return 0;
    }
    int runs = 10;
    // Stopping at argc - 1 keeps argv[i + 1] in range, so a trailing "--runs" with no number is
    // ignored. atoi gives 0 for text, which max raises to 1, so ms holds at least one value when
    // it is indexed below.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    logging::setConsole(false);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv for its whole life, and this one is never
    // destroyed, so both are static.
    static int qtArgc = 1;
    static char name[] = "login_bench";
    static char* qtArgv[] = {name, nullptr};
    auto* app = new QApplication(qtArgc, qtArgv);  // never destroyed (see the widget tests)
    // Every run closes its window; by default Qt would take the last close as a request to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    (void)app;

    auto ui = std::make_shared<QtUiDispatcher>();
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        // Declared before the view and the label reference, so it is destroyed after them at the
        // end of each run.
        Profile profile;
        const auto profiled = quillon::testing::profileOnTestCloud(profile.dir, profile.fake);
        if (!profiled) {
            std::fprintf(stderr, "the settings did not start\n");
            return 1;
        }
        const WhiteLabel& whiteLabel = *profiled;

        RecordingMessageService messages;
        RecordingFolderChooser chooser;
        RegistrationLauncherLink link;
        link.silent = [] { return false; };
        link.certName = [] { return std::string(); };
        RegistrationView view(ui, whiteLabel, link);
        view.setServices(&messages, &chooser);
        view.show();
        view.cloudField()->setText("acme");
        view.userField()->setText("alice");
        // The name is UTF-8 with one two-byte character; the escape ends at "r", which is no hex
        // digit.
        view.passwordField()->setText(QString::fromUtf8("Pa55 w\xC3\xB6rd"));
        const auto started = std::chrono::steady_clock::now();
        view.loginButton()->click();
        const auto end = started + 60s;
        // There is no exec(), so this loop must pump the events that let the main thread change
        // pages. It ends on the folder page, on the first message box or after 60 seconds. The 1
        // ms sleep between passes limits how finely the end is seen.
        while (view.folderField() == nullptr && messages.boxes().empty() && std::chrono::steady_clock::now() < end) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(1ms);
        }
        const auto took = std::chrono::steady_clock::now() - started;
        // A message box or the timeout ends the whole benchmark with no figures, rather than
        // leaving a run out.
        if (view.folderField() == nullptr) {
            const auto boxes = messages.boxes();
            std::fprintf(stderr, "run %d: no folder page%s%s\n", run + 1, boxes.empty() ? "" : ": ",
                         boxes.empty() ? "" : boxes.front().message.c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        view.close();
    }
    ::unsetenv(InstallSettings::PATH_ENV);
    std::sort(ms.begin(), ms.end());
    // With 10 runs the index is 950 / 100 = 9, the slowest run; with 100 it is 95. The median
    // below takes index 5 of 10, the upper of the two middle values.
    const auto p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    std::printf("login to folder page (offscreen, test cloud)  median %.1f ms  p95 %.1f ms  min %.1f ms  (%zu runs)\n",
                ms[ms.size() / 2], p95, ms.front(), ms.size());
    std::printf("  load %s\n", qnbench::loadAverage().c_str());
    return 0;
}
