#pragma once
// The boxes and the folder dialog as Qt dialogs, modal over `parent` (or the
// application). On the main thread.

#include <QPointer>
#include <QWidget>

#include "agent/MessageService.h"

namespace quillon {

class QtMessageService final : public MessageService {
  public:
    explicit QtMessageService(QWidget* parent = nullptr) : parent_(parent) {}
    void information(const std::string& title, const std::string& message) override;
    void warning(const std::string& title, const std::string& message) override;
    bool question(const std::string& title, const std::string& message) override;

  private:
    QPointer<QWidget> parent_;
};

class QtFolderChooser final : public FolderChooser {
  public:
    explicit QtFolderChooser(QWidget* parent = nullptr) : parent_(parent) {}
    std::optional<std::filesystem::path> chooseFolder(const std::string& title, const std::string& message,
                                                      const std::filesystem::path& start) override;

  private:
    QPointer<QWidget> parent_;
};

}  // namespace quillon
