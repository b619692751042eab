/*
 * Builds two settings pages, each with an automatic on/off switch, interval lists and an Apply
 * button, and passes what the user changes to the page's commits_ object. Stored values flow from
 * SettingHelper through IntervalLists into the lists, and the lists' selections flow back through
 * IntervalLists to commits_. A page changes its own switch flag only after a commit reports Saved,
 * and a commit that is not saved makes the page reload from the settings. Widgets are held in
 * QPointers, which turn null when Qt deletes the widget, so the refresh code tests each one before
 * use.
 */
#include "windows/PreferencesViews.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <exception>

#include "agent/MessageService.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {
// constinit makes the compiler reject any initialiser that would run at start-up, so the loggers
// do not depend on the order in which source files are initialised.
constinit const logging::FileLogger syncLog{"SyncPreferencesView"};
constinit const logging::FileLogger backupLog{"BackUpPreferencesView"};

// The parent owns the returned label. Plain text format keeps Qt from guessing that a text with
// tags in it is rich text.
QLabel* label(QWidget* parent, const char* text, const QFont& font) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    return l;
}

// Items keep the order of the vector, and the user can only pick from them, not type. The parent
// owns the list.
QComboBox* list(QWidget* parent, const std::vector<std::string>& items, const QFont& font) {
    auto* combo = new QComboBox(parent);
    combo->setEditable(false);
    combo->setFont(font);
    for (const auto& item : items) combo->addItem(QString::fromStdString(item));
    return combo;
}

// Does nothing when the widget is already gone, so callers can pass their QPointers without a test
// of their own.
template <class W>
void enable(const QPointer<W>& widget, bool on) {
    if (W* w = widget.data()) w->setEnabled(on);
}
}  // namespace

// A stored value need not be one of the items. If "7" is looked up and no item reads exactly "7",
// findText gives -1, "7" becomes the placeholder and index -1 makes the list show it without a
// selection. When the item exists the placeholder is cleared, so an earlier odd value does not
// linger.
void showInList(QComboBox* combo, const std::string& text) {
    if (!combo) return;
    const int index = combo->findText(QString::fromStdString(text), Qt::MatchExactly);
    combo->setPlaceholderText(index < 0 ? QString::fromStdString(text) : QString());
    combo->setCurrentIndex(index);
}

// Reports a selection only when an item is really selected. A text that showInList put up as a
// placeholder is not reported, so the interval code can tell it from a choice. A null list gives a
// default ListState.
ListState listState(const QComboBox* combo) {
    ListState state;
    if (!combo) return state;
    state.enabled = combo->isEnabled();
    if (combo->currentIndex() >= 0) state.selected = combo->currentText().toStdString();
    return state;
}

// ---- Sync page ---------------------------------------------------------------

