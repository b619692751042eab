// The hand-filled support form's checks and the media page's path text.
#include <gtest/gtest.h>

#include "status/SupportHelper.h"
#include "windows/model/SupportFormModel.h"

namespace quillon {
namespace {

// An empty address also fails the address pattern, so the first row proves the order: a blank
// field gets the empty-fields notice and never the one about the address format.
TEST(SupportForm, EmptyFieldsComeFirstThenTheAddress) {
    const ChooserNotice empty{"Support Request", SupportFormModel::EMPTY_FIELDS};
    const ChooserNotice badAddress{"Incorrect Email Id", "The email id provided is not in the expected format."};
    struct Case {
        const char *address, *topic, *description;
        std::optional<ChooserNotice> notice;
    };
    const Case cases[] = {
        {"", "topic", "text", empty},
        {"a@example.com", "", "text", empty},
        {"a@example.com", "topic", "", empty},
        {"", "", "", empty},
        {"not an address", "topic", "text", badAddress},
        {"a@example.com", "topic", "text", std::nullopt},
    };
    // The notice is optional: a form with nothing to complain about yields nullopt, not a notice
    // with blank texts.
    for (const auto& c : cases) {
        EXPECT_EQ(SupportFormModel::check(c.address, c.topic, c.description), c.notice) << c.address;
    }
}

TEST(SupportForm, AddressTable) {
    // The rows fix the ends of each part: the local part may end in a dot, an underscore or a
    // hyphen but not in a plus. The row with a trailing newline needs the whole text to match,
    // since some pattern matchers let an end anchor stop before a final newline.
    const std::pair<const char*, bool> cases[] = {
        {"alice@example.com", true},
        {"a.b+c@mail.example.org", true},
        {"a_b-@x.io", true},
        {"first.last.@example.co", true},
        {"x@a.b.cd", true},
        {"alice", false},
        {"alice@", false},
        {"@example.com", false},
        {"alice+@example.com", false},  // the local part does not end with "+"
        {"alice@example", false},       // no dot-terminated word
        {"alice@example.c", false},     // the last word has two characters or more
        {"al ice@example.com", false},
        {"alice@@example.com", false},
        {"alice@exa mple.com", false},
        {"alice@example.com\n", false},
    };
    for (const auto& [address, valid] : cases) EXPECT_EQ(SupportFormModel::validAddress(address), valid) << address;
}

TEST(SupportForm, TheOutcomeBoxNamesTheRequestId) {
    EXPECT_EQ(SupportFormModel::outcome(SupportHelper::RESULT_SENT, Text("SR-4")),
              (ChooserNotice{"Support Request Raised Successfully",
                             "Thank you for contacting Corvana Support.\nSR-4\n Please note this for all future "
                             "correspondence."}));
    // The request id is passed here too, but a failed request must not show it: the box holds the
    // failure text alone.
    EXPECT_EQ(SupportFormModel::outcome(SupportHelper::RESULT_FAILED, Text("SR-4")),
              (ChooserNotice{"Request Failed", "Failed to send logs.\n"}));
}

TEST(MediaPage, ThePathFieldShowsTwentyTwoCharactersAndAnEllipsis) {
    // The first path has 31 characters. The cut keeps 22, up to the "C" of "Collection", and then
    // adds the three dots, so a shortened text is 25 characters long. The row with "ä" keeps 23
    // bytes for the same 22 characters.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/alice/Music/My Collection", "/home/alice/Music/My C..."},
        {"/home/alice/Music/1234", "/home/alice/Music/1234"},  // exactly 22: whole
        {"/srv/m", "/srv/m"},
        {"", ""},
        // Characters, not bytes: "ä" is two bytes and one character.
        {"/home/\xc3\xa4lice/Music/My Collection", "/home/\xc3\xa4lice/Music/My C..."},
    };
    for (const auto& [path, shown] : cases) EXPECT_EQ(MediaModel::shortPath(path), shown) << path;
}

}  // namespace
}  // namespace quillon
