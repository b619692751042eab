/*
 * Builds the restore dialog and ties it to RestoreModel: clicks go into the model, and the model
 * answers through three hooks and through the display record that a one-second timer fetches.
 * Table rows, path and button states are copied from the model, so the widgets decide nothing
 * themselves. openShell() builds the controls, sets the hooks and opens the model in that order;
 * startRestoreBackup() may come earlier, since a refresh returns at once while the controls are
 * missing. Closing ends in finishClose(), whose work runs once. QtRestoreWindows creates the
 * dialog for the tray and keeps the model after the dialog has gone.
 */
#include "windows/RestoreBackup.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/Log.h"
#include "windows/FontsManager.h"
#include "windows/QtText.h"
#include "windows/WindowPlacement.h"

namespace quillon {

namespace {

constinit const logging::FileLogger restoreBackupLog{"RestoreBackup"};

// The format is set explicitly because a QLabel otherwise guesses whether its text is markup: a
// folder named "<b>x</b>" must appear with its tags and not in bold.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Starts with no rows; the headers fix the column count. Selection is by single whole rows,
// matching the click handlers, which use the row and ignore the column. Width and height are
// minimums, so the layout may still enlarge the table.
QTableWidget* table(const QStringList& headers, int width, int height, QWidget* parent) {
    auto* t = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    t->setHorizontalHeaderLabels(headers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->verticalHeader()->hide();
    t->setMinimumSize(width, height);
    return t;
}

// The three known systems share one picture. None ends in a null QIcon, which leaves the cell
// without an icon, and so would an enumerator added later without its own case.
QIcon deviceIcon(DeviceIcon icon, const QStyle* style) {
    switch (icon) {
        case DeviceIcon::Windows:
        case DeviceIcon::Mac:
        case DeviceIcon::Android:
            return style->standardIcon(QStyle::SP_ComputerIcon);
        case DeviceIcon::Question:
            return style->standardIcon(QStyle::SP_MessageBoxQuestion);
        case DeviceIcon::None:
            break;
    }
    return {};
}

}  // namespace

RestoreBackup::RestoreBackup(QWidget* parent, UiDispatcher& ui, MessageService& messages, FolderChooser& chooser,
                             RestoreServices services)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      model_(RestoreModel::create(ui, messages, std::move(services))),
      messages_(messages),
      chooser_(chooser) {
    // The dialog deletes itself after an accepted close, so it must be created with new, and
    // holders need a QPointer to notice that it has gone.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    // The parent may be a widget deep inside the page, whose own pos() is relative to its
    // container; the position of its top-level window is the usable one.
    if (parent != nullptr) WindowPlacement::place(this, parent->window()->pos());
}

// There is no parent to delete this window, so it lives until it is closed. The lock is taken over
// here and given back in finishClose().
RestoreBackup::RestoreBackup(std::shared_ptr<WindowLock> lock, UiDispatcher& ui, MessageService& messages,
                             FolderChooser& chooser, RestoreServices services)
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint),
      model_(RestoreModel::create(ui, messages, std::move(services))),
      lock_(std::move(lock)),
      messages_(messages),
      chooser_(chooser) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    if (const QScreen* screen = QApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // An available area of 1920 by 1040 gives x = 960 - 270 = 690 and y = 520 - 355 = 165.
        // Without a primary screen no position is set.
        WindowPlacement::place(this, QPoint(area.width() / 2 - 270, area.height() / 2 - 355));
    }
}

RestoreBackup::~RestoreBackup() {
    // Covers a dialog that is deleted without a close event, for example together with its parent.
    // After a normal close the closing_ flag turns this into a no-op.
    finishClose();
}

void RestoreBackup::startRestoreBackup() {
    // Created once, so that a repeated call cannot connect a second refresh to the same second.
    if (timer_ == nullptr) {
        timer_ = new QTimer(this);
        timer_->setInterval(1000);
        connect(timer_, &QTimer::timeout, this, [this] {
            // An exception must not leave a slot and pass through Qt's event loop. Caught here, it
            // costs one refresh and the next tick tries again.
            try {
                updateRestoreDisplay();
            } catch (const std::exception& e) {
                restoreBackupLog()->error("Error in updateRestoreDisplay {}", e.what());
            }
        });
    }
    if (!timer_->isActive()) timer_->start();
}

bool RestoreBackup::openShell() {
    // Must come first: the hooks and the refresh below write to tables and labels that are null
    // until now. It also sets the dialog's layout, so openShell() is meant for one call per
    // window.
    build();
    // The model is shared and can outlive the dialog, and its hooks with it. The QPointer turns
    // null when the dialog is destroyed, so a late hook does nothing.
    QPointer<RestoreBackup> self(this);
    RestoreModel::Hooks hooks;
    hooks.devicesChanged = [self] {
        if (self) self->fillDevices();
    };
    hooks.entriesChanged = [self] {
        if (self) self->fillEntries();
    };
    hooks.closeWindow = [self] {
        if (self) self->close();
    };
    model_->setHooks(std::move(hooks));
    model_->open();
    // Refreshes before show(), so the window appears with the model's state and not with up to a
    // second of build()'s initial texts.
    updateRestoreDisplay();
    adjustSize();
    show();
    return false;
}

