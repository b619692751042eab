/*
 * Builds the login window as a stack of pages and runs a registration either through it or
 * silently on a worker. A Login click passes the fields to the form object, whose hook creates a
 * progress object; that object receives the view as its pages and the view changes widgets on
 * request. The window blocks its caller in a nested event loop, which ends only once the view is
 * disposed. The seam at the end opens this window for the launcher and starts silent runs. It
 * shares two mutex-guarded records with queued tasks and jobs, and a silent run has to be started
 * before awaiting it has any effect.
 */
#include "windows/RegistrationView.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

#include "model/PictureFiles.h"
#include "model/PictureNames.h"
#include "model/RegistrationLiterals.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "status/UiDispatcher.h"
#include "windows/QtText.h"
#include "windows/WindowPictures.h"
#include "windows/WindowPlacement.h"

namespace quillon {

namespace {

constinit const logging::FileLogger registrationViewLog{"RegistrationView"};

using L = RegistrationLiterals;

QString pictureFile(const char* name) {
    return QString::fromStdString(PictureFiles::path(name).string());
}

// The limit counts UTF-16 units of the typed text, not the UTF-8 bytes that entries() later
// returns: ten two-byte letters fill a limit of 10 but come out as 20 bytes.
QLineEdit* field(int limit, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setMaxLength(limit);
    edit->setMinimumWidth(150);
    return edit;
}

}  // namespace

// The white label is kept by reference and must outlive the view. The form has to exist before
// buildForm(), which asks it for the opening heading.
RegistrationView::RegistrationView(std::shared_ptr<UiDispatcher> ui, const WhiteLabel& whiteLabel,
                                   RegistrationLauncherLink link,
                                   std::function<void(const RegistrationEntries&)> startSilentRegistration)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      ui_(std::move(ui)),
      whiteLabel_(whiteLabel),
      link_(std::move(link)),
      qtMessages_(this),
      qtChooser_(this),
      messages_(&qtMessages_),
      chooser_(&qtChooser_) {
    RegistrationForm::Hooks hooks;
    hooks.silent = link_.silent;
    hooks.startRegistration = [this](const RegistrationEntries& e) { startRegistration(e); };
    // Moved into this first form and not kept by the view; it is empty when the caller gave none.
    hooks.startSilentRegistration = std::move(startSilentRegistration);
    hooks.refreshDirectory = link_.refreshDirectory;
    hooks.exit = link_.exit;
    form_ = std::make_unique<RegistrationForm>(*this, *messages_, whiteLabel_, std::move(hooks));
    buildForm();
}

RegistrationView::~RegistrationView() = default;

// Swapping the pointers alone is not enough, because the form was given the old message service,
// so a new form is made. The widgets stay, as their handlers look up form_ at each click. Both
// services remain the caller's and must outlive the view, and messages must not be null. Call it
// before a login: a registration already started was handed the earlier ones.
void RegistrationView::setServices(MessageService* messages, FolderChooser* chooser) {
    messages_ = messages;
    chooser_ = chooser;
    RegistrationForm::Hooks hooks;
    hooks.silent = link_.silent;
    hooks.startRegistration = [this](const RegistrationEntries& e) { startRegistration(e); };
    hooks.refreshDirectory = link_.refreshDirectory;
    hooks.exit = link_.exit;
    form_ = std::make_unique<RegistrationForm>(*this, *messages_, whiteLabel_, std::move(hooks));
}

// A failed lookup is logged and the last known name returned, which is empty if no lookup has
// succeeded yet.
std::string RegistrationView::getDeviceName() {
    try {
        deviceName_ = platform::current().hostName();
    } catch (const std::exception& e) {
        registrationViewLog()->error("UnKnownHostException {}", e.what());
    }
    return deviceName_;
}

// Runs once, from the constructor. Every widget gets a parent, so Qt deletes them with the window
// and the raw pointers kept in members own nothing.
void RegistrationView::buildForm() {
    setWindowTitle(qs(whiteLabel_.REGVIEW_APPNAME));
    setFont(fonts_.getMediumNormalFont());
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    // A picture that cannot be loaded comes back null and leaves the default window icon in place.
    if (QPixmap icon = WindowPictures::picture(whiteLabel_.TASK_BAR_ICON, 72); !icon.isNull()) setWindowIcon(icon);

    auto* window = new QVBoxLayout(this);
    window->setContentsMargins(0, 0, 0, 0);
    window->setSpacing(0);
    // The window follows the size its layout asks for and cannot be resized by hand, so the
    // minimum size of the inner widget below is what keeps it from shrinking on sparse pages.
    window->setSizeConstraint(QLayout::SetFixedSize);
    auto* main = new QWidget(this);
    main->setMinimumSize(400, 350);
    auto* mainLayout = new QVBoxLayout(main);
    mainLayout->setContentsMargins(10, 0, 20, 0);
    window->addWidget(main);

    pagePanel_ = new QStackedWidget(main);
    mainLayout->addWidget(pagePanel_);
    formPage_ = new QWidget(pagePanel_);
    auto* formLayout = new QVBoxLayout(formPage_);
    formLayout->setContentsMargins(0, 0, 0, 0);
    pagePanel_->addWidget(formPage_);

    heading_ = new QLabel(qs(form_->openingHeading()), formPage_);
    heading_->setFont(fonts_.getExtralargeNormalFont());
    heading_->setContentsMargins(65, 20, 0, 25);
    formLayout->addWidget(heading_);
    if (const std::string problem = RegistrationForm::settingsProblemLine(); !problem.empty()) {
        settingsProblem_ = new QLabel(qs(problem), formPage_);
        settingsProblem_->setWordWrap(true);
        settingsProblem_->setStyleSheet(QStringLiteral("color: #b00020;"));
        settingsProblem_->setContentsMargins(10, 0, 10, 10);
        formLayout->addWidget(settingsProblem_);
    }

    auto* details = new QGroupBox(qs(whiteLabel_.REGVIEW_CLOUD_DETAILS), formPage_);
    details->setFont(fonts_.getSmallNormalFont());
    auto* detailsGrid = new QGridLayout(details);
    detailsGrid->setVerticalSpacing(15);
    detailsGrid->setHorizontalSpacing(39);
    auto* cloudLabel = new QLabel(qs(whiteLabel_.REGVIEW_CLOUD_NAME), details);
    cloudLabel->setFont(fonts_.getMediumNormalFont());
    cloudLabel->setToolTip(qs(whiteLabel_.CLOUD_NAME_TOOL_TIP));
    cloudField_ = field(static_cast<int>(RegistrationForm::CLOUD_NAME_LIMIT), details);
    // A preset cloud name locks the field. A disabled field still returns its text, so entries()
    // delivers the preset like typed input.
    if (!whiteLabel_.CLOUD_NAME.empty()) {
        cloudField_->setText(qs(whiteLabel_.CLOUD_NAME));
        cloudField_->setEnabled(false);
    }
    auto* userLabel = new QLabel(qs(L::USERNAME_TEXT_LABEL), details);
    userLabel->setFont(fonts_.getMediumNormalFont());
    userLabel->setToolTip(qs(whiteLabel_.USERNAME_TOOLTIP_LABEL));
    userField_ = field(static_cast<int>(RegistrationForm::USER_NAME_LIMIT), details);
    auto* passwordLabel = new QLabel(qs(L::PASSWORD_LABEL), details);
    passwordLabel->setFont(fonts_.getMediumNormalFont());
    passwordField_ = field(static_cast<int>(RegistrationForm::PASSWORD_LIMIT), details);
    passwordField_->setEchoMode(QLineEdit::Password);
    detailsGrid->addWidget(cloudLabel, 0, 0);
    detailsGrid->addWidget(cloudField_, 0, 1);
    detailsGrid->addWidget(userLabel, 1, 0);
    detailsGrid->addWidget(userField_, 1, 1);
    detailsGrid->addWidget(passwordLabel, 2, 0);
    detailsGrid->addWidget(passwordField_, 2, 1);
    formLayout->addWidget(details);
    formLayout->addSpacing(20);

    auto* device = new QGroupBox(qs(L::DEVICE_CUSTOMIZATION_GROUP), formPage_);
    device->setFont(fonts_.getSmallNormalFont());
    auto* deviceGrid = new QGridLayout(device);
    deviceGrid->setHorizontalSpacing(50);
    deviceGrid->setVerticalSpacing(4);
    auto* deviceLabel = new QLabel(qs(L::COMPUTER_NAME_UI_LABEL), device);
    deviceLabel->setFont(fonts_.getMediumNormalFont());
    deviceLabel->setToolTip(qs(L::COMPUTER_NAME_TOOL_TIP));
    deviceField_ = field(static_cast<int>(RegistrationForm::DEVICE_NAME_LIMIT), device);
    // The name is shown but cannot be edited; entries() reads it back from this field rather than
    // from deviceName_.
    deviceField_->setText(qs(getDeviceName()));
    deviceField_->setEnabled(false);
    auto* note = new QLabel(qs(L::COMPUTER_NAMEDESCRIPTION), device);
    note->setFont(fonts_.getExtraSmallNormalFont());
    deviceGrid->addWidget(deviceLabel, 0, 0, 2, 1);
    deviceGrid->addWidget(deviceField_, 0, 1);
    deviceGrid->addWidget(note, 1, 1);
    formLayout->addWidget(device);

    // The button row is a sibling of the page stack, not part of a page, so Help and the one
    // button stay visible on every page.
    auto* buttons = new QWidget(main);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(12, 25, 0, 25);
    buttonRow->setSpacing(210);
    // The href only makes the word clickable. The label does not open links itself but emits
    // linkActivated, and the handler takes the real target from the white label.
    auto* help = new QLabel(QStringLiteral("<a href=\"help\">Help</a>"), buttons);
    help->setFont(fonts_.getMediumBoldFont());
    help->setFocusPolicy(Qt::NoFocus);
    QObject::connect(help, &QLabel::linkActivated, this, [this](const QString&) {
        registrationViewLog()->info("Clicked on Help Hyperlink");
        if (!QDesktopServices::openUrl(QUrl(qs(whiteLabel_.HELP_LINK_SEND_MAIL))))
            registrationViewLog()->error("The help link did not open");
    });
    loginButton_ = new QPushButton(qs(L::LOGIN_BUTTON), buttons);
    loginButton_->setFont(fonts_.getMediumNormalFont());
    loginButton_->setDefault(true);
    QObject::connect(loginButton_, &QPushButton::clicked, this, [this] { loginClicked(); });
    buttonRow->addWidget(help);
    buttonRow->addWidget(loginButton_);
    mainLayout->addWidget(buttons);

    // Enter in any field presses Login.
    for (QLineEdit* edit : {cloudField_, userField_, passwordField_, deviceField_}) {
        // A default button reacts to Enter by itself only inside a QDialog, and this window is a
        // plain QWidget, hence the explicit connection. click() does nothing while the button is
        // disabled, so Enter cannot bypass setLoginEnabled(false).
        QObject::connect(edit, &QLineEdit::returnPressed, loginButton_, &QPushButton::click);
    }
    setTabOrder(cloudField_, userField_);
    setTabOrder(userField_, passwordField_);
    setTabOrder(passwordField_, deviceField_);
    setTabOrder(deviceField_, loginButton_);
}

// The order must match the members of RegistrationEntries: cloud, user, password, device.
// startSilentRegistration() fills the same order by hand.
RegistrationEntries RegistrationView::entries() const {
    return {cloudField_->text().toStdString(), userField_->text().toStdString(), passwordField_->text().toStdString(),
            deviceField_->text().toStdString()};
}

void RegistrationView::loginClicked() {
    // The same button serves two steps: Login at first, Start Syncing once showFolderPage() has
    // set finishing_. Nothing in this class sets the flag back.
    if (finishing_) {
        if (registration_) registration_->startSyncing();
        return;
    }
    form_->login(entries());
}

void RegistrationView::startRegistration(const RegistrationEntries& entries) {
    RegistrationProgressView::Hooks hooks;
    hooks.silent = link_.silent;
    hooks.leaveSilentMode = link_.leaveSilentMode;
    hooks.certName = link_.certName;
    // Held in a member so that the Browse and Start Syncing clicks can reach it; another login
    // replaces it. The services are read here, at the moment of the login.
    registration_ = std::make_shared<RegistrationProgressView>(this, ui_, messages_, chooser_, whiteLabel_, entries,
                                                               std::move(hooks));
    RegistrationProgressView::start(registration_);
}

void RegistrationView::loadRegistrationUI() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Half the available area less 150 each way: 1920 by 1040 gives the point (810, 370).
        WindowPlacement::place(this, QPoint(area.width() / 2 - 150, area.height() / 2 - 150));
    }
    show();
    raise();
    activateWindow();
    registrationViewLog()->info("Registration window shown");
    // The loop below may block for as long as the user takes, so the log is written out first.
    logging::flush();
    QEventLoop loop;
    loop_ = &loop;
    // quit() has no effect on a loop that is not running yet, so a window disposed before this
    // point would otherwise wait here for ever.
    if (!disposed_) loop.exec();
    loop_ = nullptr;
    registrationViewLog()->info("Shell closed");
}

