#include "windows/WindowPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <algorithm>

namespace quillon::WindowPlacement {

namespace {

int clampEdge(int wanted, int low, int length, int areaLength) {
    if (length >= areaLength) return low;
    return std::clamp(wanted, low, low + areaLength - length);
}

void moveInside(QWidget* window, QPoint wanted) {
    const QRect area = availableArea(wanted);
    if (area.isEmpty()) {
        window->move(wanted);
        return;
    }
    // Before the window manager framed it the frame is the window itself.
    const QSize frame = window->frameGeometry().size().expandedTo(window->size());
    window->move(inside(area, frame, wanted));
}

// The point a window asked for, kept on the window for its next show.
constexpr const char* WANTED_PROPERTY = "quillonWantedPosition";

// Places the window again when it shows: its layout has set its size by then.
class OnShow final : public QObject {
  public:
    explicit OnShow(QWidget* window) : QObject(window) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter is the window's child: the window outlives it.
        if (event->type() != QEvent::Show || watched != parent()) return false;
        auto* window = static_cast<QWidget*>(watched);
        if (window->isWindow()) moveInside(window, window->property(WANTED_PROPERTY).toPoint());
        return false;
    }
};

}  // namespace

QPoint inside(const QRect& area, const QSize& frame, QPoint wanted) {
    return {clampEdge(wanted.x(), area.left(), frame.width(), area.width()),
            clampEdge(wanted.y(), area.top(), frame.height(), area.height())};
}

QRect availableArea(QPoint point) {
    const QScreen* screen = QGuiApplication::screenAt(point);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

void place(QWidget* window, QPoint wanted) {
    if (window == nullptr) return;
    moveInside(window, wanted);
    const bool watched = window->property(WANTED_PROPERTY).isValid();
    window->setProperty(WANTED_PROPERTY, wanted);
    if (!watched) window->installEventFilter(new OnShow(window));
}

}  // namespace quillon::WindowPlacement