// Lays out a grid of two columns and eight rows: devices, path, entries, destination, status,
// progress, buttons and the version check box. Path and entries start hidden until a device is
// clicked; the progress labels follow the display record.
void RestoreBackup::build() {
    FontsManager fonts;
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);

    deviceGroup_ = new QGroupBox("Select the device to restore", this);
    deviceGroup_->setFont(fonts.getSmallNormalFont());
    auto* deviceBox = new QVBoxLayout(deviceGroup_);
    deviceTable_ = table({"Device", "Username"}, 500, 75, deviceGroup_);
    deviceBox->addWidget(deviceTable_);
    deviceBox->addWidget(plainLabel("Click a device to select all data on the device for restoration", deviceGroup_));
    deviceBox->addWidget(
        plainLabel("Double click a device to drill down and select a specific folder or a file in it.", deviceGroup_));
    grid->addWidget(deviceGroup_, 0, 0, 1, 2);

    pathGroup_ = new QWidget(this);
    auto* pathRow = new QHBoxLayout(pathGroup_);
    backButton_ = new QPushButton(pathGroup_);
    backButton_->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    backButton_->setFixedSize(24, 27);
    pathLabel_ = plainLabel("", pathGroup_);
    pathLabel_->setMinimumWidth(500);
    pathRow->addWidget(backButton_);
    pathRow->addWidget(pathLabel_, 1);
    pathGroup_->hide();
    grid->addWidget(pathGroup_, 1, 0, 1, 2);

    folderGroup_ = new QGroupBox("Select a folder or a file to restore", this);
    folderGroup_->setFont(fonts.getSmallNormalFont());
    auto* folderBox = new QVBoxLayout(folderGroup_);
    folderTable_ = table({"Folders/Files", "ModifiedTime", "Size(KB)"}, 500, 120, folderGroup_);
    folderBox->addWidget(folderTable_);
    folderBox->addWidget(
        plainLabel("Selecting a folder will result in restoring all sub-folders and files under it.", folderGroup_));
    folderGroup_->hide();
    grid->addWidget(folderGroup_, 2, 0, 1, 2);

    destinationGroup_ = new QGroupBox("Select the destination folder", this);
    destinationGroup_->setFont(fonts.getSmallNormalFont());
    auto* destinationRow = new QHBoxLayout(destinationGroup_);
    destination_ = new QLineEdit(destinationGroup_);
    destination_->setMinimumWidth(170);
    auto* select = new QPushButton("Select Folder", destinationGroup_);
    select->setFont(fonts.getMediumNormalFont());
    destinationRow->addWidget(destination_);
    destinationRow->addWidget(select);
    destinationRow->addWidget(plainLabel("Restored data will be downloaded to this folder", destinationGroup_));
    grid->addWidget(destinationGroup_, 3, 0, 1, 2);

    status_ = plainLabel("Loading information", this);
    status_->setFont(fonts.getSmallNormalFont());
    second_ = plainLabel("", this);
    second_->setFont(fonts.getSmallNormalFont());
    grid->addWidget(status_, 4, 0);
    grid->addWidget(second_, 4, 1);

    fileLabel_ = plainLabel("", this);
    fileLabel_->setFont(fonts.getMediumNormalFont());
    countLabel_ = plainLabel("", this);
    countLabel_->setFont(fonts.getMediumNormalFont());
    fileLabel_->hide();
    countLabel_->hide();
    grid->addWidget(fileLabel_, 5, 0);
    grid->addWidget(countLabel_, 5, 1);

    restoreButton_ = new QPushButton("Restore", this);
    restoreButton_->setFont(fonts.getMediumNormalFont());
    // Stays disabled until a refresh finds restoreEnabled set in the display record.
    restoreButton_->setEnabled(false);
    closeButton_ = new QPushButton("Close", this);
    closeButton_->setFont(fonts.getMediumNormalFont());
    grid->addWidget(restoreButton_, 6, 0);
    grid->addWidget(closeButton_, 6, 1);

    allVersions_ = new QCheckBox("Restore all versions", this);
    allVersions_->setFont(fonts.getMediumNormalFont());
    grid->addWidget(allVersions_, 7, 0, 1, 2);

    // The row is used directly as the index into the model's devices. That holds because
    // fillDevices() adds them in order and the table's own sorting stays off. On a double click Qt
    // reports the first click here, so clickDevice() runs before doubleClickDevice().
    connect(deviceTable_, &QTableWidget::cellClicked, this, [this](int row, int) {
        model_->clickDevice(static_cast<std::size_t>(row));
        pathGroup_->show();
        folderGroup_->show();
    });
    connect(deviceTable_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        model_->doubleClickDevice(static_cast<std::size_t>(row));
        pathGroup_->show();
        folderGroup_->show();
        pathLabel_->setText(qs(model_->pathLabel()));
    });
    // The model sorts, not the table, which keeps rows and model indexes equal. Column 1 selects
    // "Username", any other column "Device".
    connect(deviceTable_->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { model_->sortDevices(column == 1 ? "Username" : "Device"); });
    connect(folderTable_, &QTableWidget::cellClicked, this, [this](int row, int) {
        model_->clickEntry(static_cast<std::size_t>(row));
        // setChecked() does not emit clicked(), the signal connected below, so copying the model's
        // value back does not call allVersionsClicked().
        allVersions_->setChecked(model_->allVersions());
        pathLabel_->setText(qs(model_->pathLabel()));
        pathLabel_->setToolTip(qs(model_->pathLabel()));
    });
    connect(folderTable_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        model_->doubleClickEntry(static_cast<std::size_t>(row));
        pathLabel_->setText(qs(model_->pathLabel()));
        pathLabel_->setToolTip(qs(model_->pathLabel()));
    });
    connect(folderTable_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        static const char* const KEYS[] = {"Folders/Files", "ModifiedTime", "Size(KB)"};
        // The keys are fixed texts because fillEntries() can retitle the first column. Column 2
        // gives "Size(KB)"; a value outside the array, such as -1 or 3, falls back to the first
        // key.
        model_->sortEntries(KEYS[column < 0 || column > 2 ? 0 : column]);
    });
    connect(backButton_, &QPushButton::clicked, this, [this] {
        model_->back();
        backButton_->setEnabled(model_->backEnabled());
        pathLabel_->setText(qs(model_->pathLabel()));
        pathLabel_->setToolTip(qs(model_->pathLabel()));
    });
    connect(select, &QPushButton::clicked, this, [this] { chooseFolder(); });
    connect(allVersions_, &QCheckBox::clicked, this, [this](bool checked) { model_->allVersionsClicked(checked); });
    connect(restoreButton_, &QPushButton::clicked, this, [this] {
        // Refreshes at once when the model returns true, so the controls need not wait for the
        // next tick.
        if (model_->restoreClicked(destination_->text().toStdString())) updateRestoreDisplay();
    });
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
}