void RegistrationView::closeAsTheAgentEnds() {
    // Makes a second call harmless, and also a call after the user has already finished with the
    // window.
    if (disposed_) return;
    registrationViewLog()->info("The agent ends: the registration window closes");
    // A box or the folder dialog runs a loop of its own inside the window's:
    // cancelled, it returns first (a question as No).
    for (QDialog* dialog : findChildren<QDialog*>()) {
        // findChildren() also returns nested and hidden dialogs; only visible ones have something
        // to cancel.
        if (dialog->isVisible()) dialog->reject();
    }
    disposeRegistrationUI();
}

void RegistrationView::closeEvent(QCloseEvent* event) {
    if (disposed_) {
        event->accept();
        return;
    }
    // The close button never closes the window directly. The event is refused first and the form
    // decides; if it agrees, the window goes through disposeRegistrationUI(), after which close
    // events are accepted above.
    event->ignore();
    form_->closeRequested();
}

// ---- Pages ------------------------------------------------------------------------

void RegistrationView::setLoginEnabled(bool enabled) {
    loginButton_->setEnabled(enabled);
}

void RegistrationView::setHeading(const std::string& text) {
    heading_->setText(qs(text));
    // Sets the large heading font again because showFolderPage() switches the label to a smaller
    // one.
    heading_->setFont(fonts_.getExtralargeNormalFont());
}

