// The Qt boxes answered by a timer, and the fonts, offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>

#include "MessageBoxAnswer.h"
#include "QtTestWindow.h"
#include "windows/FontsManager.h"
#include "windows/QtMessageService.h"

namespace quillon {
namespace {

// Presses `button` in the box that opens next, and keeps what it showed.
TEST(QtMessageService, BoxesShowTheirTextsAndQuestionsAnswerYesOrNo) {
    // Qt needs the application object before the first widget, so this precedes every box.
    testing::offscreenApplication();
    QtMessageService messages;
    testing::BoxAnswer answer;
    // Must be set up before the box opens: the call that shows it returns only after a button is
    // pressed, so nothing after it could press one.
    answer.press(QMessageBox::Ok);
    messages.warning("Login failed", "Please fill in all the details");
    // The box has closed by now, so the checks use the texts kept while it was open.
    EXPECT_EQ(answer.title.toStdString(), "Login failed");
    EXPECT_EQ(answer.text.toStdString(), "Please fill in all the details");

    answer.press(QMessageBox::No);
    EXPECT_FALSE(messages.question("Confirm Exit", "Sure?"));
    EXPECT_EQ(answer.title.toStdString(), "Confirm Exit");
    // Each press() answers one box, so the second question needs its own.
    answer.press(QMessageBox::Yes);
    EXPECT_TRUE(messages.question("Confirm Exit", "Sure?"));
}

TEST(QtMessageService, ABoxIsWideEnoughForItsWholeTitle) {
    testing::offscreenApplication();
    QtMessageService messages;
    testing::BoxAnswer answer;
    // Long titles go with the short text "OK", so the width can only come from the title and not
    // from the message.
    for (const char* title : {"Support Request Raised Successfully", "Authentication Error: Unknown cloud"}) {
        SCOPED_TRACE(title);
        answer.press(QMessageBox::Ok);
        messages.information(title, "OK");
        // The title bar's icon and buttons take about 100 pixels beside it.
        EXPECT_GE(answer.width, answer.titleWidth + 100);
    }
}

TEST(FontsManager, TwelveFontsInOneFamilyWithTheirSizesAndStyles) {
    testing::offscreenApplication();
    const FontsManager fonts;
    struct Case {
        QFont font;
        int points;
        bool bold;
        bool italic;
    };
    // Pairs each getter with its size: extra small 8, small 9, medium 10, large 11 and extra large
    // 15 points. No font is both bold and italic.
    const Case cases[] = {
        {fonts.getExtraSmallNormalFont(), 8, false, false},  {fonts.getExtralargeBoldFont(), 15, true, false},
        {fonts.getExtralargeNormalFont(), 15, false, false}, {fonts.getLargeBoldFont(), 11, true, false},
        {fonts.getLargeItalicFont(), 11, false, true},       {fonts.getLargeNormalFont(), 11, false, false},
        {fonts.getMediumBoldFont(), 10, true, false},        {fonts.getMediumItalicFont(), 10, false, true},
        {fonts.getMediumNormalFont(), 10, false, false},     {fonts.getSmallBoldFont(), 9, true, false},
        {fonts.getSmallItalicFont(), 9, false, true},        {fonts.getSmallNormalFont(), 9, false, false},
    };
    for (const auto& c : cases) {
        // QFont::family() returns the requested name, so this check does not depend on which fonts
        // are installed.
        EXPECT_EQ(c.font.family().toStdString(), "DejaVu Sans");
        EXPECT_EQ(c.font.pointSize(), c.points);
        EXPECT_EQ(c.font.bold(), c.bold);
        EXPECT_EQ(c.font.italic(), c.italic);
    }
}

}  // namespace
}  // namespace quillon