SyncPreferencesView::SyncPreferencesView(QWidget* parent, std::shared_ptr<MessageService> messages, AgentLink agent)
    : commits_(std::move(messages), std::move(agent)) {
    enabled_ = SettingHelper::isEnableQuillon();
    syncFrequency = SettingHelper::getCheckOssoryForUpdateTimerInMins();
    mainParentComposite = parent;
    auto* base = new QWidget(parent);
    baseGroup = base;
    auto* baseLayout = new QVBoxLayout(base);
    auto* panel = new QWidget(base);
    baseLayout->addWidget(panel);
    // The stretch takes the spare height, which keeps the settings at the top when the window
    // grows.
    baseLayout->addStretch(1);
    auto* panelLayout = new QVBoxLayout(panel);
    auto* group = new QGroupBox(QStringLiteral("Sync Settings"), panel);
    group->setFont(fonts_.getSmallNormalFont());
    panelLayout->addWidget(group);
    auto* grid = new QGridLayout(group);

    status_ = label(group, "", fonts_.getMediumNormalFont());
    grid->addWidget(status_, 0, 0);
    switch_ = new QPushButton(group);
    switch_->setFont(fonts_.getMediumNormalFont());
    auto* switchRow = new QHBoxLayout;
    switchRow->addSpacing(30);
    switchRow->addWidget(switch_);
    grid->addLayout(switchRow, 0, 1);
    hint_ = label(group, "(Turns on automatic Sync)", fonts_.getSmallItalicFont());
    hint_->setWordWrap(true);
    // With word wrap on, the fixed width decides where the hint breaks and keeps it from widening
    // the grid's columns.
    hint_->setFixedWidth(260);
    grid->addWidget(hint_, 1, 0, 1, 2);
    intervalLabel_ = label(group, "Sync Interval:", fonts_.getMediumNormalFont());
    intervalLabel_->setWordWrap(true);
    grid->addWidget(intervalLabel_, 2, 0, 1, 2);
    auto* row = new QHBoxLayout;
    row->addSpacing(30);
    hoursCaption_ = label(group, "   Hrs  ", fonts_.getExtraSmallNormalFont());
    syncFrequencyHoursCombo = list(group, IntervalLists::syncHourItems(), fonts_.getMediumNormalFont());
    minutesCaption_ = label(group, "   Mins", fonts_.getExtraSmallNormalFont());
    syncFrequencyMinutesCombo = list(group, IntervalLists::minuteItems(), fonts_.getMediumNormalFont());
    row->addWidget(hoursCaption_);
    row->addWidget(syncFrequencyHoursCombo);
    row->addWidget(minutesCaption_);
    row->addWidget(syncFrequencyMinutesCombo);
    row->addStretch(1);
    grid->addLayout(row, 3, 0, 1, 2);
    apply_ = new QPushButton(QStringLiteral("Apply Interval"), group);
    apply_->setFont(fonts_.getMediumNormalFont());
    auto* applyRow = new QHBoxLayout;
    applyRow->addSpacing(185);
    applyRow->addWidget(apply_);
    applyRow->addStretch(1);
    grid->addLayout(applyRow, 4, 0, 1, 2);

    // Fills the lists and sets the switch texts while no handler is connected yet.
    showStored();
    QObject::connect(switch_.data(), &QPushButton::clicked, [this] { switchClicked(); });
    QObject::connect(apply_.data(), &QPushButton::clicked, [this] { applyClicked(); });
    // activated fires only when the user picks an item, not on setCurrentIndex, so showStored can
    // fill the lists without enabling Apply through this handler. Picking the item already
    // selected counts too.
    for (QComboBox* combo : {syncFrequencyHoursCombo.data(), syncFrequencyMinutesCombo.data()}) {
        QObject::connect(combo, &QComboBox::activated, [this](int) {
            if (apply_) apply_->setEnabled(true);
        });
    }
}

// Reads the settings again rather than trusting the fields, so it also serves as the way back
// after a failed commit: selections that were not applied are replaced by the stored interval.
void SyncPreferencesView::showStored() {
    enabled_ = SettingHelper::isEnableQuillon();
    syncFrequency = SettingHelper::getCheckOssoryForUpdateTimerInMins();
    const auto texts = IntervalLists::syncTexts(syncFrequency);
    showInList(syncFrequencyHoursCombo, texts.hours);
    showInList(syncFrequencyMinutesCombo, texts.minutes);
    showSwitchState();
}

// Touches texts and enabled states only and leaves the list selections alone. It also sets Apply
// to the switch state, so a caller that wants Apply greyed out must disable it after this call.
void SyncPreferencesView::showSwitchState() {
    if (switch_) switch_->setText(enabled_ ? QStringLiteral("Disable") : QStringLiteral("Enable"));
    if (status_) {
        status_->setText(enabled_ ? QStringLiteral("Automatic Sync is Enabled")
                                  : QStringLiteral("Automatic Sync is Disabled"));
    }
    enable(intervalLabel_, enabled_);
    enable(hoursCaption_, enabled_);
    enable(minutesCaption_, enabled_);
    enable(syncFrequencyHoursCombo, enabled_);
    enable(syncFrequencyMinutesCombo, enabled_);
    enable(apply_, enabled_);
}

