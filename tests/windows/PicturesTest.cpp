// The pictures the windows and the tray load: every name of the agent's list
// is shipped and readable, the tray's states differ, names given as
// "resource/img/..." are found from any working folder, and a paging button
// without its picture shows its text.

#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <QPushButton>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "SettingsWindowFixture.h"
#include "model/PictureFiles.h"
#include "model/PictureNames.h"
#include "model/PropertyHelper.h"
#include "support/TempDir.h"
#include "windows/ActivityHistoryView.h"

namespace quillon {
namespace {

// Decodes the picture files in the source tree and checks them against the names in PictureNames
// and in the white label properties. The later tests turn to lookup: PictureFiles::locate is given
// names in several forms, and ActivityHistoryView is built with and without its pictures. Both
// steer the lookup through the RESOURCE_DIR_ENV environment variable, which has to be set before
// the code that loads pictures runs.
std::filesystem::path shipped(std::string_view name) {
    return testing::sourceTree() / "resources" / "img" / name;
}

// Returns the decoded frames in order: one for a still picture, several for an animation, none if
// the file cannot be read.
std::vector<QImage> frames(const std::filesystem::path& file) {
    QImageReader reader(QString::fromStdString(file.string()));
    std::vector<QImage> out;
    while (reader.canRead()) {
        QImage frame = reader.read();
        // A frame that fails to decode ends the loop, keeping the frames read so far.
        if (frame.isNull()) break;
        // QImage comparison also looks at the pixel format, so a common format makes sure that a
        // difference lies in the size or the pixels.
        out.push_back(frame.convertToFormat(QImage::Format_ARGB32));
    }
    return out;
}

TEST(ShippedPictures, EveryPictureTheAgentLoadsIsShippedAndReadable) {
    testing::offscreenApplication();
    for (std::string_view name : PictureNames::ALL) {
        SCOPED_TRACE(std::string(name));
        ASSERT_TRUE(std::filesystem::is_regular_file(shipped(name)));
        const auto read = frames(shipped(name));
        // Fatal because front() on an empty vector is undefined; it also ends the test, leaving
        // later names unchecked.
        ASSERT_FALSE(read.empty());
        EXPECT_GE(read.front().width(), 16);
        EXPECT_GE(read.front().height(), 16);
    }
}

TEST(ShippedPictures, TheShippedWhiteLabelNamesOnlyListedPictures) {
    const auto whiteLabel = WhiteLabel::fromProperties(
        parseProperties(testing::readFile(testing::sourceTree() / "resources" / "WL.properties")));
    // Listed by hand, so a new picture field in WhiteLabel is not checked until it is added here.
    const std::vector<std::string> named = {whiteLabel.SYS_TRAY_ICON,         whiteLabel.NO_INTERNET_ICON,
                                            whiteLabel.TASK_BAR_ICON,         whiteLabel.SYS_TRAY_CURRENT_SYNCING_ICON,
                                            whiteLabel.SHORTCUT_FOLDER_IMAGE, whiteLabel.REG_VIEW_SEARCH_GIF,
                                            whiteLabel.REG_VIEW_VALIDATE_ICON};
    for (const auto& name : named) {
        // An empty entry names no picture and has nothing to look up.
        if (name.empty()) continue;
        EXPECT_NE(std::find(PictureNames::ALL.begin(), PictureNames::ALL.end(), name), PictureNames::ALL.end()) << name;
    }
}

TEST(ShippedPictures, TheTrayStatesAndTheAnimationsDiffer) {
    testing::offscreenApplication();
    const auto idle = frames(shipped(PictureNames::TRAY));
    const auto offline = frames(shipped(PictureNames::TRAY_OFFLINE));
    // The idle and offline icons must be stills, while the animations below need at least two
    // frames, the first two of them different.
    ASSERT_EQ(idle.size(), 1u);
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_NE(idle.front(), offline.front());
    for (const char* animation : {PictureNames::TRAY_SYNCING, PictureNames::LOGIN_SEARCH}) {
        SCOPED_TRACE(animation);
        const auto read = frames(shipped(animation));
        ASSERT_GE(read.size(), 2u);
        EXPECT_NE(read[0], read[1]);
    }
    EXPECT_NE(frames(shipped(PictureNames::TRAY_SYNCING)).front(), idle.front());
}

// The resource/img prefix, with either kind of slash, and a bare name lead to the img folder under
// the root. An absolute path and a path under another folder come back unchanged. None of these
// files is created, so the answer does not depend on their existence.
TEST(ShippedPictures, PicturesNamedUnderResourceImgAreFoundFromAnyWorkingFolder) {
    testing::TempDir resources;
    testing::ScopedEnv root{PictureFiles::RESOURCE_DIR_ENV, resources.path().string()};
    const auto inRoot = resources / "img" / "Tray.png";
    const auto absolute = (resources / "elsewhere.png").string();
    struct Case {
        std::string given;
        std::filesystem::path found;
    };
    const Case cases[] = {
        {"resource/img/Tray.png", inRoot},
        {"resource\\img\\Tray.png", inRoot},
        {"Tray.png", inRoot},
        {absolute, absolute},
        {"other/Tray.png", "other/Tray.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(PictureFiles::locate(c.given), c.found) << c.given;
}

class PagingButtonsTest : public testing::SettingsWindowFixture {};

TEST_F(PagingButtonsTest, AButtonWithoutItsPictureShowsItsText) {
    struct Case {
        bool picturesThere;
        std::vector<std::string> texts;
    };
    testing::TempDir empty;
    const Case cases[] = {
        {true, {"", "", "", ""}},
        {false, {"First", "Previous", "Next", "Last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picturesThere);
        // Lives for one iteration, so the override is gone before the next case, and being
        // declared before the view it is in force while the view is built.
        std::optional<testing::ScopedEnv> noPictures;
        if (!c.picturesThere) noPictures.emplace(PictureFiles::RESOURCE_DIR_ENV, empty.path().string());
        QWidget parent;
        // Declared after its parent, so it is destroyed first and detaches itself; in the opposite
        // order the parent would try to delete an object on the stack.
        ActivityHistoryView view(&parent);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(view.button(i)->text().toStdString(), c.texts[static_cast<std::size_t>(i)]);
            // Checked along with the text, so a button shows either an icon or its label, never
            // both or neither.
            EXPECT_EQ(view.button(i)->icon().isNull(), !c.picturesThere);
        }
    }
}

}  // namespace
}  // namespace quillon