void RegistrationView::disposeRegistrationUI() {
    // Set first, so that closeEvent() stops asking and a loop not yet entered is skipped. The view
    // object itself lives on: quit() only makes loadRegistrationUI() return once the current
    // handler is done.
    disposed_ = true;
    stopAnimation();
    fonts_.disposeFonts();
    hide();
    if (loop_) loop_->quit();
}

void RegistrationView::showProgressPage() {
    // Deletion is deferred to the event loop, since the call may come from an event still being
    // handled. The members are pointed at the new page's widgets before that happens.
    if (progressPage_ != nullptr) progressPage_->deleteLater();
    progressPage_ = new QWidget(pagePanel_);
    auto* layout = new QVBoxLayout(progressPage_);
    layout->setContentsMargins(0, 30, 0, 0);
    layout->setSpacing(20);
    auto* connecting = new QLabel(qs(whiteLabel_.REGVIEWPROGRESS_CONNECTING_LABEL), progressPage_);
    connecting->setFont(fonts_.getLargeNormalFont());
    // Centred and wrapped: a long installation text never widens the window
    // past the login form's width.
    connecting->setAlignment(Qt::AlignHCenter);
    connecting->setWordWrap(true);
    animation_ = new QLabel(progressPage_);
    // As wide as the page: the window keeps the login form's width.
    animation_->setMinimumHeight(180);
    // The previous movie is a child of the old page and dies with it. If the file is missing now,
    // the member would otherwise keep pointing at it.
    movie_ = nullptr;
    animation_->setAlignment(Qt::AlignCenter);
    if (const auto file = PictureFiles::path(PictureNames::LOGIN_SEARCH); std::filesystem::exists(file)) {
        movie_ = new QMovie(QString::fromStdString(file.string()), QByteArray(), progressPage_);
        // Attaching the movie does not start it; showSearching() does.
        animation_->setMovie(movie_);
    } else {
        registrationViewLog()->warn("The animation file {} cannot be read", file.string());
    }
    statusLabel_ = new QLabel(qs(L::CONNECTING_LABEL), progressPage_);
    statusLabel_->setFont(fonts_.getLargeNormalFont());
    statusLabel_->setAlignment(Qt::AlignCenter);
    statusLabel_->setWordWrap(true);
    layout->addWidget(connecting);
    layout->addWidget(animation_);
    layout->addWidget(statusLabel_, 1);
    pagePanel_->addWidget(progressPage_);
    pagePanel_->setCurrentWidget(progressPage_);
}