SyncListsState SyncPreferencesView::listsState() const {
    return {listState(syncFrequencyHoursCombo), listState(syncFrequencyMinutesCombo)};
}

// Asks for the opposite of the current state and flips the flag only once that is saved. With
// enabled_ true it commits false, and on Saved the button then reads "Enable" and the lists go
// grey. On any other result the page returns to what the settings hold.
void SyncPreferencesView::switchClicked() {
    if (commits_.setSyncEnabled(!enabled_) == CommitResult::Saved) {
        enabled_ = !enabled_;
        showSwitchState();
    } else {
        showStored();
    }
}

void SyncPreferencesView::applyClicked() {
    if (apply_) apply_->setEnabled(false);
    // The selections are taken before the commit, because showStored may overwrite them
    // afterwards.
    const auto lists = listsState();
    const auto result =
        commits_.applySyncInterval(IntervalLists::syncApplyInterval(lists.hours, lists.minutes), enabled_);
    // Only NotSaved puts the stored interval back; other results leave the user's selection in
    // place.
    if (result == CommitResult::NotSaved) {
        showStored();
        // showStored has just set Apply to the switch state through showSwitchState, so it has to
        // be disabled a second time.
        if (apply_) apply_->setEnabled(false);
    }
}

void SyncPreferencesView::disposeAllSettings() {
    fonts_.disposeFonts();
    BaseView::dispose();
}

// ---- Backup page -------------------------------------------------------------

