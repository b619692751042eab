#include "windows/QtMessageService.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QString>

namespace quillon {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void QtMessageService::information(const std::string& title, const std::string& message) {
    QMessageBox::information(parent_.data(), q(title), q(message), QMessageBox::Ok);
}

void QtMessageService::warning(const std::string& title, const std::string& message) {
    QMessageBox::warning(parent_.data(), q(title), q(message), QMessageBox::Ok);
}

bool QtMessageService::question(const std::string& title, const std::string& message) {
    return QMessageBox::question(parent_.data(), q(title), q(message), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

std::optional<std::filesystem::path> QtFolderChooser::chooseFolder(const std::string& title, const std::string& message,
                                                                   const std::filesystem::path& start) {
    // Qt's folder dialog has no message line: the title carries both.
    const QString caption = message.empty() ? q(title) : q(title + " - " + message);
    const QString chosen = QFileDialog::getExistingDirectory(parent_.data(), caption, q(start.string()));
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

}  // namespace quillon
