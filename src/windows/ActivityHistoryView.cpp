/*
 * Shows paged history tables with four paging buttons and a timed refresh. HistoryTableView holds
 * the shared part: generateUI builds the widgets from a Look and fills the table, the buttons move
 * the pager, and both they and the timer end in refreshActivityTable, which reads the current page
 * under a lock. The two views at the end differ in the columns and sizes they pass. Timer, buttons
 * and table are given up together in disposeAllActivityHistoryFields.
 */
#include "windows/ActivityHistoryView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "db/CrawlLifecycle.h"
#include "model/PictureNames.h"
#include "platform/Log.h"
#include "windows/WindowPictures.h"

namespace quillon {

namespace {
constinit const logging::FileLogger activityHistoryViewLog{"ActivityHistoryView"};

constexpr int PAGE_ROWS = static_cast<int>(HistoryPager::PAGE_SIZE);
// Room around a cell's text (the style's margins and the grid).
constexpr int CELL_PADDING = 16;

struct ButtonSpec {
    const char* picture;
    const char* text;  // shown when the picture cannot be read
    const char* tooltip;
};
// The order is fixed: generateUI puts entry i in buttons_[i] and connects 0 to 3 to first,
// previous, next and last.
constexpr ButtonSpec BUTTONS[] = {
    {PictureNames::FIRST, "First", "Click to see the first page"},
    {PictureNames::PREVIOUS, "Previous", "Click to see the previous page"},
    {PictureNames::NEXT, "Next", "Click to see the next page"},
    {PictureNames::LAST, "Last", "Click to see the last page"},
};
}  // namespace

// Stops the ticks before the members go, since the timer's callback uses this object.
HistoryTableView::~HistoryTableView() {
    if (timer_) timer_->stop();
}

void HistoryTableView::generateUI(QWidget* parent, const Look& look) {
    mainParentComposite = parent;
    auto* base = new QWidget(parent);
    baseGroup = base;
    auto* baseLayout = new QVBoxLayout(base);
    baseLayout->setContentsMargins(0, 0, 0, 0);

    auto* panel = new QWidget(base);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    baseLayout->addWidget(panel, 1);

    auto* table = new QTableWidget(PAGE_ROWS, static_cast<int>(look.columns.size()), panel);
    table_ = table;
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setShowGrid(false);
    table->setFont(fonts_.getSmallNormalFont());
    table->verticalHeader()->setVisible(false);
    // The 13 rows of a page fit without scrolling.
    table->verticalHeader()->setDefaultSectionSize(QFontMetrics(table->font()).height() + 8);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setFocusPolicy(Qt::NoFocus);
    table->horizontalHeader()->setSectionsMovable(true);
    table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const QFontMetrics metrics(table->font());
    int allColumns = 0;
    for (int c = 0; c < static_cast<int>(look.columns.size()); ++c) {
        const auto& column = look.columns[static_cast<std::size_t>(c)];
        table->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromUtf8(column.header)));
        // The given width is a lower bound: a column grows to its longest listed text plus
        // padding, so 130 with a text of 150 pixels becomes 166.
        int width = column.width;
        for (const auto& text : column.fits)
            width = std::max(width, metrics.horizontalAdvance(QString::fromStdString(text)) + CELL_PADDING);
        table->setColumnWidth(c, width);
        allColumns += width;
    }
    // The columns side by side without scrolling.
    panel->setMinimumSize(std::max(look.panelWidth, allColumns) + 4, look.panelHeight);
    panelLayout->addWidget(table);

    auto* line = new QFrame(base);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    baseLayout->addWidget(line);

    auto* row = new QWidget(base);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(look.buttonRowLeftMargin, 0, 0, 0);
    rowLayout->setSpacing(30);
    for (std::size_t i = 0; i < 4; ++i) {
        auto* button = new QPushButton(row);
        const QPixmap picture = WindowPictures::picture(BUTTONS[i].picture);
        if (!picture.isNull()) {
            button->setIcon(QIcon(picture));
            button->setIconSize(picture.size());
        } else {
            button->setText(QString::fromUtf8(BUTTONS[i].text));
        }
        button->setToolTip(QString::fromUtf8(BUTTONS[i].tooltip));
        buttons_[i] = button;
        rowLayout->addWidget(button);
    }
    rowLayout->addStretch(1);
    baseLayout->addWidget(row);
    QObject::connect(buttons_[0].data(), &QPushButton::clicked, [this] { onFirst(); });
    QObject::connect(buttons_[1].data(), &QPushButton::clicked, [this] { onPrevious(); });
    QObject::connect(buttons_[2].data(), &QPushButton::clicked, [this] { onNext(); });
    QObject::connect(buttons_[3].data(), &QPushButton::clicked, [this] { onLast(); });

    // Fills the table at once instead of waiting for the timer. A view must therefore have its
    // model ready before it calls generateUI.
    refreshActivityTable();
}

