/*
 * Builds the media settings page, the credentials dialog that maps a network drive, and a help
 * page filled from a text file. The page first replaces absent services with defaults, then builds
 * its controls from the pending settings and the folder database, and last posts a status check to
 * a worker. The answer returns through the UI dispatcher to setStatus, which keeps the status word
 * and redraws the link and button. The map button reads that word to choose between a warning and
 * the dialog, and the dialog reports its result through showMapped.
 */
#include "windows/MediaManagementView.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <fstream>
#include <thread>

#include "db/MediaDAO.h"
#include "model/PropertyHelper.h"
#include "model/SyncConstants.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "settings/WindowsSettingsHelper.h"
#include "status/SupportHelper.h"
#include "windows/AccountManagementView.h"
#include "windows/BackupManagerView.h"
#include "windows/LinkLabel.h"
#include "windows/QtMessageService.h"
#include "windows/QtText.h"
#include "windows/SupportDialog.h"
#include "windows/WindowPlacement.h"
#include "windows/model/SupportFormModel.h"

namespace quillon {

namespace {
constinit const logging::FileLogger mediaManagementViewLog{"MediaManagementView"};

// Of the two texts only this one holds an anchor, so the link can be activated only while the
// mapped text is shown.
constexpr const char* MAPPED_LINK = "<a>Media Hub</a> has been successfully mapped.";
constexpr const char* UNMAPPED_LINK = "Click here to map the network drive";

// The pending media flag of a type, read and set.
bool pendingFlag(std::size_t type) {
    // The index is the position in TYPES: 0 is Music, 1 is Picture, and the default takes 2,
    // Video, with anything higher. A new order in TYPES needs the same order in both switches.
    switch (type) {
        case 0:
            return SettingHelper::isTempEnableMusicMediaSync();
        case 1:
            return SettingHelper::isTempEnablePicturesMediaSync();
        default:
            return SettingHelper::isTempEnableVideosMediaSync();
    }
}
void setPendingFlag(std::size_t type, bool on) {
    switch (type) {
        case 0:
            SettingHelper::setTempEnableMusicMediaSync(on);
            break;
        case 1:
            SettingHelper::setTempEnablePicturesMediaSync(on);
            break;
        default:
            SettingHelper::setTempEnableVideosMediaSync(on);
            break;
    }
}
}  // namespace

MediaManagementView::MediaManagementView(QWidget* parent) : MediaManagementView(parent, Services{}) {}

MediaManagementView::MediaManagementView(QWidget* parent, Services services)
    : QWidget(parent), services_(std::move(services)) {
    // Defaults go in before anything else, because the code below uses the services without a null
    // check.
    if (!services_.boxes) services_.boxes = std::make_shared<QtMessageService>(this);
    if (!services_.folders) services_.folders = std::make_shared<QtFolderChooser>(this);
    if (!services_.ui) services_.ui = mainThreadDispatcher();
    if (!services_.workers) services_.workers = fallbackWorkers();
    if (!services_.dao) services_.dao = std::make_shared<MediaFolderDAOImpl>(orEmpty(SettingHelper::getMediaDbUrl()));
    if (!services_.checkMediaHub) services_.checkMediaHub = [] { return MediaModel::checkMediaHub(); };
    if (!services_.driveMounted) services_.driveMounted = [] { return WindowsSettingsHelper::checkIfDriveIsMounted(); };

    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Media Settings"));
    group->setFont(fonts_.getMediumBoldFont());
    auto* grid = new QGridLayout(group);
    auto* title = new QLabel(QStringLiteral("Automatic Media Upload"));
    title->setFont(fonts_.getMediumNormalFont());
    grid->addWidget(title, 0, 0, 1, 3);
    for (std::size_t t = 0; t < TYPES.size(); ++t) {
        // Row 0 holds the title across all three columns, so type 0 starts at row 1 and type 2
        // ends at row 3.
        const int row = static_cast<int>(t) + 1;
        boxes_[t] = new QCheckBox(QString::fromLatin1(TYPES[t]));
        paths_[t] = new QLineEdit();
        paths_[t]->setReadOnly(true);
        configure_[t] = new QPushButton(QStringLiteral("Configure"));
        // Set on each widget because the group's bold font would otherwise pass down to its
        // children.
        for (QWidget* w : std::initializer_list<QWidget*>{boxes_[t], paths_[t], configure_[t]}) {
            w->setFont(fonts_.getMediumNormalFont());
        }
        // The field shows the short form while the tool tip keeps the full path. The Configure
        // handler reads the tool tip back as the current folder, so it must stay the full path.
        const std::string path = services_.dao->getSyncPath(Text(TYPES[t]));
        paths_[t]->setText(qs(MediaModel::shortPath(path)));
        paths_[t]->setToolTip(qs(path));
        const bool on = pendingFlag(t);
        // Checked before the toggled handler is connected, so loading the page does not write the
        // settings back.
        boxes_[t]->setChecked(on);
        paths_[t]->setEnabled(on);
        configure_[t]->setEnabled(on);
        grid->addWidget(boxes_[t], row, 0);
        grid->addWidget(paths_[t], row, 1);
        grid->addWidget(configure_[t], row, 2);
        connect(boxes_[t], &QCheckBox::toggled, this, [this, t](bool checked) {
            paths_[t]->setEnabled(checked);
            configure_[t]->setEnabled(checked);
            setPendingFlag(t, checked);
            SettingHelper::applyChangesToSharedPreferences(true);
        });
        connect(configure_[t], &QPushButton::clicked, this, [this, t] {
            auto chosen = services_.folders->chooseFolder("Folder Selection", "Please select a folder",
                                                          paths_[t]->toolTip().toStdString());
            // No choice leaves the field and its tool tip as they were.
            if (!chosen) return;
            // Shown only; nothing is stored.
            paths_[t]->setText(qs(chosen->string()));
            paths_[t]->setToolTip(qs(chosen->string()));
        });
    }
    layout->addWidget(group);

    status_ = new QLabel(QStringLiteral("Media Hub Status  : SCANNING"));
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);
    link_ = new QLabel();
    link_->setTextFormat(Qt::RichText);
    hubButton_ = new QPushButton();
    layout->addWidget(link_);
    layout->addWidget(hubButton_, 0, Qt::AlignLeft);
    layout->addStretch();
    // Gives the link and button their first texts; they count as unmapped until the check answers.
    showMapped(false);

