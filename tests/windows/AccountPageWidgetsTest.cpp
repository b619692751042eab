// The account page, the hand-filled support form and the media page,
// offscreen, with recorded boxes and fake requests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <future>

#include "QtTestWindow.h"
#include "db/DatabaseBootstrap.h"
#include "db/DbTestSupport.h"
#include "db/MediaDAO.h"
#include "model/PropertyHelper.h"
#include "settings/SettingHelper.h"
#include "status/SupportHelper.h"
#include "windows/AccountManagementView.h"
#include "windows/BackupManagerView.h"
#include "windows/MediaManagementView.h"
#include "windows/SupportDialog.h"
#include "windows/model/SupportFormModel.h"

namespace quillon {
namespace {

using Box = RecordingMessageService::Box;
using Kind = RecordingMessageService::Kind;

// Drives the account page, the support form and the media page as real widgets, with recorders for
// message boxes and opened links and with lambdas in place of the slow requests. Each test fills a
// Services struct, builds the widget on it, acts on it, and reads the outcome from the widget and
// the recorders. Results of requests come back through the event loop, so tests wait with
// processEventsUntil instead of checking right after a click. The application has to exist before
// the first QWidget, which is why SetUp makes it first. The settings and the support request id
// are shared by the tests and are reset on both sides of each.
class AccountPageWidgets : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::offscreenApplication();
        SettingHelper::restoreInitialValues();
        SupportHelper::setSupportRequestId(std::nullopt);
    }
    void TearDown() override {
        SettingHelper::restoreInitialValues();
        SupportHelper::setSupportRequestId(std::nullopt);
    }
    // The recorders are shared with the widget through Services, so they can still be read after
    // the widget has been deleted.
    std::shared_ptr<RecordingMessageService> boxes = std::make_shared<RecordingMessageService>(true);
    std::shared_ptr<RecordingLinkOpener> links = std::make_shared<RecordingLinkOpener>();
};

TEST_F(AccountPageWidgets, TheAccountValuesAreShownAsPlainText) {
    SettingHelper::setCloudName(Text("<b>acme</b>"));
    SettingHelper::setUserName(std::nullopt);
    // No delete follows for the page: the window is passed as its parent, and a Qt parent deletes
    // its children.
    QWidget window;
    AccountManagementView::Services services;
    services.boxes = boxes;
    services.links = links;
    auto* page = new AccountManagementView(&window, services);

    // The indexes below depend on the order of the children: the cloud label comes first, the user
    // label second.
    auto labels = page->accountGroup()->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 4);
    EXPECT_EQ(page->accountGroup()->title().toStdString(), "Account Details");
    EXPECT_EQ(labels[0]->text().toStdString(), "Connected to <b>acme</b>");
    // text() returns the same string whatever the format, so only this check shows that the tags
    // are drawn as letters and not rendered as bold type.
    EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
    EXPECT_EQ(labels[1]->text().toStdString(), "Connected as null");
    EXPECT_EQ(page->aboutLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(page->aboutLabel()->text().toStdString(), AccountModel::aboutText());
    EXPECT_EQ(page->decoupleButton()->text().toStdString(), AccountModel::decoupleCaption());
    // The target is only "#". The address that is really opened is put together after the request,
    // when its id is known, as the next test shows.
    EXPECT_EQ(page->supportLink()->text().toStdString(), "<a href=\"#\">Support Request</a>");

    // After disposal the accessors have to answer null, so that no caller gets a pointer to a
    // deleted widget.
    page->disposeAllAccountWidgets();
    EXPECT_EQ(page->accountGroup(), nullptr);
    EXPECT_EQ(page->decoupleButton(), nullptr);
}

TEST_F(AccountPageWidgets, TheWindowTakesNoInputWhileTheSupportRequestRuns) {
    // Holds the request open for as long as the test needs to look at the window, without
    // depending on any sleep.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> asked{false};
    QWidget window;
    AccountManagementView::Services services;
    services.boxes = boxes;
    services.links = links;
    // This has to run off the main thread: it blocks until release is set, and the main thread
    // sets it only after it has seen asked. Run on the main thread it would wait forever.
    services.sendSupportRequest = [&, released] {
        asked = true;
        released.wait();
        // The id is set before the result is returned, so it is there when the page builds the
        // mail link; "SR-5" is expected in the subject below.
        SupportHelper::setSupportRequestId(Text("SR-5"));
        return SupportHelper::RESULT_SENT;
    };
    auto* page = new AccountManagementView(&window, services);
    window.show();

    // A mouse click on the link's first letters, as the user makes it.
    QLabel* link = page->supportLink();
    // The click point is worked out from the label's geometry, which is of use only once the
    // window has been laid out.
    ASSERT_TRUE(testing::processEventsUntil([&] { return link->isVisible() && link->width() > 0; }));
    // A click beside the words activates nothing, and the label may be wider than they are. The
    // width of "Su" from the left edge lands just after the second letter, at half height.
    const QPointF at(link->contentsRect().left() + link->fontMetrics().horizontalAdvance(QStringLiteral("Su")),
                     link->contentsRect().center().y());
    // A link is activated by a press followed by a release. The button state differs: the left
    // button is held during the press and no longer held at the release.
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent click(type, at, link->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(link, &click);
    }
    ASSERT_TRUE(testing::processEventsUntil([&] { return asked.load(); }));
    // The request is still blocked here, so this is the state during the run: disabled, yet still
    // on the screen.
    EXPECT_FALSE(window.isEnabled());
    EXPECT_TRUE(window.isVisible());
    release.set_value();
    // The opened link is the last visible effect of the request, so the window must be enabled
    // again by then.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !links->links().empty(); }));
    EXPECT_TRUE(window.isEnabled());
    EXPECT_EQ(links->links().at(0), AccountModel::mailLink(PropertyHelper::values().HELP_LINK_SEND_MAIL, Text("SR-5")));
}