void HistoryTableView::refreshActivityTable() {
    // The lock covers both reading and filling, so two refreshes cannot mix their rows in the
    // table.
    std::lock_guard lock(lock_);
    auto rows = readPage();
    // No result leaves the rows shown before in place; an empty result is different and clears the
    // table.
    if (!rows) return;
    // table_ is null after disposal, so a late refresh ends here instead of touching a deleted
    // widget.
    if (!table_) {
        activityHistoryViewLog()->info("Activity History Table is null");
        return;
    }
    // Going through 0 drops the old items, so a cell the new page does not supply is blank rather
    // than left over from the last page.
    table_->setRowCount(0);
    table_->setRowCount(static_cast<int>(rows->size()));
    for (int r = 0; r < static_cast<int>(rows->size()); ++r) {
        const auto& cells = (*rows)[static_cast<std::size_t>(r)];
        for (int c = 0; c < static_cast<int>(cells.size()) && c < table_->columnCount(); ++c) {
            // Items hold plain text: a name with markup shows as typed.
            table_->setItem(r, c, new QTableWidgetItem(QString::fromStdString(cells[static_cast<std::size_t>(c)])));
        }
    }
}

void HistoryTableView::onFirst() {
    activityHistoryViewLog()->info("Refreshing Activity Table");
    // The refresh follows even when the first page is already shown, so the click also reads that
    // page again.
    pagerRef().first();
    refreshActivityTable();
}

void HistoryTableView::onPrevious() {
    activityHistoryViewLog()->debug("Trying To Refresh Activity History on Previous click");
    // When the pager refuses the step, the table is left as it is and no page is read.
    if (!pagerRef().previous()) return;
    refreshActivityTable();
    activityHistoryViewLog()->debug("Activity Refreshed");
}

void HistoryTableView::onNext() {
    activityHistoryViewLog()->debug("Trying To Refresh Activity History on Next click");
    if (!pagerRef().next()) return;
    refreshActivityTable();
    activityHistoryViewLog()->debug("Activity Refreshed");
}

void HistoryTableView::onLast() {
    activityHistoryViewLog()->debug("Trying To Refresh Activity History on Last click");
    pagerRef().last();
    refreshActivityTable();
    activityHistoryViewLog()->debug("Finished Refresh on Last click");
}

void HistoryTableView::refreshFromTimer() {
    activityHistoryViewLog()->info("refreshing ActivityTimerTask");
    // A failed read is only logged here, so that it does not leave the timer callback as an
    // exception; a later tick can try again.
    try {
        activityHistoryViewLog()->debug("Trying To Refresh Activity History");
        refreshActivityTable();
        activityHistoryViewLog()->debug("Activity Refreshed");
    } catch (const std::exception& e) {
        activityHistoryViewLog()->error("Exception in activityhistoryview; refresh Async Task: {}", e.what());
    }
}

void HistoryTableView::startActivityTimerTask() {
    // A second start reuses the timer already there. After stopActivityTimerTask the pointer is
    // empty, so a new one is built with the same times.
    if (!timer_) {
        timer_ = std::make_unique<UiTimer>(std::chrono::milliseconds(10), std::chrono::milliseconds(10000),
                                           [this] { refreshFromTimer(); });
    }
    timer_->start();
}

void HistoryTableView::stopActivityTimerTask() {
    timer_.reset();
}

void HistoryTableView::disposeAllActivityHistoryFields() {
    // The timer goes first so that no tick refreshes while the widgets are being torn down. The
    // pointers are cleared last, and a later refresh checks table_.
    stopActivityTimerTask();
    fonts_.disposeFonts();
    BaseView::dispose();
    table_ = nullptr;
    buttons_ = {};
}

ActivityHistoryView::ActivityHistoryView(QWidget* parent, const StatusSnapshot& status) {
    model_.statusChanged(status);
    // The status column shows every stored state's name whole.
    std::vector<std::string> states;
    for (auto state : {CrawlLifecycle::SCANNING, CrawlLifecycle::CLOUD_DISCOVERY,
                       CrawlLifecycle::UPLOAD_DOWNLOAD_RUNNING, CrawlLifecycle::EXITED,
                       CrawlLifecycle::UNEXPECTED_TERMINATION, CrawlLifecycle::ABORTED, CrawlLifecycle::FINISHED})
        states.emplace_back(name(state));
    // The widths add up to 130 + 130 + 65 + 75 = 400, just the panel width. If the longest state
    // name widens Status to 170, the sum is 440 and the panel's minimum width becomes 444.
    generateUI(parent,
               Look{{{"Sync start time", 130}, {"Status", 130, std::move(states)}, {"Upload", 65}, {"Download", 75}},
                    400,
                    400,
                    75});
}

BackupActivityHistoryView::BackupActivityHistoryView(QWidget* parent) {
    // The columns need only 100 + 100 + 55 = 255 here, so the panel width of 320 decides and the
    // minimum is 324. No texts are listed to fit, so the columns start at the given widths.
    generateUI(parent, Look{{{"Backup Start Time", 100}, {"Status", 100}, {"Upload Count", 55}}, 320, 280, 30});
}

}  // namespace quillon
