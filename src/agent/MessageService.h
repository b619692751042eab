#pragma once
// The message boxes and the folder dialog every window asks for, behind two
// small interfaces: the Qt windows give the real ones, silent runs and tests
// give their own. Each call is made on the user-interface thread and returns
// when the user has answered.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class MessageService {
  public:
    virtual ~MessageService() = default;
    // A box with an OK button.
    virtual void information(const std::string& title, const std::string& message) = 0;
    virtual void warning(const std::string& title, const std::string& message) = 0;
    // A box with Yes and No buttons: true for Yes.
    virtual bool question(const std::string& title, const std::string& message) = 0;
};

class FolderChooser {
  public:
    virtual ~FolderChooser() = default;
    // The folder chosen in a dialog starting at `start`; empty when cancelled.
    virtual std::optional<std::filesystem::path> chooseFolder(const std::string& title, const std::string& message,
                                                              const std::filesystem::path& start) = 0;
};

// Keeps every box it is asked for and answers questions with `answer`.
class RecordingMessageService final : public MessageService {
  public:
    enum class Kind { Information, Warning, Question };
    struct Box {
        Kind kind;
        std::string title;
        std::string message;
        bool operator==(const Box&) const = default;
    };

    explicit RecordingMessageService(bool answer = true) : answer_(answer) {}
    void information(const std::string& title, const std::string& message) override {
        record({Kind::Information, title, message});
    }
    void warning(const std::string& title, const std::string& message) override {
        record({Kind::Warning, title, message});
    }
    bool question(const std::string& title, const std::string& message) override {
        record({Kind::Question, title, message});
        std::lock_guard lock(mutex_);
        return answer_;
    }
    void setAnswer(bool answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }
    std::vector<Box> boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }

  private:
    void record(Box box) {
        std::lock_guard lock(mutex_);
        boxes_.push_back(std::move(box));
    }
    mutable std::mutex mutex_;
    bool answer_;
    std::vector<Box> boxes_;
};

// Answers each dialog with the next of its planned answers (empty: cancelled)
// and keeps where each dialog started.
class RecordingFolderChooser final : public FolderChooser {
  public:
    explicit RecordingFolderChooser(std::vector<std::optional<std::filesystem::path>> answers = {})
        : answers_(std::move(answers)) {}
    std::optional<std::filesystem::path> chooseFolder(const std::string& title, const std::string& message,
                                                      const std::filesystem::path& start) override {
        std::lock_guard lock(mutex_);
        asked_.push_back({title, message, start});
        if (next_ >= answers_.size()) return std::nullopt;
        return answers_[next_++];
    }
    struct Dialog {
        std::string title;
        std::string message;
        std::filesystem::path start;
    };
    std::vector<Dialog> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::optional<std::filesystem::path>> answers_;
    std::size_t next_ = 0;
    std::vector<Dialog> asked_;
};

}  // namespace quillon
