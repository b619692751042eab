#pragma once
// Screenshots of the windows, compared with the golden images in
// tests/windows/goldens by ImageMagick's `compare -metric AE -fuzz 3%`.
//
// They run under a virtual X server through one ctest entry
// (windows_screenshots: `xvfb-run`, QN_SCREENSHOTS=1, every suite named
// Screenshots*), with the Fusion style, DejaVu Sans and the zone pinned, so
// that an image is the same on every machine. Anywhere else they are skipped
// with the reason. Each picture taken is kept in <build>/screenshots (with a
// -diff image when it differs). Rewrite the goldens for review with:
//   QN_UPDATE_GOLDENS=1 ctest --test-dir build -R windows_screenshots

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "QtTestWindow.h"
#include "support/SourceTree.h"
#include "support/TimeScale.h"

namespace quillon::testing {

inline bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Why the screenshots cannot be taken in this process; empty when they can.
inline std::string screenshotSkipReason() {
    if (std::getenv("QN_SCREENSHOTS") == nullptr)
        return "screenshots run under xvfb-run (ctest -R windows_screenshots)";
    if (std::getenv("DISPLAY") == nullptr) return "no X display (xvfb-run is missing)";
    if (!onPath("compare")) return "ImageMagick's compare is not installed (scripts/setup-deps installs it)";
    if (auto* app = QCoreApplication::instance(); app && QGuiApplication::platformName() != "xcb")
        return "the application of this process runs on " + QGuiApplication::platformName().toStdString() +
               ", not on the X server";
    return {};
}

// The application of the screenshot process, on the X server, with the style
// and font the goldens were made with. Never destroyed (an X connection closed
// among the exit handlers crashes). An application made earlier is kept.
inline QApplication& screenshotApplication() {
    QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        static int argc = 1;
        static char name[] = "test_windows";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No desktop theme or scaling from the calling environment.
        ::unsetenv("QT_QPA_PLATFORMTHEME");
        ::unsetenv("QT_SCALE_FACTOR");
        ::setenv("QT_AUTO_SCREEN_SCALE_FACTOR", "0", 1);
        app = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    // A text cursor that does not blink: the same in every picture.
    QApplication::setCursorFlashTime(0);
    return *app;
}

// Makes the screenshot application when the screenshots can run here; the
// fixture's SetUp then skips with the reason (after its base's SetUp, so that
// its TearDown finds what it expects).
inline std::string prepareScreenshots() {
    std::string why = screenshotSkipReason();
    if (why.empty()) screenshotApplication();
    return why;
}

inline std::filesystem::path screenshotFolder() {
    const char* build = std::getenv("QN_BINARY_DIR");
    std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

inline std::filesystem::path goldenFile(const std::string& name) {
    return sourceTree() / "tests/windows/goldens" / (name + ".png");
}

// The number of pixels that differ by more than the fuzz; nullopt when
// compare cannot tell (sizes differ, a file cannot be read).
inline std::optional<long> differingPixels(const std::filesystem::path& golden, const std::filesystem::path& taken,
                                           const std::filesystem::path& diff) {
    const std::string command =
        "compare -metric AE -fuzz 3% '" + golden.string() + "' '" + taken.string() + "' '" + diff.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = ::pclose(pipe);
    // 0: the same, 1: different, 2: an error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
    try {
        return static_cast<long>(std::stod(out));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Compares a picture with its golden: same size, at most `tolerance` pixels
// off by more than the fuzz (anti-aliasing). QN_UPDATE_GOLDENS=1 writes the
// golden instead.
inline void matchesGolden(const QImage& picture, const std::string& name, long tolerance = 50) {
    ASSERT_FALSE(picture.isNull()) << name << ": nothing was grabbed";
    const auto folder = screenshotFolder();
    const auto taken = folder / (name + ".png");
    ASSERT_TRUE(picture.save(QString::fromStdString(taken.string()), "PNG")) << taken;
    const auto golden = goldenFile(name);
    if (const char* update = std::getenv("QN_UPDATE_GOLDENS"); update && std::string(update) == "1") {
        std::filesystem::create_directories(golden.parent_path());
        std::filesystem::copy_file(taken, golden, std::filesystem::copy_options::overwrite_existing);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(golden))
        << "no golden for " << name << " (QN_UPDATE_GOLDENS=1 writes it; review it and commit it)";
    const QImage expected(QString::fromStdString(golden.string()));
    ASSERT_EQ(expected.size(), picture.size()) << name << ": the picture's size changed; see " << taken;
    const auto diff = folder / (name + "-diff.png");
    const auto differing = differingPixels(golden, taken, diff);
    ASSERT_TRUE(differing.has_value()) << name << ": compare failed";
    EXPECT_LE(*differing, tolerance) << name << ": " << *differing << " pixels differ; see " << diff;
}

// A shown dialog asks for the input focus, which it gets once the X server
// has mapped it, and its focused field is then drawn with a frame and a
// cursor: on a busy machine that comes after the first paint. Waits for it
// (bounded) so that the picture does not depend on the machine's speed.
inline void waitUntilActive(QWidget* widget) {
    QWidget* window = widget->window();
    if (!widget->isVisible() || qobject_cast<QDialog*>(window) == nullptr) return;
    const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
    while (!window->isActiveWindow() && std::chrono::steady_clock::now() < end) {
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(20), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// Lets the widget lay itself out and paint, then compares it with its golden;
// the picture also has the widget's own size.
inline void matchesGolden(QWidget* widget, const std::string& name, long tolerance = 50) {
    ASSERT_NE(widget, nullptr) << name;
    waitUntilActive(widget);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QPixmap shot = widget->grab();
    EXPECT_EQ(shot.size(), widget->size()) << name;
    matchesGolden(shot.toImage(), name, tolerance);
}

}  // namespace quillon::testing
