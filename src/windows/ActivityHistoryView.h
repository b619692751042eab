#pragma once
// The activity history views: a table of 13 runs with First, Previous, Next
// and Last, refreshed every 10 seconds while the view lives. The sync view
// lists sync runs; the backup view (built like it, opened by no window)
// lists backup runs.

#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "windows/BaseView.h"
#include "windows/FontsManager.h"
#include "windows/UiTimer.h"
#include "windows/model/HistoryPager.h"

namespace quillon {

class HistoryTableView : public BaseView {
  public:
    struct Column {
        const char* header;
        int width;
        // Texts the column shows whole: it is made wider when one of them
        // needs more than `width` in the table's font.
        std::vector<std::string> fits = {};
    };
    struct Look {
        std::vector<Column> columns;
        int panelWidth;
        int panelHeight;
        int buttonRowLeftMargin;
    };

    ~HistoryTableView() override;

    // Reads the current page and fills the table; an empty page keeps the rows.
    void refreshActivityTable();
    void startActivityTimerTask();
    void stopActivityTimerTask();
    void disposeAllActivityHistoryFields();
    void dispose() override { disposeAllActivityHistoryFields(); }

    QTableWidget* table() const { return table_; }
    QPushButton* button(int index) const { return buttons_[static_cast<std::size_t>(index)]; }
    const HistoryPager& pager() const { return pagerRef(); }
    bool timerActive() const { return timer_ && timer_->active(); }

  protected:
    HistoryTableView() = default;
    // Builds the view in the parent (called by the derived constructor).
    void generateUI(QWidget* parent, const Look& look);

    virtual std::optional<std::vector<HistoryRow>> readPage() = 0;
    virtual HistoryPager& pagerRef() = 0;
    virtual const HistoryPager& pagerRef() const = 0;

  private:
    void onFirst();
    void onPrevious();
    void onNext();
    void onLast();
    void refreshFromTimer();

    FontsManager fonts_;
    std::recursive_mutex lock_;
    QPointer<QTableWidget> table_;
    std::array<QPointer<QPushButton>, 4> buttons_{};
    std::unique_ptr<UiTimer> timer_;
};

class ActivityHistoryView final : public HistoryTableView {
  public:
    static constexpr const char* WINDOW_TITLE = "Sync - Activity History";
    // `status`: the latest snapshot (the live counters of the run in progress).
    explicit ActivityHistoryView(QWidget* parent, const StatusSnapshot& status = {});
    void statusChanged(const StatusSnapshot& status) { model_.statusChanged(status); }

  protected:
    std::optional<std::vector<HistoryRow>> readPage() override { return model_.refresh(); }
    HistoryPager& pagerRef() override { return model_.pager; }
    const HistoryPager& pagerRef() const override { return model_.pager; }

  private:
    SyncHistoryModel model_ = makeSyncHistoryModel();
};

class BackupActivityHistoryView final : public HistoryTableView {
  public:
    static constexpr const char* WINDOW_TITLE = "Backup - Activity History";
    explicit BackupActivityHistoryView(QWidget* parent);

  protected:
    std::optional<std::vector<HistoryRow>> readPage() override { return model_.refresh(); }
    HistoryPager& pagerRef() override { return model_.pager; }
    const HistoryPager& pagerRef() const override { return model_.pager; }

  private:
    BackupHistoryModel model_ = makeBackupHistoryModel();
};

}  // namespace quillon