// Rebuilds the whole list: setRowCount(0) deletes the old items, and the table owns the new ones.
// rowCount() is read before each insert, so the first device gets row 0, the second row 1.
void RestoreBackup::fillDevices() {
    deviceTable_->setRowCount(0);
    for (const auto& d : model_->devices()) {
        const int row = deviceTable_->rowCount();
        deviceTable_->insertRow(row);
        auto* name = new QTableWidgetItem(qs(orEmpty(d.deviceName)));
        name->setIcon(deviceIcon(deviceIconFor(d.deviceOsType), style()));
        deviceTable_->setItem(row, 0, name);
        deviceTable_->setItem(row, 1, new QTableWidgetItem(qs(orEmpty(d.userName))));
    }
    // The viewport width leaves out the frame and a vertical scroll bar. A width of 497 gives two
    // columns of 248 and one spare pixel, so no horizontal scroll bar is needed.
    const int half = deviceTable_->viewport()->width() / 2;
    deviceTable_->setColumnWidth(0, half);
    deviceTable_->setColumnWidth(1, half);
}

void RestoreBackup::fillEntries() {
    folderTable_->setRowCount(0);
    folderTable_->horizontalHeaderItem(0)->setText(qs(model_->firstColumnTitle()));
    for (const auto& e : model_->entries()) {
        const int row = folderTable_->rowCount();
        folderTable_->insertRow(row);
        const bool folder = isFolderEntry(e);
        // The file path stands in when an entry has no display name.
        auto* name = new QTableWidgetItem(qs(orEmpty(e.displayName ? e.displayName : e.filePath)));
        name->setIcon(style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
        folderTable_->setItem(row, 0, name);
        folderTable_->setItem(row, 1,
                              new QTableWidgetItem(folder ? QString() : qs(formatModifiedTime(e.modifiedTime))));
        folderTable_->setItem(row, 2, new QTableWidgetItem(folder ? QString() : QString::number(e.size)));
    }
    const int width = folderTable_->viewport()->width();
    // The shares add up to the whole width: 500 gives 250, 150 and 100. Integer division only
    // rounds down, so 503 gives 251, 150 and 100 and still fits.
    folderTable_->setColumnWidth(0, width / 2);
    folderTable_->setColumnWidth(1, width * 3 / 10);
    folderTable_->setColumnWidth(2, width / 5);
    // Back button and path belong to the listing just filled, so they are read again here and not
    // left to the click handlers.
    backButton_->setEnabled(model_->backEnabled());
    pathLabel_->setText(qs(model_->pathLabel()));
    pathLabel_->setToolTip(qs(model_->pathLabel()));
}

void RestoreBackup::chooseFolder() {
    auto chosen = chooser_.chooseFolder("Corvana", "Select the directory you want to restore to",
                                        destination_->text().toStdString());
    // A cancelled choice returns nothing and leaves the typed destination as it was.
    if (chosen) destination_->setText(QString::fromStdString(chosen->string()));
}

void RestoreBackup::updateRestoreDisplay() {
    // restoreButton_ stands for all controls: it is null until build() has run, and the timer may
    // already be started then. Once closing has begun, the model is no longer asked.
    if (restoreButton_ == nullptr || closing_) return;
    const RestoreDisplay& d = model_->refreshDisplay();
    restoreButton_->setEnabled(d.restoreEnabled);
    closeButton_->setEnabled(d.closeEnabled);
    deviceGroup_->setEnabled(d.groupsEnabled);
    pathGroup_->setEnabled(d.groupsEnabled);
    folderGroup_->setEnabled(d.groupsEnabled);
    destinationGroup_->setEnabled(d.destinationEnabled);
    allVersions_->setEnabled(d.checkBoxEnabled);
    status_->setText(qs(d.status));
    second_->setText(qs(d.second));
    fileLabel_->setVisible(d.progressVisible);
    countLabel_->setVisible(d.progressVisible);
    fileLabel_->setText(qs(d.fileLabel));
    fileLabel_->setToolTip(qs(d.fileTooltip));
    countLabel_->setText(qs(d.countLabel));
    countLabel_->setToolTip(qs(d.countLabel));
}

void RestoreBackup::restoreBatchUpdateBeforeExit() {
    model_->restoreBatchUpdateBeforeExit();
}

// Shared by closeEvent() and the destructor. Exceptions are caught because one leaving a
// destructor would end the program.
void RestoreBackup::finishClose() {
    if (closing_) return;
    // Set before the model is closed: its closeWindow hook leads through close() and closeEvent()
    // back to this method, and the flag ends such a second round.
    closing_ = true;
    try {
        if (timer_ != nullptr) timer_->stop();
        model_->close();
        // Only a window opened from the tray has a lock; the one from the backup page has none.
        if (lock_) lock_->release();
    } catch (const std::exception& e) {
        restoreBackupLog()->error("Restore Timer not cancelled {}", e.what());
    }
}

void RestoreBackup::closeEvent(QCloseEvent* event) {
    // Closes at once, also during a run (which then ends by itself).
    finishClose();
    // QDialog::closeEvent() is not called on purpose: it relies on reject() to hide the dialog and
    // ignores the event if it is still visible. With reject() empty here, the window would never
    // close.
    event->accept();
}

// Stops Escape before QDialog turns it into reject(). Other keys keep their usual dialog
// behaviour.
void RestoreBackup::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void RestoreBackup::reject() {
    // Escape and the dialog's own rejection do not close it; the title
    // bar's close and "Close" do.
}

// ---------------------------------------------------------------------------

QtRestoreWindows::QtRestoreWindows(UiDispatcher& ui, MessageService& messages, FolderChooser& chooser,
                                   RestoreServices services, std::shared_ptr<const AgentLink> agent)
    : ui_(ui), messages_(messages), chooser_(chooser), services_(std::move(services)), agent_(std::move(agent)) {}

// The caller's lock passes to the new window. The window is held weakly and its model strongly, so
// window_ empties itself on close while the model stays reachable.
void QtRestoreWindows::open(std::shared_ptr<WindowLock> lock) {
    auto* window =
        new RestoreBackup(std::move(lock), ui_, messages_, chooser_, agent_ ? linkedTo(services_, *agent_) : services_);
    window->setWindowTitle("Restore Backup");
    window_ = window;
    lastModel_ = window->model();
    // Starting before the controls exist is harmless: ticks arrive only from the event loop, and
    // updateRestoreDisplay() checks for the controls.
    window->startRestoreBackup();
    window->openShell();
}

bool QtRestoreWindows::raise() {
    if (!window_) return false;
    // Clears just the minimised bit, so a maximised window stays maximised. raise() alone would
    // not bring a minimised window back.
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
    return true;
}

void QtRestoreWindows::restoreBatchUpdateBeforeExit() {
    // Asks the kept model and not the window, which may already be closed while its run is still
    // ending. Null until a window has been opened.
    if (lastModel_) lastModel_->restoreBatchUpdateBeforeExit();
}

}  // namespace quillon
