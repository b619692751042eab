// Where windows open on small screens: the pure placement over a table of
// screens and window sizes.

#include <gtest/gtest.h>

#include "windows/WindowPlacement.h"

namespace quillon {
namespace {

// Each row gives an area, a window size and a wanted corner. Past the bottom, the corner moves up
// to 600 - 490 = 110; past the right edge, it moves left to 1024 - 300 = 724.
TEST(WindowPlacement, WindowsOpenInsideTheAvailableArea) {
    struct Case {
        const char* name;
        QRect area;
        QSize frame;
        QPoint wanted;
        QPoint placed;
    };
    const QRect small(0, 0, 1024, 600);
    // When a window is larger than the area, the top left corner wins: at 710 high on a 600 screen
    // it opens at y = 0 and overhangs below. Areas need not start at 0, as the panel and
    // second-screen rows show.
    const Case cases[] = {
        {"fits where wanted", small, {400, 300}, {100, 100}, {100, 100}},
        {"above the top", small, {540, 500}, {242, -55}, {242, 0}},
        {"taller than the screen keeps its title bar", small, {540, 710}, {242, -55}, {242, 0}},
        {"past the bottom", small, {400, 490}, {362, 130}, {362, 110}},
        {"past the right edge", small, {300, 200}, {900, 100}, {724, 100}},
        {"left of the screen", small, {300, 200}, {-40, 100}, {0, 100}},
        {"wider than the screen", small, {1200, 300}, {-50, 10}, {0, 10}},
        {"below a top panel", QRect(0, 27, 1024, 573), {300, 200}, {10, 5}, {10, 27}},
        {"on a second screen", QRect(1024, 0, 1280, 1024), {300, 200}, {900, 50}, {1024, 50}},
        {"exactly the screen", small, {1024, 600}, {5, 5}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint placed = WindowPlacement::inside(c.area, c.frame, c.wanted);
        EXPECT_EQ(placed, c.placed);
    }
}

}  // namespace
}  // namespace quillon