    connect(link_, &QLabel::linkActivated, this,
            [this](const QString&) { QtLinkOpener().openLink(orEmpty(SettingHelper::getWebdevDrive()) + ":"); });
    connect(hubButton_, &QPushButton::clicked, this, [this] {
        // Read at click time. While the word is still SCANNING the dialog opens; only a finished
        // check that gave DISABLED, which includes a failed one, stops here.
        if (statusWord_ == "DISABLED") {
            services_.boxes->warning("Media Hub not configured",
                                     "Media hub is not enabled, please contact your cloud administrator");
            return;
        }
        auto* dialog = new MediaHubDialog(this, services_.boxes);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
    });

    // Asks the server in the background; the answer comes back here.
    services_.workers->post([check = services_.checkMediaHub, mounted = services_.driveMounted, ui = services_.ui,
                             page = QPointer<MediaManagementView>(this)](std::stop_token) {
        // Runs on a worker and may outlast the page, so it works on captured copies and does not
        // touch the page itself.
        bool enabled = false;
        bool isMounted = false;
        // If the first call throws, both flags stay false and the page shows DISABLED. If only the
        // mount query throws, enabled is already true, so the result is ENABLED but unmapped. The
        // mount query is skipped when the hub is disabled.
        try {
            enabled = check();
            isMounted = enabled && mounted();
        } catch (const std::exception& e) {
            mediaManagementViewLog()->error("Media hub status unknown: {}", e.what());
        }
        // The guarded pointer is read only inside the dispatched call, and a page closed in the
        // meantime simply gets no answer.
        ui->post([page, enabled, isMounted] {
            if (MediaManagementView* open = page.data()) open->setStatus(enabled ? "ENABLED" : "DISABLED", isMounted);
        });
    });
}

void MediaManagementView::setStatus(const std::string& word, bool mounted) {
    statusWord_ = word;
    status_->setText(qs("Media Hub Status  : " + word));
    // Both conditions are needed: ENABLED without a mounted drive still offers "Map Drive".
    showMapped(word == "ENABLED" && mounted);
}

void MediaManagementView::showMapped(bool mapped) {
    // Changes the two texts only; the status word and its label stay as setStatus left them.
    link_->setText(linkMarkup(mapped ? MAPPED_LINK : UNMAPPED_LINK));
    hubButton_->setText(mapped ? QStringLiteral("Remap Drive") : QStringLiteral("Map Drive"));
}

// ---------------------------------------------------------------------------