void RegistrationView::showSearching(const std::string& status) {
    // Without a progress page, before the first one or after showForm(), there is no label to
    // write to and the status is dropped.
    if (statusLabel_ == nullptr) return;
    statusLabel_->setText(QString());
    statusLabel_->setText(qs(status));
    statusLabel_->setFont(fonts_.getMediumNormalFont());
    // Also resumes a movie that stopAnimation() paused, from the frame where it stood.
    if (movie_ != nullptr) movie_->start();
}

void RegistrationView::showValidating(const std::string& status) {
    if (statusLabel_ == nullptr) return;
    statusLabel_->setText(QString());
    statusLabel_->setText(qs(status));
    statusLabel_->setFont(fonts_.getMediumNormalFont());
    // The still picture takes the movie's place in the label. When it cannot be loaded, the text
    // changes but the animation carries on.
    if (QPixmap picture(pictureFile(PictureNames::LOGIN_VALIDATE)); !picture.isNull() && animation_ != nullptr) {
        if (movie_ != nullptr) movie_->stop();
        animation_->setPixmap(picture);
    }
}

void RegistrationView::stopAnimation() {
    // Pausing keeps the current frame on screen. The pointer is null when the animation file was
    // not found.
    if (movie_ != nullptr) movie_->setPaused(true);
}