BackUpPreferencesView::BackUpPreferencesView(QWidget* parent, std::shared_ptr<MessageService> messages, AgentLink agent,
                                             WindowOpener openFolderChooser, WindowOpener openRestoreWindow)
    : commits_(std::move(messages), std::move(agent)),
      openFolderChooser_(std::move(openFolderChooser)),
      openRestoreWindow_(std::move(openRestoreWindow)) {
    enableAutoBackupToggle = SettingHelper::isEnableAutomaticBackUp();
    backupFrequency = SettingHelper::getBackUpIntervalInMins();
    mainParentComposite = parent;
    auto* base = new QWidget(parent);
    baseGroup = base;
    auto* baseLayout = new QVBoxLayout(base);
    auto* group = new QGroupBox(QStringLiteral("Backup Settings"), base);
    group_ = group;
    group->setFont(fonts_.getSmallNormalFont());
    baseLayout->addWidget(group);
    auto* grid = new QGridLayout(group);

    status_ = label(group, "", fonts_.getMediumNormalFont());
    grid->addWidget(status_, 0, 0);
    switch_ = new QPushButton(group);
    switch_->setFont(fonts_.getMediumNormalFont());
    switch_->setToolTip(QStringLiteral(
        "This will synchronize the selected folders with the rest of your devices configured with Quillon"));
    auto* switchRow = new QHBoxLayout;
    switchRow->addSpacing(5);
    switchRow->addWidget(switch_);
    grid->addLayout(switchRow, 0, 1);
    hint_ = label(group, "(Turns on automatic Backup)", fonts_.getSmallItalicFont());
    hint_->setWordWrap(true);
    hint_->setFixedWidth(260);
    grid->addWidget(hint_, 1, 0, 1, 2);
    intervalLabel_ = label(group, "Backup Interval:", fonts_.getMediumNormalFont());
    intervalLabel_->setWordWrap(true);
    grid->addWidget(intervalLabel_, 2, 0, 1, 2);
    auto* captionRow = new QHBoxLayout;
    for (const char* text : {"Days", "   Hrs  ", "   Mins"}) {
        // The captions are kept so that showSwitchState can grey them out together with the lists.
        captions_.emplace_back(label(group, text, fonts_.getExtraSmallNormalFont()));
        captionRow->addWidget(captions_.back());
    }
    grid->addLayout(captionRow, 3, 0, 1, 2);
    auto* listRow = new QHBoxLayout;
    backupFrequencyDaysCombo = list(group, IntervalLists::backupDayItems(), fonts_.getMediumNormalFont());
    backupFrequencyHoursCombo = list(group, IntervalLists::backupHourItems(), fonts_.getMediumNormalFont());
    backupFrequencyMinutesCombo = list(group, IntervalLists::minuteItems(), fonts_.getMediumNormalFont());
    listRow->addWidget(backupFrequencyDaysCombo);
    listRow->addWidget(backupFrequencyHoursCombo);
    listRow->addWidget(backupFrequencyMinutesCombo);
    grid->addLayout(listRow, 4, 0, 1, 2);
    apply_ = new QPushButton(QStringLiteral("Apply Interval"), group);
    apply_->setFont(fonts_.getMediumNormalFont());
    auto* applyRow = new QHBoxLayout;
    applyRow->addSpacing(190);
    applyRow->addWidget(apply_);
    applyRow->addStretch(1);
    grid->addLayout(applyRow, 5, 0, 1, 2);

    // These two buttons sit outside the settings group, so hiding the group below leaves them on
    // the page.
    auto* lower = new QWidget(base);
    auto* lowerLayout = new QVBoxLayout(lower);
    folders_ = new QPushButton(QStringLiteral("Configure folders for backup"), lower);
    folders_->setFont(fonts_.getMediumNormalFont());
    restore_ = new QPushButton(QStringLiteral("Restore Backed-up device"), lower);
    restore_->setFont(fonts_.getMediumNormalFont());
    lowerLayout->addWidget(folders_);
    lowerLayout->addWidget(restore_);
    baseLayout->addWidget(lower);
    baseLayout->addStretch(1);
    // Any value other than TRUE_STRING hides the restore button.
    restore_->setVisible(SettingHelper::getRestoreEnabled() == Text(SettingHelper::TRUE_STRING));

    showStored();
    const Text policy = SettingHelper::getIsEnableBackupPolicy();
    if (policy == Text(SettingHelper::TRUE_STRING)) {
        backupLog()->debug("enable backuppolicy:{}", orNull(policy));
        backupLog()->debug("enable automaticbackup:{}", enableAutoBackupToggle);
        // Hides the switch, the lists and Apply as one. They still exist and hold the stored
        // values, so the other methods work on them as usual.
        group->setVisible(false);
    }

    QObject::connect(switch_.data(), &QPushButton::clicked, [this] { switchClicked(); });
    QObject::connect(apply_.data(), &QPushButton::clicked, [this] { applyClicked(); });
    QObject::connect(folders_.data(), &QPushButton::clicked, [this] { configureFoldersClicked(); });
    QObject::connect(restore_.data(), &QPushButton::clicked, [this] { restoreClicked(); });
    for (QComboBox* combo :
         {backupFrequencyDaysCombo.data(), backupFrequencyHoursCombo.data(), backupFrequencyMinutesCombo.data()}) {
        QObject::connect(combo, &QComboBox::activated, [this](int) {
            if (apply_) apply_->setEnabled(true);
        });
    }
}

// A timer that is still running is stopped before the members are destroyed. After stopBackupTimer
// the pointer is null and there is nothing to do.
BackUpPreferencesView::~BackUpPreferencesView() {
    if (timer_) timer_->stop();
}

// Reloads the flag and the interval from the settings, which drops any selection not yet applied,
// and then brings the switch and enabled states into line.
void BackUpPreferencesView::showStored() {
    enableAutoBackupToggle = SettingHelper::isEnableAutomaticBackUp();
    backupFrequency = SettingHelper::getBackUpIntervalInMins();
    const auto texts = IntervalLists::backupTexts(backupFrequency);
    showInList(backupFrequencyDaysCombo, texts.days);
    showInList(backupFrequencyHoursCombo, texts.hours);
    showInList(backupFrequencyMinutesCombo, texts.minutes);
    showSwitchState();
}

