#pragma once
// The activity history windows' paging (13 runs a page, from the newest or
// from the oldest run) and the rows their tables show, for sync runs and for
// backup runs. Each read uses a fresh access object on the activity database.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/StatusFeed.h"
#include "model/TransferObjects.h"

namespace quillon {

class HistoryPager {
  public:
    static constexpr std::int64_t PAGE_SIZE = 13;

    // The page to read.
    struct Query {
        bool newestFirst = true;
        std::int64_t offset = 0;
        std::int64_t count = PAGE_SIZE;
        bool operator==(const Query&) const = default;
    };

    // First: page 0 from the newest. Last: page 0 from the oldest.
    void first();
    void last();
    // Towards older runs; false when nothing changed (no refresh follows).
    bool next();
    // Towards newer runs; false when nothing changed.
    bool previous();
    // A read found no rows: back to the page before (if any); the table keeps its rows.
    void emptyPage();

    Query query() const;
    std::int64_t page() const { return page_; }
    bool newestFirst() const { return newestFirst_; }

  private:
    std::int64_t page_ = 0;
    bool newestFirst_ = true;
};

// One table row: its cells in column order (3 or 4).
using HistoryRow = std::vector<std::string>;

// The counters of the sync run in progress, from the latest status snapshot.
struct LiveCounters {
    std::string uploadCount;
    std::string downloadCount;
};

// The sync table's rows in display order (newest run first) from the records
// as read (newest first or oldest first). The run in progress shows the live
// counters.
std::vector<HistoryRow> syncHistoryRows(const std::vector<ActivityTO>& records, bool newestFirst,
                                        const LiveCounters& live);
// The backup table's rows likewise. A start time that is missing or not a
// decimal number shows "0"; `badTimes` counts them.
std::vector<HistoryRow> backupHistoryRows(const std::vector<BackupActivityTO>& records, bool newestFirst,
                                          int* badTimes = nullptr);

// A history table's model: the pager and one read per refresh.
template <class Record>
class HistoryModel {
  public:
    using Reader = std::function<std::optional<std::vector<Record>>(bool, std::int64_t, std::int64_t)>;
    using Rows = std::function<std::vector<HistoryRow>(const std::vector<Record>&, bool, const LiveCounters&)>;
    HistoryModel(Reader reader, Rows rows) : reader_(std::move(reader)), rows_(std::move(rows)) {}

    // The feed's latest snapshot: its counters show in the next refresh.
    void statusChanged(const StatusSnapshot& snapshot) { live_ = {snapshot.uploadCount, snapshot.downloadCount}; }

    // The rows of the current page; none when the page is empty or cannot be
    // read (the table keeps its rows, the pager goes back a page).
    std::optional<std::vector<HistoryRow>> refresh() {
        const auto q = pager.query();
        auto records = reader_ ? reader_(q.newestFirst, q.offset, q.count) : std::nullopt;
        if (!records || records->empty()) {
            pager.emptyPage();
            return std::nullopt;
        }
        return rows_(*records, q.newestFirst, live_);
    }

    HistoryPager pager;

  private:
    Reader reader_;
    Rows rows_;
    LiveCounters live_;
};

using SyncHistoryModel = HistoryModel<ActivityTO>;
using BackupHistoryModel = HistoryModel<BackupActivityTO>;

// Models reading the activity database the settings facade names.
SyncHistoryModel makeSyncHistoryModel();
BackupHistoryModel makeBackupHistoryModel();

// The readers alone, on a given activity database file (none when the file
// does not exist: nothing is created).
SyncHistoryModel::Reader syncHistoryReader(std::function<std::optional<std::string>()> file);
BackupHistoryModel::Reader backupHistoryReader(std::function<std::optional<std::string>()> file);

}  // namespace quillon