void RegistrationView::showForm() {
    stopAnimation();
    pagePanel_->setCurrentWidget(formPage_);
    if (progressPage_ != nullptr) {
        progressPage_->deleteLater();
        // The label, animation and movie are all children of the page being deleted, so their
        // pointers are cleared together with it; the null checks in the status methods rely on
        // that.
        progressPage_ = nullptr;
        statusLabel_ = nullptr;
        animation_ = nullptr;
        movie_ = nullptr;
    }
}

void RegistrationView::showFolderPage(const std::string& shownFolder) {
    folderPage_ = new QWidget(pagePanel_);
    auto* grid = new QGridLayout(folderPage_);
    grid->setContentsMargins(10, 18, 0, 0);
    grid->setVerticalSpacing(4);
    auto* tick = new QLabel(folderPage_);
    if (QPixmap picture(pictureFile(PictureNames::LOGIN_TICK)); !picture.isNull()) tick->setPixmap(picture);
    auto* success = new QLabel(qs(whiteLabel_.REGVIEWPROGRESS_SUCCESSFULL_LABEL), folderPage_);
    success->setWordWrap(true);
    success->setFont(fonts_.getLargeNormalFont());
    grid->addWidget(tick, 0, 0);
    grid->addWidget(success, 0, 1);
    auto* group = new QGroupBox(folderPage_);
    auto* groupGrid = new QGridLayout(group);
    groupGrid->setHorizontalSpacing(20);
    groupGrid->setVerticalSpacing(10);
    auto* configure = new QLabel(qs(whiteLabel_.REGVIEWPROGRESS_CONFIGURE_FOLDER_LABEL), group);
    configure->setWordWrap(true);
    configure->setFont(fonts_.getMediumNormalFont());
    folderField_ = new QLineEdit(qs(shownFolder), group);
    folderField_->setReadOnly(true);
    // Two thirds of the panel in whole numbers, dividing first: a width of 400 gives 133 times 2,
    // so 266.
    folderField_->setMinimumWidth(pagePanel_->width() / 3 * 2);
    browseButton_ = new QPushButton(QStringLiteral("Browse"), group);
    QObject::connect(browseButton_, &QPushButton::clicked, this, [this] {
        if (registration_) registration_->browse();
    });
    auto* helpText = new QLabel(qs(L::HELP_TEXT_LABEL), group);
    helpText->setWordWrap(true);
    helpText->setFont(fonts_.getSmallNormalFont());
    groupGrid->addWidget(configure, 0, 0, 1, 2);
    groupGrid->addWidget(folderField_, 1, 0);
    groupGrid->addWidget(browseButton_, 1, 1);
    groupGrid->addWidget(helpText, 2, 0, 1, 2);
    grid->addWidget(group, 1, 0, 1, 2);
    pagePanel_->addWidget(folderPage_);

    heading_->setText(QString());
    heading_->setFont(fonts_.getLargeNormalFont());
    // From here on the button means Start Syncing. It is enabled explicitly because it may have
    // been switched off during the login.
    finishing_ = true;
    loginButton_->setEnabled(true);
    loginButton_->setText(qs(L::START_SYNCING_LABEL));
    loginButton_->setFont(fonts_.getMediumNormalFont());
    pagePanel_->setCurrentWidget(folderPage_);
    browseButton_->setFocus();
}

