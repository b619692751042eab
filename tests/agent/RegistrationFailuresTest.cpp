// The box and log line of each refused registration, pinned to their texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/RegistrationFailures.h"
#include "model/PropertyHelper.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

// Hands status numbers and a white label to registrationFailureFor and compares the returned
// title, message and log line with texts written out here. The result is optional: a value
// describes the box and its log line, while an empty one means the status counts as no failure.
// Some texts are fixed and others come from the white label, so the table uses invented label
// values, and the last test parses the WL.properties of the source tree to pin the wording that
// ships.
TEST(RegistrationFailures, EachStatusGivesItsBoxAndLogLine) {
    // White-label values of their own, so the table shows which texts come from them.
    const WhiteLabel wl = WhiteLabel::fromProperties({
        {"No-Permissions-Error", "wl no permissions"},
        {"Device-Blocked-From-Access", "wl blocked"},
        {"No-Clouds-Attached-Error", "wl no clouds"},
        {"Device-Registration-Error-Title", "wl unknown title"},
        {"Device-Registration-Error", "wl unknown message"},
    });
    struct Case {
        int status;
        RegistrationFailure failure;
    };
    // Statuses 425, 3 and 120 keep a fixed title and take just the message from the white label;
    // the generic box takes both. So 425 gives "Registration Failed" with "wl no permissions". The
    // match is exact, down to the differing capital in "registering" and the space that ends the
    // generic log line.
    const Case cases[] = {
        {8,
         {"Authentication Error: Invalid credentials", "Please check your login credentials and try again.",
          "registering device failed due to USERNAME_PASSWORD_AUTHENTHICATION_FAILED"}},
        {426,
         {"Registration Failed", "A device with the same name already exists.\n Please enter a different name",
          "Registering device failed due to HTTP_CONFLICTING_DEVICE"}},
        {425,
         {"Registration Failed", "wl no permissions",
          "registering device failed due to HTTP_AUTO_SYNC_BACKUP_DISABLED"}},
        {3, {"Device Blocked", "wl blocked", "registering device failed due to DEVICE_UNAUTHORIZED_CONNECTION"}},
        {120, {"Error:Login Failed", "wl no clouds", "Registering device failed due to USER_NO_CLOUDS_ATTACHED"}},
        {403, {"Access Error", "Account is not active.", "Registering device failed due to USER_ACCOUNT_NOT_ACTIVE"}},
        {1012,
         {"Server Error", "Service is unavailable.\nPlease contact administrator",
          "Registering device failed due to SERVICE_UNAVAILABLE"}},
        // A server error, no or an unreadable answer, anything unknown: the generic box.
        {20, {"wl unknown title", "wl unknown message", "Registering device failed due to undefined exception "}},
        {80, {"wl unknown title", "wl unknown message", "Registering device failed due to undefined exception "}},
        {0, {"wl unknown title", "wl unknown message", "Registering device failed due to undefined exception "}},
        {-1, {"wl unknown title", "wl unknown message", "Registering device failed due to undefined exception "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto failure = registrationFailureFor(c.status, wl);
        // Dereferencing an empty optional is undefined, so a missing failure has to end the test
        // before the comparison below.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(*failure, c.failure);
    }
}

// An empty result differs from the generic box: an unlisted status such as 0 still yields a
// failure, while 30 and 409 yield none, even with a white label that has no entries.
TEST(RegistrationFailures, RegisteredAndAnotherDeviceAreNoFailures) {
    const WhiteLabel wl = WhiteLabel::fromProperties({});
    EXPECT_FALSE(registrationFailureFor(30, wl).has_value());
    EXPECT_FALSE(registrationFailureFor(409, wl).has_value());
}

TEST(RegistrationFailures, TheShippedWhiteLabelTextsFillTheGenericBox) {
    const std::string text = testing::readFile(testing::sourceTree() / "resources" / "WL.properties");
    const WhiteLabel wl = WhiteLabel::fromProperties(parseProperties(text));
    // 80 falls to the generic box, whose title and message both come from the white label, so one
    // status checks both shipped texts.
    const auto failure = registrationFailureFor(80, wl);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->title, "Authentication Error: Unknown cloud");
    EXPECT_EQ(failure->message, "Please check your Corvana Installation name and try again");
    // A cloud out of reach on the network is told with the shipped text for that.
    const RegistrationFailure unreachable = cloudNotReachableFailure(wl);
    EXPECT_EQ(unreachable.title, "Cloud Not Reachable");
    EXPECT_EQ(unreachable.message,
              "Unable to connect to the server. Please check the network connection and try again.");
    // Just the message is compared, since the title for 425 does not depend on the white label.
    EXPECT_EQ(registrationFailureFor(425, wl)->message,
              "This user configuration is incomplete.\n Please contact your administrator.");
}

}  // namespace
}  // namespace quillon
