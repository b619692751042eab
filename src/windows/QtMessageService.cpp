#include "windows/QtMessageService.h"

#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QString>

#include "windows/QtText.h"

namespace quillon {

namespace {}  // namespace

namespace {

// Room beside the title in the title bar: the window's icon and buttons.
constexpr int TITLE_BAR_ROOM = 120;

// A box wide enough for its whole title: the window manager cuts a title
// that does not fit ("Support Reques… sed Successfully").
QMessageBox::StandardButton showBox(QWidget* parent, QMessageBox::Icon icon, const std::string& title,
                                    const std::string& message, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton byDefault) {
    QMessageBox box(icon, qs(title), qs(message), buttons, parent);
    box.setDefaultButton(byDefault);
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        QFont titleFont = box.font();
        titleFont.setBold(true);
        const int wanted = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + TITLE_BAR_ROOM;
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void QtMessageService::information(const std::string& title, const std::string& message) {
    showBox(parent_.data(), QMessageBox::Information, title, message, QMessageBox::Ok, QMessageBox::Ok);
}

void QtMessageService::warning(const std::string& title, const std::string& message) {
    showBox(parent_.data(), QMessageBox::Warning, title, message, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtMessageService::question(const std::string& title, const std::string& message) {
    return showBox(parent_.data(), QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::No) == QMessageBox::Yes;
}

std::optional<std::filesystem::path> QtFolderChooser::chooseFolder(const std::string& title, const std::string& message,
                                                                   const std::filesystem::path& start) {
    // Qt's folder dialog has no message line: the title carries both.
    const QString caption = message.empty() ? qs(title) : qs(title + " - " + message);
    const QString chosen = QFileDialog::getExistingDirectory(parent_.data(), caption, qs(start.string()));
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

}  // namespace quillon