TEST_F(AccountPageWidgets, TheSupportFormChecksItsFieldsBeforeSending) {
    // Atomic, so that it may be raised from whichever thread runs the request.
    std::atomic<int> sent{0};
    QWidget window;
    SupportDialog::Services services;
    services.boxes = boxes;
    services.sendSupportRequest = [&] {
        ++sent;
        return SupportHelper::RESULT_FAILED;
    };
    auto* form = new SupportDialog(&window, services);
    // The form deletes itself when it closes, so alive turning null is the sign that it closed.
    // The raw pointer must not be used after that.
    form->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<SupportDialog> alive(form);
    form->open();
    EXPECT_TRUE(form->attachLogs()->isChecked());

    // Two attempts that must stop at the checks: the first with the fields empty, the second with
    // all of them filled but a plus sign in the address. Each leaves one box, in this order, and
    // the form stays open for the next try.
    form->send();
    form->addressField()->setText(QStringLiteral("alice+@example.com"));
    form->topicField()->setText(QStringLiteral("Backup"));
    form->descriptionField()->setPlainText(QStringLiteral("It stopped."));
    form->send();
    EXPECT_EQ(boxes->boxes(), (std::vector<Box>{{Kind::Warning, "Support Request", SupportFormModel::EMPTY_FIELDS},
                                                {Kind::Warning, "Incorrect Email Id",
                                                 "The email id provided is not in the expected format."}}));
    EXPECT_EQ(sent.load(), 0);

    form->addressField()->setText(QStringLiteral("alice@example.com"));
    form->send();
    // Two boxes come from the refused attempts, so the third is the answer to the request that was
    // sent.
    ASSERT_TRUE(testing::processEventsUntil([&] { return boxes->boxes().size() == 3; }));
    EXPECT_EQ(boxes->boxes().back(), (Box{Kind::Warning, "Request Failed", "Failed to send logs.\n"}));
    EXPECT_EQ(sent.load(), 1);
    // A failed request closes the form as well.
    ASSERT_TRUE(testing::processEventsUntil([&] { return alive.isNull(); }));
}

TEST_F(AccountPageWidgets, TheMediaPageCutsLongPathsAndKeepsThemInTheTooltip) {
    testing::DbFolder db;
    initiateAndCreateDatabases(db.files);
    auto dao = std::make_shared<MediaFolderDAOImpl>(db.files.mediaDb);
    MediaFolderTO music;
    music.folderPath = "/home/alice/Music/My Collection";
    music.mediaType = "Music";
    ASSERT_TRUE(dao->insertAParentFolder(music));

    QWidget window;
    MediaManagementView::Services services;
    services.boxes = boxes;
    services.dao = dao;
    services.checkMediaHub = [] { return false; };
    services.driveMounted = [] { return false; };
    auto* page = new MediaManagementView(&window, services);
    // The path has 31 characters; the field keeps the first 22 and adds three dots, 25 in all. The
    // full path remains readable in the tooltip.
    EXPECT_EQ(page->pathField(0)->text().toStdString(), "/home/alice/Music/My C...");
    EXPECT_EQ(page->pathField(0)->toolTip().toStdString(), "/home/alice/Music/My Collection");
    // Only a Music folder was stored, so the second field stays empty.
    EXPECT_EQ(page->pathField(1)->text().toStdString(), "");

    // The status is waited for through the event loop. Both checks answer false here, which leads
    // to DISABLED and to the "Map Drive" caption.
    ASSERT_TRUE(testing::processEventsUntil([&] { return page->status() == "DISABLED"; }));
    EXPECT_EQ(page->statusLabel()->text().toStdString(), "Media Hub Status  : DISABLED");
    EXPECT_EQ(page->hubButton()->text().toStdString(), "Map Drive");
    // With the hub disabled the button only explains why it cannot map the drive.
    page->hubButton()->click();
    EXPECT_EQ(boxes->boxes(), (std::vector<Box>{{Kind::Warning, "Media Hub not configured",
                                                 "Media hub is not enabled, please contact your cloud "
                                                 "administrator"}}));
}

}  // namespace
}  // namespace quillon
