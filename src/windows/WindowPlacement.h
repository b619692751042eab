#pragma once
// Where windows open: at the point each window asks for, moved the least that
// keeps the whole window (its title bar first) inside the screen's available
// area, so that no window opens with its title bar above the screen or its
// buttons below it.

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace quillon::WindowPlacement {

// The top-left corner for a window frame of `frame` size wanted at `wanted`
// inside `area`. A frame taller or wider than the area keeps its top or left
// edge on the area's.
QPoint inside(const QRect& area, const QSize& frame, QPoint wanted);

// The available area of the screen that holds `point` (else the primary
// screen's); empty without a screen.
QRect availableArea(QPoint point);

// Moves the top-level `window` to `wanted`, inside the available area, now
// and again each time it is shown (when its size is known).
void place(QWidget* window, QPoint wanted);

}  // namespace quillon::WindowPlacement