void RegistrationView::setShownFolder(const std::string& shownFolder) {
    // Ignored until the folder page has been built.
    if (folderField_ != nullptr) folderField_->setText(qs(shownFolder));
}

// ---- The launcher's seam ----------------------------------------------------------------

QtRegistrationSeam::QtRegistrationSeam(std::shared_ptr<UiDispatcher> ui, std::shared_ptr<WorkerPool> workers)
    : ui_(std::move(ui)), workers_(workers ? std::move(workers) : fallbackWorkers()) {}

QtRegistrationSeam::~QtRegistrationSeam() = default;

void QtRegistrationSeam::loadRegistrationUI() {
    RegistrationView view(ui_, PropertyHelper::values(), link_,
                          [this](const RegistrationEntries& entries) { startSilent(entries); });
    {
        std::lock_guard lock(window_->mutex);
        // Checked under the same lock that publishes the view. Either the end is seen here and the
        // window never opens, or endRegistrationUI() comes later and its posted task finds the
        // view.
        if (window_->ending) {
            registrationViewLog()->info("The agent ends: the registration window does not open");
            return;
        }
        window_->view = &view;
    }
    // The lock is released before this call, because the posted close runs inside this loop on the
    // same thread and takes the same mutex.
    view.loadRegistrationUI();
    std::lock_guard lock(window_->mutex);
    // Cleared while the view still exists: it is a local declared before the lock, so it is
    // destroyed after this.
    window_->view = nullptr;
}

