// Address building, percent-encoding and the Base64 form of header values.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/BaseAdapter.h"
#include "platform/Log.h"

namespace quillon {
namespace {

// Checks how the adapter turns a host, an optional port and a path into a URI, and how it and two
// HTTP value types treat text. Each UriCase row goes through formHttpsUri in one loop; an expected
// nullopt means that no URI may come out. The fixture resets the adapter's static scheme before
// each of its tests, so no test depends on an earlier one. The header and reply tests at the end
// need no adapter and use no fixture.
struct UriCase {
    const char* name;
    // A std::string, since some rows hold a NUL in the middle, where a C string would end and hide
    // the rest from the check.
    std::string host;
    // nullopt picks the overload without a port; 0 is a real value and appears in the result as
    // ":0".
    std::optional<int> port;
    std::string path;
    Text expected;
};

class UriTest : public ::testing::Test {
  protected:
    void SetUp() override { BaseAdapter::resetSchemeForTesting(); }
    BaseAdapter adapter{"acme", "/nonexistent/keystore.pem"};
};

TEST_F(UriTest, HttpsFormsEncodeThePath) {
    // The non-ASCII blank row splits its literal before "b" because a hex escape takes every hex
    // digit that follows: "\xA0b" would be read as one escape. Expected escapes work on UTF-8
    // bytes, so U+00A0 becomes %C2%A0.
    const std::vector<UriCase> cases = {
        {"cloud path", "acme.example", std::nullopt, "/ossory/cloud/acme/backup/base/all",
         "https://acme.example/ossory/cloud/acme/backup/base/all"},
        {"cloud path with port", "acme.example", 8443, "/ossory/cloud/acme/backup/base/all",
         "https://acme.example:8443/ossory/cloud/acme/backup/base/all"},
        {"blank", "h", std::nullopt, "/a b", "https://h/a%20b"},
        {"percent", "h", std::nullopt, "/100%", "https://h/100%25"},
        {"hash", "h", std::nullopt, "/x#y", "https://h/x%23y"},
        {"question mark", "h", std::nullopt, "/x?y", "https://h/x%3Fy"},
        {"kept punctuation", "h", std::nullopt, "/-_.!~*'();:@&=+$,/", "https://h/-_.!~*'();:@&=+$,/"},
        {"other ASCII", "h", std::nullopt, "/a\\b\"c<d>e[f]g{h}|^`",
         "https://h/a%5Cb%22c%3Cd%3Ee%5Bf%5Dg%7Bh%7D%7C%5E%60"},
        {"control", "h", std::nullopt, "/a\tb\x7f", "https://h/a%09b%7F"},
        {"non-ASCII letters stay", "h", std::nullopt, "/B\xC3\xBCro/\xE6\x96\x87",
         "https://h/B\xC3\xBCro/\xE6\x96\x87"},
        {"non-ASCII blank", "h", std::nullopt,
         "/a\xC2\xA0"
         "b",
         "https://h/a%C2%A0b"},
        {"line separator", "h", std::nullopt, "/a\xE2\x80\xA8", "https://h/a%E2%80%A8"},
        {"C1 control", "h", std::nullopt, "/a\xC2\x85", "https://h/a%C2%85"},
        {"invalid UTF-8", "h", std::nullopt, "/a\xFF", "https://h/a%FF"},
        {"host with its port", "localhost:8443", std::nullopt, "/p", "https://localhost:8443/p"},
        {"IPv6 literal", "::1", std::nullopt, "/p", "https://[::1]/p"},
        {"IPv6 literal with port", "[::1]:8443", std::nullopt, "/p", "https://[::1]:8443/p"},
        {"IPv4 with port argument", "127.0.0.1", 0, "/p", "https://127.0.0.1:0/p"},
        {"IPv4 inside IPv6", "[::ffff:10.0.0.1]", std::nullopt, "/p", "https://[::ffff:10.0.0.1]/p"},
        {"empty brackets", "[]", std::nullopt, "/p", std::nullopt},
        {"brackets around no address, with port", "[:A1]:443", std::nullopt, "/p", std::nullopt},
        {"brackets around IPv4", "[10.0.0.1]", std::nullopt, "/p", std::nullopt},
        {"too many groups", "[1:2:3:4:5:6:7:8:9]", std::nullopt, "/p", std::nullopt},
        {"colons only", ":::", std::nullopt, "/p", std::nullopt},
        {"empty host", "", std::nullopt, "/p", std::nullopt},
        {"relative path", "h", std::nullopt, "p", std::nullopt},
        {"empty path", "h", std::nullopt, "", std::nullopt},
        {"slash in host", "evil.example/x", std::nullopt, "/p", std::nullopt},
        {"user info in host", "user@h", std::nullopt, "/p", std::nullopt},
        {"blank in host", "a b", std::nullopt, "/p", std::nullopt},
        {"two ports", "h:1", 2, "/p", std::nullopt},
        {"port out of range", "h", 70000, "/p", std::nullopt},
        {"host port out of range", "h:70000", std::nullopt, "/p", std::nullopt},
        {"NUL after an IPv6 address", std::string("fe80::1") + '\0' + "/evil.example", std::nullopt, "/p",
         std::nullopt},
        {"NUL inside brackets", std::string("[::1") + '\0' + "x]", std::nullopt, "/p", std::nullopt},
        {"NUL after a bracketed address", std::string("[::1]") + '\0', std::nullopt, "/p", std::nullopt},
        {"NUL in a host name", std::string("h") + '\0' + ".evil", std::nullopt, "/p", std::nullopt},
    };
    for (const auto& c : cases) {
        // The test is whether a port is present, not its value, so the row with port 0 takes the
        // three-argument overload.
        Text uri = c.port ? adapter.formHttpsUri(c.host, *c.port, c.path) : adapter.formHttpsUri(c.host, c.path);
        EXPECT_EQ(uri, c.expected) << c.name;
    }
}

TEST_F(UriTest, HttpFormsAndPortMinusOneMeansNone) {
    EXPECT_EQ(adapter.formHttpUri("h", 80, "/p q"), "http://h:80/p%20q");
    EXPECT_EQ(adapter.formHttpUri("h", "/p"), "http://h/p");
    // -1 gives the same URI as the overload without a port, while 70000 in the table above is
    // refused.
    EXPECT_EQ(adapter.formHttpUri("h", -1, "/p"), "http://h/p");
    EXPECT_EQ(adapter.formHttpsUri("h", -1, "/p"), "https://h/p");
}

TEST_F(UriTest, AnUnbuildableUriIsLogged) {
    // Must exist before the two calls whose log lines it collects.
    logging::Capture capture;
    EXPECT_EQ(adapter.formHttpsUri("", "/p"), std::nullopt);
    EXPECT_EQ(adapter.formHttpUri("h", "p"), std::nullopt);
    auto lines = capture.lines();
    // ASSERT, not EXPECT: with fewer lines the indexing below would read past the end.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "URISyntaxException https: Expected authority at index 8: https://");
    // Without its leading slash the path runs into the host: "h" and "p" give "hp".
    EXPECT_EQ(lines[1].text, "URISyntaxException https: Relative path in absolute URI: http://hp");
}

TEST_F(UriTest, EncodeUtfBase64IsOneLineOfStandardBase64) {
    std::string name(100, 'n');
    std::string encoded = adapter.encodeUTFBase64(name);
    // 100 bytes make 34 groups of three, the last one padded, and 34 * 4 = 136. That is longer
    // than the 76 characters at which MIME encoders wrap, so a line break would show.
    EXPECT_EQ(encoded.size(), 136u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(encoded.substr(0, 8), "bm5ubm5u");
    EXPECT_EQ(adapter.encodeUTFBase64("B\xC3\xBCro \xE6\x96\x87.txt"), "QsO8cm8g5paHLnR4dA==");
    // These bytes are not valid UTF-8 and are encoded unchanged; the URL-safe alphabet would give
    // "_" for "/".
    EXPECT_EQ(adapter.encodeUTFBase64("\xFF\xFE?"), "//4/");
    EXPECT_EQ(adapter.encodeUTFBase64(""), "");
}

TEST(HttpHeaders, SettingANameAgainReplacesItInPlace) {
    HttpHeaders h;
    h.set("token", "t1");
    h.set("Content-Type", "text/xml");
    h.set("userName", Text());
    h.set("TOKEN", "t2");
    // "TOKEN" keeps the first place of "token" but brings its own spelling and value; the null
    // userName is held as an empty string.
    HeaderList expected = {{"TOKEN", "t2"}, {"Content-Type", "text/xml"}, {"userName", ""}};
    EXPECT_EQ(h.list(), expected);
    EXPECT_EQ(h.get("content-type"), "text/xml");
    EXPECT_EQ(h.get("missing"), std::nullopt);
}

TEST(HttpReply, FirstHeaderAndTextDecoding) {
    HttpReply r;
    // Two names that differ only in case tell the two lookups apart: firstHeader takes the first
    // match in any case, firstHeaderExact needs the same spelling.
    r.headers = {{"batchId", "first"}, {"BATCHID", "second"}, {"Content-Type", "text/xml"}};
    EXPECT_EQ(r.firstHeader("batchid"), "first");
    EXPECT_EQ(r.firstHeaderExact("BATCHID"), "second");
    EXPECT_EQ(r.firstHeaderExact("batchid"), std::nullopt);

    r.body = "M\xFCller";  // ISO-8859-1 when the reply names no charset
    EXPECT_EQ(r.text(), "M\xC3\xBCller");
    r.headers = {{"Content-Type", "text/plain; charset=\"UTF-8\""}};
    r.body = "M\xC3\xBCller";
    // The charset comes back without its quotes and in lower case.
    EXPECT_EQ(r.charset(), "utf-8");
    // Already UTF-8, so it must stay unchanged; read as ISO-8859-1, the two bytes of the u-umlaut
    // would become four.
    EXPECT_EQ(r.text(), "M\xC3\xBCller");
}

}  // namespace
}  // namespace quillon
