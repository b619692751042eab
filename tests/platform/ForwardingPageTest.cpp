#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "platform/FakePlatform.h"
#include "platform/ForwardingPage.h"
#include "support/ForwardedAddress.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon::platform {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

mode_t modeOf(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

uid_t ownerOf(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

class ForwardingPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.home = (dir / "home").string();
        stdfs::create_directories(fake.home);
        stdfs::create_directory(runtime);
        stdfs::permissions(runtime, stdfs::perms::owner_all);
        fake.env["XDG_RUNTIME_DIR"] = runtime.string();
    }
    stdfs::path pages() const { return runtime / FORWARDING_PAGE_FOLDER; }

    testing::TempDir dir;
    stdfs::path runtime = dir / "run user";
    FakePlatform fake = FakePlatform::forLinux();
    ScopedPlatform scoped{fake};
};

// Whatever the address holds, it fills the page's two address slots and
// nothing else: the page around them is the same as for a plain address,
// and the browser reaches the address with only the bytes that could end
// the attribute or start markup percent-encoded.
TEST_F(ForwardingPageTest, TheAddressCannotAddMarkupOrScriptToThePage) {
    struct Case {
        std::string address;
        std::string reached;
    };
    const std::vector<Case> cases = {
        {"https://cloud:8443/portal/auth?c=a%20b&u=x%40y&t=tok&url=files&param=",
         "https://cloud:8443/portal/auth?c=a%20b&u=x%40y&t=tok&url=files&param="},
        {"https://c/\"><script>alert(1)</script>", "https://c/%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
        {"https://c/?t=' onmouseover='x", "https://c/?t=%27%20onmouseover=%27x"},
        {"https://c/?a=1&amp;b=&lt;&#34;", "https://c/?a=1&amp;b=&lt;&#34;"},
        {"https://c/\\\n\r\t\x01`{|}^\xc3\xa9", "https://c/%5C%0A%0D%09%01%60%7B%7C%7D%5E%C3%A9"},
        {"http://c/</a></p><!--", "http://c/%3C/a%3E%3C/p%3E%3C!--"},
    };
    const std::string plain = forwardingPageText("https://plain/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string page = forwardingPageText(c.address);
        std::string slots = c.reached;
        for (std::size_t at = 0; (at = slots.find('&', at)) != std::string::npos; at += 5)
            slots.replace(at, 1, "&amp;");
        std::string around = page;
        int filled = 0;
        for (std::size_t at = 0; (at = around.find(slots, at)) != std::string::npos; ++filled)
            around.replace(at, slots.size(), "https://plain/");
        EXPECT_EQ(filled, 2);
        EXPECT_EQ(around, plain);
        EXPECT_EQ(slots.find_first_of("\"'<>\\ \n"), std::string::npos);
        EXPECT_EQ(testing::attributeValue(slots), c.reached);
    }
    for (const std::string address : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", " https://c/"})
        EXPECT_THROW(forwardingPageText(address), std::invalid_argument) << address;
}

TEST_F(ForwardingPageTest, ThePageIsAFileOnlyTheUserReadsInAFolderOfTheirsAndLeadsToTheAddress) {
    const std::string address = "https://cloud/portal/auth?c=acme&u=ann&t=s3cret&url=files&param=";
    const ForwardingPage page = writeForwardingPage(address);
    EXPECT_EQ(page.file.parent_path(), pages());
    EXPECT_EQ(page.file.extension(), ".html");
    EXPECT_EQ(modeOf(pages()), 0700u);
    EXPECT_EQ(modeOf(page.file), 0600u);
    EXPECT_EQ(ownerOf(page.file), ::geteuid());
    // The folder's blank is encoded in the URL; the URL itself holds no token.
    EXPECT_EQ(page.url, "file://" + runtime.parent_path().string() + "/run%20user/" + FORWARDING_PAGE_FOLDER + "/" +
                            page.file.filename().string());
    EXPECT_EQ(page.url.find("s3cret"), std::string::npos);
    EXPECT_EQ(testing::forwardedAddress(page.url), address);
    // Nothing else is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(stdfs::directory_iterator(pages()), stdfs::directory_iterator()), 1);

    // Each page is a new file; a folder of ours left open to others is
    // closed again.
    stdfs::permissions(pages(), stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_exec);
    const ForwardingPage second = writeForwardingPage(address);
    EXPECT_NE(second.file, page.file);
    EXPECT_EQ(modeOf(pages()), 0700u);
}

// The folder is never one the user does not own alone: a link in its place
// is refused (what it leads to stays as it was), as is a folder of another
// user; a base folder that is not the user's alone is passed over for the
// user's cache folder, as is a missing one.
TEST_F(ForwardingPageTest, AFolderThatIsNotTheUsersAloneIsNeverUsed) {
    const std::string address = "https://cloud/?t=s3cret";
    const stdfs::path elsewhere = dir / "elsewhere";
    stdfs::create_directory(elsewhere);
    stdfs::create_directory_symlink(elsewhere, pages());
    EXPECT_THROW(writeForwardingPage(address), std::system_error);
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
    stdfs::remove(pages());

    if (testing::OtherUserClient::possible()) {
        stdfs::create_directory(pages());
        ASSERT_EQ(::chown(pages().c_str(), testing::OtherUserClient::UID, testing::OtherUserClient::UID), 0);
        EXPECT_THROW(writeForwardingPage(address), std::system_error);
        EXPECT_TRUE(stdfs::is_empty(pages()));
        stdfs::remove(pages());
    }

    const stdfs::path cachePages = stdfs::path(fake.home) / ".cache" / FORWARDING_PAGE_FOLDER;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no runtime folder", [&] { fake.env.erase("XDG_RUNTIME_DIR"); }},
        {"an empty one", [&] { fake.env["XDG_RUNTIME_DIR"] = ""; }},
        {"one others may write to",
         [&] {
             fake.env["XDG_RUNTIME_DIR"] = runtime.string();
             stdfs::permissions(runtime, stdfs::perms::all);
         }},
        {"a missing one", [&] { fake.env["XDG_RUNTIME_DIR"] = (dir / "missing").string(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const ForwardingPage page = writeForwardingPage(address);
        EXPECT_EQ(page.file.parent_path(), cachePages);
        EXPECT_EQ(modeOf(cachePages), 0700u);
        EXPECT_EQ(modeOf(page.file), 0600u);
        EXPECT_EQ(testing::forwardedAddress(page.url), address);
        EXPECT_FALSE(stdfs::exists(pages()));
    }
}

TEST_F(ForwardingPageTest, PagesGoOnceTheirTimeHasPassed) {
    const std::string address = "https://cloud/?t=s3cret";
    // A page past its time is removed by the next page written; a recent
    // one stays.
    const ForwardingPage old = writeForwardingPage(address);
    const ForwardingPage recent = writeForwardingPage(address);
    const timespec past[2] = {{::time(nullptr) - 2 * FORWARDING_PAGE_LIFETIME.count(), 0},
                              {::time(nullptr) - 2 * FORWARDING_PAGE_LIFETIME.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.file.c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
    const ForwardingPage next = writeForwardingPage(address);
    EXPECT_FALSE(stdfs::exists(old.file));
    EXPECT_TRUE(stdfs::exists(recent.file));
    EXPECT_TRUE(stdfs::exists(next.file));

    // The removers: a thread of this process, and a process that outlives
    // its starter.
    removeForwardingPageLater(recent.file, 100ms);
    removeForwardingPageAfterExit(next.file, 100ms);
    EXPECT_TRUE(testing::eventually([&] { return !stdfs::exists(recent.file); }, 10s));
    EXPECT_TRUE(testing::eventually([&] { return !stdfs::exists(next.file); }, 10s));
}

}  // namespace
}  // namespace quillon::platform
