#pragma once
// Answers the next modal message box the way a user would, recording what it
// showed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTimer>

namespace quillon::testing {

struct BoxAnswer {
    QString title;
    QString text;
    int width = 0;
    int titleWidth = 0;  // the title's width in the box's bold font
    // Presses `button` of the box that is modal when the event loop next
    // turns.
    void press(QMessageBox::StandardButton button) {
        QTimer::singleShot(0, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            width = box->width();
            QFont bold = box->font();
            bold.setBold(true);
            titleWidth = QFontMetrics(bold).horizontalAdvance(title);
            box->button(button)->click();
        });
    }
};

}  // namespace quillon::testing
