/*
 * Stands in for a real tray by keeping calls in memory. Display calls become events that pass
 * through record(), which stamps and appends them; the balloon flag is kept separately under the
 * same mutex. Readers get copies, so they can look through events while other threads add more.
 */
#include "status/TrayView.h"

#include <chrono>
#include <fstream>

namespace quillon {

namespace {

long long steadyNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool RecordingTrayView::isBalloonVisible() const {
    std::lock_guard lock(mutex_);
    return balloonVisible_;
}

void RecordingTrayView::showBalloon(const std::string& title, const std::string& message) {
    // Must come before the lock: record() takes the same non-recursive mutex.
    record({Event::Balloon, title, message, 0, 0});
    std::lock_guard lock(mutex_);
    balloonVisible_ = true;
}

bool RecordingTrayView::setPicture(const std::string& path, int size) {
    std::ifstream in(path, std::ios::binary);
    char byte = 0;
    // Reading one byte also rejects an empty file; a refused picture leaves no event.
    if (!in || !in.get(byte)) return false;
    record({Event::Picture, path, {}, static_cast<std::size_t>(size), 0});
    return true;
}

void RecordingTrayView::showFrame(std::size_t index) {
    record({Event::Frame, {}, {}, index, 0});
}

void RecordingTrayView::closeSettingsWindow() {
    record({Event::CloseSettings, {}, {}, 0, 0});
}

void RecordingTrayView::disposeShells() {
    record({Event::DisposeShells, {}, {}, 0, 0});
}

void RecordingTrayView::setBalloonVisible(bool visible) {
    std::lock_guard lock(mutex_);
    balloonVisible_ = visible;
}

std::vector<RecordingTrayView::Event> RecordingTrayView::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordingTrayView::Event> RecordingTrayView::events(Event::Kind kind) const {
    std::vector<Event> out;
    for (auto& e : events())
        if (e.kind == kind) out.push_back(e);
    return out;
}

void RecordingTrayView::record(Event e) {
    // Stamped before locking, so events from racing threads may be stored slightly out of time
    // order.
    e.atMillis = steadyNow();
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
}

}  // namespace quillon