MediaHubDialog::MediaHubDialog(MediaManagementView* page, std::shared_ptr<MessageService> boxes)
    : QDialog(page), page_(page), boxes_(std::move(boxes)) {
    setWindowTitle(QStringLiteral("Media Hub Credentials"));
    setWindowModality(Qt::ApplicationModal);
    // The dialog opens 150 pixels below the top left corner of the page's window: a window at
    // (200, 100) puts it at (200, 250). Without a page it is not placed here.
    if (page) WindowPlacement::place(this, page->window()->pos() + QPoint(0, 150));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Please enter your media hub credentials below")));
    auto* group = new QGroupBox(QStringLiteral("User Credentials"));
    auto* form = new QFormLayout(group);
    user_ = new QLineEdit();
    user_->setFixedWidth(140);
    password_ = new QLineEdit();
    password_->setEchoMode(QLineEdit::Password);
    password_->setFixedWidth(140);
    form->addRow(QStringLiteral("User Name"), user_);
    form->addRow(QStringLiteral("Password"), password_);
    layout->addWidget(group);
    auto* map = new QPushButton(QStringLiteral("Map Drive"));
    // Push buttons in a QDialog are auto-default, so without this Enter in a field would start the
    // mapping.
    map->setAutoDefault(false);
    layout->addWidget(map, 0, Qt::AlignRight);
    connect(map, &QPushButton::clicked, this, [this] { mapDrive(); });
}

void MediaHubDialog::mapDrive() {
    // The dialog stays open after this warning, so the input can be completed.
    if (user_->text().isEmpty() || password_->text().isEmpty()) {
        boxes_->warning("Invalid Input", "Please fill all the fields");
        return;
    }
    // The old connection is dropped before the new one is tried. A failed attempt therefore does
    // not fall back to it, and the failure branch below shows the page as unmapped.
    if (SettingHelper::isMediaHubEnabled()) WindowsSettingsHelper::dsconnectWebDAVasNetworkDrive();
    // The password goes to the mount tool's standard input, never its command line.
    const NetworkDriveTo result = WindowsSettingsHelper::mapWebDAVasNetworkDrive(
        Text(user_->text().toStdString()), Text(password_->text().toStdString()), std::nullopt);
    // Cleared right after the attempt, whatever its result and before a message box can keep the
    // dialog on screen.
    password_->clear();
    if (result.status) {
        boxes_->information("Media Hub", "Media hub has been mapped on network drive successfully");
        if (MediaManagementView* page = page_.data()) page->showMapped(true);
    } else {
        mediaManagementViewLog()->debug("Network error {}", orNull(result.errorMessage));
        boxes_->information("Media Hub",
                            "Quillon failed to map network drive\n\nDetails:\n" + orEmpty(result.errorMessage));
        if (MediaManagementView* page = page_.data()) page->showMapped(false);
    }
    // Both outcomes end here. The page opens the dialog with WA_DeleteOnClose, so closing also
    // schedules its deletion.
    close();
}

// ---------------------------------------------------------------------------

HelpAndAboutView::HelpAndAboutView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    std::string text;
    std::ifstream in(SyncConstants::ABOUT_CORVANA_FILE());
    // A file that cannot be opened leaves the text empty; the page is still built with its two
    // links.
    if (!in) {
        mediaManagementViewLog()->error("FileNotFoundException while reading about corvana file");
    } else {
        std::string line;
        // Newlines go between lines, not after the last. The flag is used instead of testing for
        // empty text, so a leading blank line survives: a blank line followed by "A" gives "\nA".
        bool first = true;
        while (std::getline(in, line)) {
            if (!first) text += "\n";
            text += line;
            first = false;
        }
        // Reaching the end of the file does not set bad(); only a real read error does, and the
        // lines read so far are still shown.
        if (in.bad()) mediaManagementViewLog()->error("IOException while reading about corvana file");
    }
    about_ = new QLabel(qs(text));
    about_->setTextFormat(Qt::PlainText);
    about_->setWordWrap(true);
    layout->addWidget(about_);
    auto* support = linkLabel(AccountModel::SUPPORT_LINK);
    auto* help = linkLabel("<a>Help</a>");
    layout->addWidget(support);
    layout->addWidget(help);
    layout->addStretch();
    connect(support, &QLabel::linkActivated, this, [this](const QString&) {
        // A request already under way makes the click do nothing, so no second form opens.
        if (SupportHelper::isSupportRequestInitiated()) return;
        auto* form = new SupportDialog(this);
        form->setAttribute(Qt::WA_DeleteOnClose);
        // Returns at once, so the form must live on the heap and delete itself when closed.
        form->open();
    });
    connect(help, &QLabel::linkActivated, this,
            [](const QString&) { QtLinkOpener().openLink(PropertyHelper::values().HELP_LINK_SEND_MAIL); });
}

}  // namespace quillon
