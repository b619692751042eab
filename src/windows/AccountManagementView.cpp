/*
 * Builds the account page and wires its button and link to an AccountActions object. The
 * constructor fills empty services with defaults, copies them into the actions, and only then
 * builds the widgets, whose clicks go to actions_. The actions report back through setBusy, which
 * blocks the window's input. The about box is separate from the connection group and the decouple
 * row, so these two can be removed while it stays.
 */
#include "windows/AccountManagementView.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "windows/BackupManagerView.h"
#include "windows/LinkLabel.h"
#include "windows/QtMessageService.h"
#include "windows/QtText.h"

namespace quillon {

namespace {
// A label that shows its text as it is (no markup), wrapping.
QLabel* plainLabel(const std::string& text, const QFont& font) {
    // Made without a parent; the layout it is added to passes it to that layout's widget, which
    // then owns it.
    auto* label = new QLabel(qs(text));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    return label;
}
}  // namespace

bool QtLinkOpener::openLink(const std::string& link) {
    // The link is taken as already percent-encoded, so an escape such as %20 is kept rather than
    // encoded again.
    return QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(link)));
}

namespace {
AccountManagementView::Services agentServices(std::function<void()> changeAccount) {
    // Only the decouple steps are set here; the other constructor fills in boxes, dispatcher and
    // links.
    AccountManagementView::Services services;
    services.decouple = realDecoupleSteps(std::move(changeAccount));
    return services;
}
}  // namespace

AccountManagementView::AccountManagementView(QWidget* parent, std::function<void()> changeAccount)
    : AccountManagementView(parent, agentServices(std::move(changeAccount))) {}

AccountManagementView::AccountManagementView(QWidget* parent, Services services)
    : QWidget(parent), services_(std::move(services)) {
    if (!services_.boxes) services_.boxes = std::make_shared<QtMessageService>(this);
    if (!services_.ui) services_.ui = mainThreadDispatcher();
    if (!services_.links) services_.links = std::make_shared<QtLinkOpener>();
    AccountActions::Seams seams;
    seams.boxes = services_.boxes;
    seams.ui = services_.ui;
    seams.links = services_.links;
    seams.decouple = services_.decouple;
    seams.sendSupportRequest = services_.sendSupportRequest;
    seams.workers = services_.workers;
    // The weak pointer guards against a late answer: when the page is gone before a request ends,
    // the call does nothing.
    seams.setBusy = [page = QPointer<AccountManagementView>(this)](bool busy) {
        if (AccountManagementView* open = page.data()) open->setBusy(busy);
    };
    actions_ = std::make_unique<AccountActions>(std::move(seams));

    // Must come before the two generate calls, which add to layout(); the cast below also relies
    // on it being a QVBoxLayout.
    new QVBoxLayout(this);
    generateUI();
    generateUISupportdata();
    static_cast<QVBoxLayout*>(layout())->addStretch();
}

AccountManagementView::~AccountManagementView() = default;

void AccountManagementView::generateUI() {
    const AccountLabels labels = AccountModel::labels();
    group_ = new QGroupBox(QString::fromLatin1(AccountModel::GROUP_TITLE), this);
    group_->setFont(fonts_.getMediumBoldFont());
    auto* groupLayout = new QVBoxLayout(group_);
    for (const auto* text : {&labels.connectedTo, &labels.connectedAs, &labels.registeredAs, &labels.lastKnownServer}) {
        groupLayout->addWidget(plainLabel(*text, fonts_.getMediumNormalFont()));
    }
    layout()->addWidget(group_);

    decoupleRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(decoupleRow_);
    row->setContentsMargins(27, 0, 0, 0);
    decouple_ = new QPushButton(qs(AccountModel::decoupleCaption()), decoupleRow_);
    decouple_->setFont(fonts_.getMediumNormalFont());
    row->addWidget(decouple_);
    row->addStretch();
    layout()->addWidget(decoupleRow_);
    connect(decouple_, &QPushButton::clicked, this, [this] { actions_->decouple(); });
}

void AccountManagementView::generateUISupportdata() {
    aboutBox_ = new QWidget(this);
    auto* frame = new QGroupBox(aboutBox_);
    auto* outer = new QVBoxLayout(aboutBox_);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    auto* grid = new QGridLayout(frame);
    about_ = plainLabel(AccountModel::aboutText(), fonts_.getMediumNormalFont());
    grid->addWidget(about_, 0, 0, 1, 2);
    supportLink_ = linkLabel(AccountModel::SUPPORT_LINK);
    supportLink_->setFont(fonts_.getMediumNormalFont());
    grid->addWidget(supportLink_, 1, 0);
    layout()->addWidget(aboutBox_);
    connect(supportLink_, &QLabel::linkActivated, this, [this](const QString&) { actions_->supportRequest(); });
}

void AccountManagementView::disposeAllAccountWidgets() {
    delete group_;
    group_ = nullptr;
    // Takes the decouple button with it as a child, so decouple_ is only set to null and not
    // deleted.
    delete decoupleRow_;
    decoupleRow_ = nullptr;
    decouple_ = nullptr;
}

int AccountManagementView::sendDecoupleRequest() {
    // 0 also stands for a missing step, so that result alone does not tell whether a request was
    // sent.
    return services_.decouple.sendRequest ? services_.decouple.sendRequest() : 0;
}

// window() is the top-level widget, so whatever else lies in the same window is blocked too. Calls
// are not counted: one setBusy(false) enables it again.
void AccountManagementView::setBusy(bool busy) {
    // The window takes no input while the request runs; it keeps painting.
    if (QWidget* top = window()) top->setEnabled(!busy);
}

}  // namespace quillon
