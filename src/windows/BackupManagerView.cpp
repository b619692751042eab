/*
 * Shows the folder browser beside the list of chosen folders and keeps both in step with their
 * models: the browser model feeds the table, the chooser model holds the chosen paths and the
 * changes to store. Adding and removing ask the chooser model first and touch the list only when
 * it returns no notice. Saving gives a worker a copy of the changes, and the worker comes back
 * through the dispatcher for its boxes and for the final close. Two flags steer this: saving_
 * stops further edits, and closing_ is what lets a close through.
 */
#include "windows/BackupManagerView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <thread>

#include "db/BackUpFolderDAO.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"
#include "windows/QtMessageService.h"
#include "windows/QtText.h"
#include "windows/QtUiDispatcher.h"
#include "windows/WindowPlacement.h"

namespace quillon {

namespace {
constinit const logging::FileLogger backupManagerViewLog{"BackupManagerView"};

// Paths travel in the items as their bytes: a name that is not UTF-8 is
// shown with replacement characters but stays the same folder.
QVariant bytes(const std::string& s) {
    return QVariant(QByteArray::fromStdString(s));
}
// The inverse of bytes(): the exact path comes from the item's data, not from its shown text. An
// item without that data gives an empty path.
std::string pathOf(const QVariant& v) {
    return v.toByteArray().toStdString();
}
}  // namespace

std::shared_ptr<UiDispatcher> mainThreadDispatcher() {
    // Never destroyed: workers may still hold it while the process ends.
    static UiDispatcher* dispatcher = new QtUiDispatcher();
    // The deleter does nothing, so callers can drop their pointers as usual while the object
    // stays. Each call makes its own control block, so use_count() says nothing about how many
    // hold the dispatcher.
    return std::shared_ptr<UiDispatcher>(dispatcher, [](UiDispatcher*) {});
}

BackupManagerView::BackupManagerView(QWidget* parent) : BackupManagerView(parent, Services{}) {}

// browser_ and model_ need a platform before the body has filled in services_.platform, so the
// initializer list repeats the fallback. They may read services_ because it is declared, and so
// initialized, before them.
BackupManagerView::BackupManagerView(QWidget* parent, Services services)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      services_(std::move(services)),
      browser_(services_.platform ? *services_.platform : platform::current()),
      model_(services_.platform ? *services_.platform : platform::current()) {
    // saveSettings() reads the file separator through this pointer without a check, so it must be
    // set here.
    if (!services_.platform) services_.platform = &platform::current();
    if (!services_.dao) {
        services_.dao = std::make_shared<BackUpFolderDAOImpl>(orEmpty(SettingHelper::getBackUpDbUrl()));
    }
    if (!services_.addFolder) services_.addFolder = realAddFolderRequest();
    if (!services_.boxes) services_.boxes = std::make_shared<QtMessageService>(this);
    if (!services_.ui) services_.ui = mainThreadDispatcher();
    if (!services_.workers) services_.workers = fallbackWorkers();

    // An accepted close deletes the object, so it must be made with new, and callbacks that may
    // run later hold it through a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(QString::fromLatin1(TITLE));
    setFont(fonts_.getMediumNormalFont());
    if (parent) WindowPlacement::place(this, parent->window()->pos());

    // The widgets must exist before they are filled, and each model is loaded before the fill that
    // reads it. The size is adjusted last, when the contents are known.
    build();
    model_.load(*services_.dao);
    fillSelected();
    browser_.showDrives();
    fillTable();
    adjustSize();
}

BackupManagerView::~BackupManagerView() = default;

// Widgets are made without a parent; they become children of the dialog once their layout joins
// the top one, and are deleted with it. The signals are connected last, when every widget pointer
// is set.
void BackupManagerView::build() {
    auto* layout = new QVBoxLayout(this);

    auto* note =
        new QLabel(QStringLiteral("Select a folder and click add to include the folder for backup. Double "
                                  "click any folder to view its subfolders."));
    note->setWordWrap(true);
    note->setFont(fonts_.getSmallNormalFont());
    note->setMinimumWidth(425);
    layout->addWidget(note);

    auto* row = new QHBoxLayout();
    layout->addLayout(row);

    // The browser: back button and path field over the folder table.
    auto* browserBox = new QVBoxLayout();
    auto* header = new QFrame();
    header->setFrameShape(QFrame::Box);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(2, 2, 2, 2);
    back_ = new QToolButton();
    back_->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    back_->setIconSize(QSize(20, 20));
    back_->setFixedSize(24, 27);
    path_ = new QLineEdit();
    path_->setReadOnly(true);
    path_->setMinimumWidth(131);
    headerLayout->addWidget(back_);
    headerLayout->addWidget(path_);
    browserBox->addWidget(header);
    table_ = new QTableWidget(0, 1);
    table_->horizontalHeader()->hide();
    table_->verticalHeader()->hide();
    table_->setShowGrid(false);
    table_->setColumnWidth(0, 173);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setMinimumSize(177, 223);
    browserBox->addWidget(table_);
    row->addLayout(browserBox);

    // Add and Remove.
    auto* buttons = new QVBoxLayout();
    add_ = new QPushButton(QStringLiteral("Add"));
    add_->setFont(fonts_.getSmallNormalFont());
    add_->setFixedSize(69, 23);
    remove_ = new QPushButton(QStringLiteral("Remove"));
    remove_->setFont(fonts_.getSmallNormalFont());
    remove_->setFixedSize(69, 26);
    remove_->setToolTip(QStringLiteral("Click here to remove the selected folder from your backup list."));
    buttons->addStretch();
    buttons->addWidget(add_);
    buttons->addWidget(remove_);
    buttons->addStretch();
    row->addLayout(buttons);

    // The selected folders.
    auto* selectedBox = new QVBoxLayout();
    auto* selectedHeader = new QFrame();
    selectedHeader->setFrameShape(QFrame::Box);
    auto* selectedHeaderLayout = new QHBoxLayout(selectedHeader);
    selectedHeaderLayout->setContentsMargins(4, 4, 4, 4);
    auto* selectedLabel = new QLabel(QStringLiteral("Selected Folders"));
    selectedLabel->setToolTip(QStringLiteral("The list of folders selected for Backup"));
    selectedLabel->setFont(fonts_.getSmallNormalFont());
    selectedHeaderLayout->addWidget(selectedLabel);
    selectedBox->addWidget(selectedHeader);
    selected_ = new QListWidget();
    selected_->setSelectionMode(QAbstractItemView::SingleSelection);
    selected_->setMinimumSize(175, 101);
    selectedBox->addWidget(selected_);
    row->addLayout(selectedBox);

    // Save and Cancel.
    auto* bar = new QHBoxLayout();
    bar->addStretch();
    save_ = new QPushButton(QStringLiteral(" Save "));
    cancel_ = new QPushButton(QStringLiteral(" Cancel "));
    for (auto* b : {save_, cancel_}) {
        b->setFont(fonts_.getMediumNormalFont());
        b->setFixedSize(60, 25);
        // Push buttons in a dialog are auto-default, so Enter could press them. Turned off, Enter
        // does not start a save or a cancel.
        b->setAutoDefault(false);
        bar->addWidget(b);
    }
    layout->addLayout(bar);

    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int r, int) { openRow(r); });
    connect(back_, &QToolButton::clicked, this, [this] { goBack(); });
    connect(add_, &QPushButton::clicked, this, [this] { addFolder(); });
    connect(remove_, &QPushButton::clicked, this, [this] { removeFolder(); });
    connect(save_, &QPushButton::clicked, this, [this] { saveSettings(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { cancelSettings(); });
}

// Rebuilds the table from the browser's current rows instead of editing it in place. Going from 10
// folders to 3 drops rows 3 to 9. The table owns the items and deletes the old ones.
void BackupManagerView::fillTable() {
    table_->clearContents();
    table_->setRowCount(static_cast<int>(browser_.rows().size()));
    const QIcon folder = style()->standardIcon(QStyle::SP_DirIcon);
    int r = 0;
    for (const auto& entry : browser_.rows()) {
        auto* item = new QTableWidgetItem(folder, qs(entry.text));
        item->setData(Qt::UserRole, bytes(entry.path));
        table_->setItem(r++, 0, item);
    }
    path_->setText(qs(browser_.pathField()));
}

void BackupManagerView::fillSelected() {
    selected_->clear();
    for (const auto& path : model_.chosenPaths()) addSelected(path);
}

void BackupManagerView::openRow(int row) {
    // The method is public, so the row is checked here; fillTable() gives each row an item, so
    // item(row, 0) is not null past this point.
    if (saving_ || row < 0 || row >= table_->rowCount()) return;
    browser_.open(pathOf(table_->item(row, 0)->data(Qt::UserRole)));
    fillTable();
}

void BackupManagerView::goBack() {
    if (saving_) return;
    browser_.back();
    fillTable();
}

void BackupManagerView::tell(const std::optional<ChooserNotice>& notice) {
    if (notice) services_.boxes->information(notice->title, notice->message);
}

// The current item can outlive its selection, so both are checked. With nothing selected the model
// gets an empty optional and must answer with a notice, because the path is dereferenced once
// there is none.
void BackupManagerView::addFolder() {
    if (saving_) return;
    std::optional<std::string> path;
    if (auto* item = table_->currentItem(); item && item->isSelected()) {
        path = pathOf(item->data(Qt::UserRole));
    }
    auto notice = model_.add(path, browser_.driveRoots());
    if (notice) {
        tell(notice);
        return;
    }
    addSelected(*path);
}

void BackupManagerView::addSelected(const std::string& path) {
    auto* item = new QListWidgetItem(qs(path));
    item->setData(Qt::UserRole, bytes(path));
    selected_->addItem(item);
}

void BackupManagerView::removeFolder() {
    if (saving_) return;
    auto* item = selected_->currentItem();
    if (!item || !item->isSelected()) return;
    auto notice = model_.remove(pathOf(item->data(Qt::UserRole)));
    if (notice) {
        tell(notice);
        return;
    }
    // takeItem() only detaches the item from the list, and ownership passes to the caller, hence
    // the delete.
    delete selected_->takeItem(selected_->row(item));
}

// Runs at most once per window: saving_ is not reset, since the window closes when the worker
// ends. Cancel stays enabled meanwhile and closes the window without stopping the worker.
void BackupManagerView::saveSettings() {
    if (saving_) return;
    saving_ = true;
    save_->setText(QStringLiteral("Saving.."));
    save_->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{add_, remove_, table_, back_}) w->setEnabled(false);

    // The worker's own copies: the window may be gone before it ends.
    const FolderChanges changes = model_.changes();
    // Turns null when the window is deleted. It is read only inside callbacks given to the
    // dispatcher, not on the worker itself.
    QPointer<BackupManagerView> view(this);
    services_.workers->post([changes, view, dao = services_.dao, request = services_.addFolder, boxes = services_.boxes,
                             ui = services_.ui, separator = services_.platform->fileSeparator()](std::stop_token) {
        auto warn = [&](const ChooserNotice& notice) {
            // The worker waits here until the box is answered, which is why the callback can
            // capture the notice by reference. closing_ also covers a window that is closed but
            // not yet deleted.
            ui->postAndWait([&] {
                const BackupManagerView* open = view.data();
                if (open != nullptr && !open->closing_) boxes->warning(notice.title, notice.message);
            });
        };
        // An exception is logged and goes no further, so the close below is posted whether or not
        // the save succeeded.
        try {
            FolderSave::run(changes, *dao, request, separator, warn);
        } catch (const std::exception& e) {
            backupManagerViewLog()->error("Saving the backup folders failed: {}", e.what());
        }
        ui->post([view] {
            if (BackupManagerView* open = view.data()) open->closeWindow();
        });
    });
}

void BackupManagerView::cancelSettings() {
    cancel_->setEnabled(false);
    // The close goes through the dispatcher instead of running inside the button's click. The
    // window may be gone by then, for example when a save ended first, so the pointer is checked.
    services_.ui->post([view = QPointer<BackupManagerView>(this)] {
        if (BackupManagerView* open = view.data()) open->closeWindow();
    });
}

void BackupManagerView::closeWindow() {
    if (closing_) return;
    // Must be set before close(), because closeEvent() and reject() both refuse while it is false.
    // It also makes a second call harmless, such as a save that ends after Cancel.
    closing_ = true;
    close();
}

void BackupManagerView::reject() {
    // Escape does not close the window; Save and Cancel do.
    if (closing_) QDialog::reject();
}

void BackupManagerView::closeEvent(QCloseEvent* event) {
    if (!closing_) {
        event->ignore();  // no close button: only Save and Cancel close it
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace quillon