// The list selections stay as they are. Apply follows the switch here, so turning backup on makes
// it clickable even before a list is touched.
void BackUpPreferencesView::showSwitchState() {
    const bool on = enableAutoBackupToggle;
    if (switch_) switch_->setText(on ? QStringLiteral("Disable") : QStringLiteral("Enable"));
    if (status_) {
        status_->setText(on ? QStringLiteral("Automatic Backup is Enabled")
                            : QStringLiteral("Automatic Backup is Disabled"));
    }
    enable(intervalLabel_, on);
    for (const auto& c : captions_) enable(c, on);
    enable(backupFrequencyDaysCombo, on);
    enable(backupFrequencyHoursCombo, on);
    enable(backupFrequencyMinutesCombo, on);
    enable(apply_, on);
}

BackupListsState BackUpPreferencesView::listsState() const {
    return {listState(backupFrequencyDaysCombo), listState(backupFrequencyHoursCombo),
            listState(backupFrequencyMinutesCombo)};
}

// The flag flips only when the commit reports Saved; otherwise both flag and lists are read back
// from the settings, so the page does not show a state that was not stored.
void BackUpPreferencesView::switchClicked() {
    if (commits_.setBackupEnabled(!enableAutoBackupToggle) == CommitResult::Saved) {
        enableAutoBackupToggle = !enableAutoBackupToggle;
        showSwitchState();
    } else {
        showStored();
    }
}

void BackUpPreferencesView::applyClicked() {
    saveNewBackupFrequency();
    // Must come after the save: on NotSaved, showStored sets Apply to the switch state and would
    // enable it again.
    if (apply_) apply_->setEnabled(false);
}

// Reads the three lists, turns them into one interval and commits it along with the switch state.
// On NotSaved the stored interval is shown again. It leaves disabling Apply to applyClicked.
void BackUpPreferencesView::saveNewBackupFrequency() {
    const auto lists = listsState();
    const auto interval = IntervalLists::backupApplyInterval(lists.days, lists.hours, lists.minutes);
    if (commits_.applyBackupInterval(interval, enableAutoBackupToggle) == CommitResult::NotSaved) showStored();
}

// The opener gets the top-level window that holds the page, or null once the page's base widget is
// gone. An empty opener makes the click do nothing. A std::exception ends here in the log instead
// of travelling up into Qt's event handling.
void BackUpPreferencesView::configureFoldersClicked() {
    try {
        if (openFolderChooser_) openFolderChooser_(baseGroup ? baseGroup->window() : nullptr);
    } catch (const std::exception& e) {
        backupLog()->error("Exception in add folders: {}", e.what());
    }
}

// Handles an empty opener, a missing base widget and exceptions the same way as
// configureFoldersClicked.
void BackUpPreferencesView::restoreClicked() {
    try {
        if (openRestoreWindow_) openRestoreWindow_(baseGroup ? baseGroup->window() : nullptr);
    } catch (const std::exception& e) {
        backupLog()->error("Exception in restore button : {}", e.what());
    }
}

void BackUpPreferencesView::startBackupTimer() {
    // Counts calls, not timers: two starts in a row give 2 but share one UiTimer.
    ++backupTimerStarts_;
    if (!timer_) {
        // Kept as the page has always had it: a second-by-second task with nothing to do.
        timer_ = std::make_unique<UiTimer>(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), [] {});
    }
    timer_->start();
}

// Can be called repeatedly, and logs only when there was a timer to stop. Dropping the timer makes
// the next startBackupTimer build a new one.
void BackUpPreferencesView::stopBackupTimer() {
    if (timer_) {
        timer_->stop();
        backupLog()->info("Backup Timer stopped");
    }
    timer_.reset();
}

void BackUpPreferencesView::disoposeAllWidgets() {
    // The timer goes first, so it is no longer running while the page is taken down.
    stopBackupTimer();
    BaseView::dispose();
    fonts_.disposeFonts();
}

}  // namespace quillon
