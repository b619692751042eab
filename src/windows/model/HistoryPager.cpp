/*
 * Pages through stored sync and backup runs and turns the records into table rows. The pager holds
 * a page number and the end it counts from, and its query goes to a reader that opens the database
 * for that one read. A row function then formats the records and puts them newest first, whichever
 * end they were read from. When a read finds nothing, the model tells the pager to step back, so a
 * step past the last page undoes itself.
 */
#include "windows/model/HistoryPager.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "db/ActivityHistoryDAO.h"
#include "db/CrawlLifecycle.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "windows/model/DisplayText.h"

namespace quillon {

namespace {
constinit const logging::FileLogger syncLog{"ActivityHistoryView"};
constinit const logging::FileLogger backupLog{"BackupActivityHistoryView"};

// The whole text must be a number that fits in 64 bits: "12a", " 12", "+12" and an overflowing
// value all give none, while "-12" is accepted.
std::optional<std::int64_t> decimal(const Text& text) {
    if (!text || text->empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}
}  // namespace

void HistoryPager::first() {
    page_ = 0;
    newestFirst_ = true;
}

void HistoryPager::last() {
    page_ = 0;
    newestFirst_ = false;
}

// Older runs lie at higher pages when counting from the newest and at lower pages when counting
// from the oldest. After last(), page 0 already holds the oldest runs, so next() returns false and
// previous() moves to page 1. The number of pages is not known here, so a step away from page 0
// always succeeds and emptyPage() takes it back if nothing is there.
bool HistoryPager::next() {
    if (newestFirst_) {
        ++page_;
        return true;
    }
    if (page_ == 0) return false;
    --page_;
    return true;
}

bool HistoryPager::previous() {
    if (!newestFirst_) {
        ++page_;
        return true;
    }
    if (page_ == 0) return false;
    --page_;
    return true;
}

void HistoryPager::emptyPage() {
    // Page 0 stays put, so an empty table never leads to a negative offset.
    if (page_ > 0) --page_;
}

HistoryPager::Query HistoryPager::query() const {
    // Page 2 starts at offset 2 * 13 = 26, counted from the end that newestFirst_ selects.
    return {newestFirst_, page_ * PAGE_SIZE, PAGE_SIZE};
}

std::vector<HistoryRow> syncHistoryRows(const std::vector<ActivityTO>& records, bool newestFirst,
                                        const LiveCounters& live) {
    std::vector<HistoryRow> rows;
    for (const auto& r : records) {
        HistoryRow row(4);
        const std::string state = orNull(r.activityName);
        // A run cut short shows no start time: its resumed transfers' row
        // carries the same one.
        const bool cutShort =
            state == name(CrawlLifecycle::EXITED) || state == name(CrawlLifecycle::UNEXPECTED_TERMINATION);
        const bool noTime = !r.activityTimeStamp || r.activityTimeStamp->time_since_epoch().count() == 0;
        // The state decides first: a run cut short gets an empty cell even if it has a time. A
        // missing time or one of exactly 0 shows "0" instead of a date in 1970.
        row[0] = cutShort ? std::string() : noTime ? std::string(1, '0') : activityDate(*r.activityTimeStamp);
        row[1] = state;
        if (state == name(CrawlLifecycle::UPLOAD_DOWNLOAD_RUNNING)) {
            row[2] = counterText(live.uploadCount);
            row[3] = counterText(live.downloadCount);
        } else {
            row[2] = counterText(r.uploadCount);
            row[3] = counterText(r.downloadCount);
        }
        rows.push_back(std::move(row));
    }
    // Records read oldest first, say runs 1, 2, 3, become 3, 2, 1, so the table looks the same
    // from both ends.
    if (!newestFirst) std::reverse(rows.begin(), rows.end());
    return rows;
}

std::vector<HistoryRow> backupHistoryRows(const std::vector<BackupActivityTO>& records, bool newestFirst,
                                          int* badTimes) {
    std::vector<HistoryRow> rows;
    int bad = 0;
    for (const auto& r : records) {
        std::string time(1, '0');
        // A stored "0" is a readable number here and is shown as a date, unlike in the sync rows.
        if (auto millis = decimal(r.backupActivityTimeStamp)) {
            time = activityDateMillis(*millis);
            // The space is part of the cell, as in "3 Feb 09:05:07 "; the "0" of an unreadable
            // time has none.
            time.push_back(' ');
        } else {
            ++bad;
        }
        HistoryRow row{std::move(time), orNull(r.backupActivityStatus), counterText(r.backupUploadCount)};
        rows.push_back(std::move(row));
    }
    // One warning with the total per call, not one for each row.
    if (bad > 0) backupLog()->warn("{} backup runs without a readable start time", bad);
    if (badTimes) *badTimes = bad;
    if (!newestFirst) std::reverse(rows.begin(), rows.end());
    return rows;
}

SyncHistoryModel::Reader syncHistoryReader(std::function<std::optional<std::string>()> file) {
    return [file = std::move(file)](bool newestFirst, std::int64_t offset,
                                    std::int64_t count) -> std::optional<std::vector<ActivityTO>> {
        syncLog()->debug("Entering refresh Activity Table");
        // The path is asked for on each read, so a reader does not stay tied to the file it used
        // first.
        const auto path = file();
        std::optional<std::vector<ActivityTO>> records;
        if (path && std::filesystem::exists(*path)) {
            ActivityHistoryImpl dao{std::filesystem::path(*path)};
            records = dao.getSelectRecordsFromHistoryActivityHistoryTable(newestFirst, offset, count);
        }
        // An absent and an empty list are logged alike and passed on unchanged; the model treats
        // both as an empty page.
        if (!records || records->empty()) syncLog()->info("List Of Activity Records is null");
        return records;
    };
}

// Works as the sync reader does, on the backup runs and with the backup window's log.
BackupHistoryModel::Reader backupHistoryReader(std::function<std::optional<std::string>()> file) {
    return [file = std::move(file)](bool newestFirst, std::int64_t offset,
                                    std::int64_t count) -> std::optional<std::vector<BackupActivityTO>> {
        backupLog()->debug("entering refreshActivityTable");
        const auto path = file();
        std::optional<std::vector<BackupActivityTO>> records;
        if (path && std::filesystem::exists(*path)) {
            BackupActivityHistoryDAOImpl dao{std::filesystem::path(*path)};
            records = dao.getSelectRecordsFromBackupHistoryActivityHistoryTable(newestFirst, offset, count);
        }
        if (!records || records->empty()) backupLog()->info("listOfActivityRecords is null");
        return records;
    };
}

SyncHistoryModel makeSyncHistoryModel() {
    return SyncHistoryModel(syncHistoryReader([] { return SettingHelper::getActivityDBUrl(); }), syncHistoryRows);
}

BackupHistoryModel makeBackupHistoryModel() {
    // The row function of the backup table takes a pointer for its count of bad times where the
    // model passes live counters, so the lambda drops the counters; backup rows show stored values
    // only.
    return BackupHistoryModel(backupHistoryReader([] { return SettingHelper::getActivityDBUrl(); }),
                              [](const std::vector<BackupActivityTO>& records, bool newestFirst, const LiveCounters&) {
                                  return backupHistoryRows(records, newestFirst);
                              });
}

}  // namespace quillon