void QtRegistrationSeam::endRegistrationUI() {
    {
        std::lock_guard lock(window_->mutex);
        // Set before the task is posted, so a window that has not opened yet is refused as well.
        // The task holds the shared record, not the seam.
        window_->ending = true;
    }
    // Runs between two of the window's events: the work of a click (Start
    // Syncing writing the settings) is never cut short.
    ui_->post([window = window_] {
        RegistrationView* view = nullptr;
        {
            std::lock_guard lock(window->mutex);
            view = window->view;
        }
        // Used outside the lock, which works because the view is published, cleared and destroyed
        // on the thread this task runs on.
        if (view != nullptr) view->closeAsTheAgentEnds();
    });
}

void QtRegistrationSeam::startSilentRegistration(const std::string& cloudName, const std::string& deviceName,
                                                 const std::string& userName) {
    // The parameters arrive as cloud, device, user but the entries want cloud, user, password,
    // device. A silent start has no password, so that one is empty.
    startSilent({cloudName, userName, "", deviceName});
}

void QtRegistrationSeam::startSilent(const RegistrationEntries& entries) {
    RegistrationProgressView::Hooks hooks;
    hooks.silent = link_.silent;
    hooks.leaveSilentMode = link_.leaveSilentMode;
    hooks.certName = link_.certName;
    // The hook builds widgets and blocks in their loop, so it must be called on the user-interface
    // thread, not from the worker.
    if (link_.hasDisplay) hooks.loginWindow = [this] { loadRegistrationUI(); };
    // No pages, message service or folder chooser: a silent run has no window to work on.
    auto run = std::make_shared<RegistrationProgressView>(nullptr, ui_, nullptr, nullptr, PropertyHelper::values(),
                                                          entries, std::move(hooks));
    {
        std::lock_guard lock(silent_->mutex);
        // started stays true after the run has ended, until awaitSilentRegistration() collects the
        // result, so a second start is refused in that interval too.
        if (silent_->started) {
            registrationViewLog()->warn("A silent registration runs already");
            return;
        }
        silent_->started = true;
        silent_->ended = false;
        silent_->failure.reset();
    }
    // Ends as ended also when the pool drops it unrun (the agent ending).
    std::shared_ptr<int> end(new int(0), [silent = silent_, ui = ui_](int* p) {
        // The number carries nothing; what counts is this deleter, which runs when the job holding
        // the pointer is destroyed, whether it ran or not.
        delete p;
        std::lock_guard guard(silent->mutex);
        silent->ended = true;
        // Posted while the mutex is held, so the dispatcher must queue the task and not run it on
        // the spot: the task locks the same mutex. A null waiting means nobody is in the loop, and
        // a later wait sees ended and returns at once.
        ui->post([silent] {
            std::lock_guard inner(silent->mutex);
            if (silent->waiting != nullptr) silent->waiting->quit();
        });
    });
    workers_->post([run, end = std::move(end), silent = silent_](std::stop_token) {
        // Runs without the lock, since it can take long and the waiting thread needs the mutex.
        // The failure is stored before the job and its end pointer are destroyed, so a woken
        // waiter finds it in place.
        run->run();
        std::lock_guard lock(silent->mutex);
        silent->failure = run->failure();
    });
}

std::optional<std::string> QtRegistrationSeam::awaitSilentRegistration() {
    std::unique_lock lock(silent_->mutex);
    // Nothing was started, or the result was already collected by an earlier call.
    if (!silent_->started) return std::nullopt;
    if (!silent_->ended) {
        QEventLoop loop;
        // Set under the lock that showed the run as not ended, so the deleter cannot slip in
        // between unseen. Its quit task runs on this same thread, hence only inside exec(), and
        // cannot arrive too early and be lost.
        silent_->waiting = &loop;
        lock.unlock();
        loop.exec();
        lock.lock();
        silent_->waiting = nullptr;
    }
    // Frees the seam for another silent run.
    silent_->started = false;
    // Empty both when the run reported no failure and when the pool dropped the job unrun.
    return silent_->failure;
}

}  // namespace quillon
