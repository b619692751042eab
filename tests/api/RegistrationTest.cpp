// Device registration against the test cloud: the device UUID, the request
// as the server receives it, the order of the address attempts and the
// result codes; the device-certificate checks.
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <memory>

#include "CloudFixture.h"
#include "api/CloudAdapter.h"
#include "api/CloudRegistrationUtility.h"
#include "model/Base64.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "model/xml/CreateXmlObject.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {
namespace {

// Ten bytes with a space and a two-byte UTF-8 letter, so digest and encryption are checked on more
// than plain ASCII.
const std::string PASSWORD = "Pa55 w\xC3\xB6rd";  // the test cloud's account alice
// Contains the cloud name "acme" that utility() passes in; the two have to change together.
const std::string REGISTER_PATH = "/ossory/cloud/acme/register/device";

// Undoes the client's password encryption so that a test can compare plain text. ECB takes no
// initialisation vector, hence the null argument. The key must have 16 bytes, as its length is not
// checked here.
std::string aes128EcbDecrypt(const std::string& cipherText, const std::string& key) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       nullptr);
    // One block more than the input, the room OpenSSL asks for when decrypting with padding.
    std::string out(cipherText.size() + 16, '\0');
    int a = 0, b = 0;
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &a,
                      reinterpret_cast<const unsigned char*>(cipherText.data()), static_cast<int>(cipherText.size()));
    // The last block is held back until this call, which checks and strips the padding. The
    // ten-byte PASSWORD is a single block: the update yields a = 0 and this step b = 10.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + a, &b) != 1)
        return "<bad padding>";
    out.resize(static_cast<std::size_t>(a + b));
    return out;
}

// Read from the running system because the expected request body has to contain the same value as
// the client's. The structure starts zeroed, so a failed call would give an empty string.
std::string kernelRelease() {
    utsname names{};
    ::uname(&names);
    return names.release;
}

// Gives the tests a fixed host name, fresh settings and a log capture. The helpers build a utility
// with or without the cloud's address and run the registration with the usual arguments.
class Registration : public CloudFixture {
  protected:
    // The device UUID is derived from the host name, so the expected digests depend on this value.
    Registration() { fake.host = "PC-01"; }

    void SetUp() override {
        CloudFixture::SetUp();
        // SettingHelper is used through static calls, so values set by an earlier test would
        // otherwise still be in place.
        SettingHelper::restoreInitialValues();
    }

    // Has no server address yet: registering with it as it is returns 80 and sends nothing. Tests
    // that need a connection set the addresses themselves or use onCloud().
    std::unique_ptr<CloudRegistrationUtility> utility(Text password = Text(PASSWORD), Text user = Text("alice")) {
        auto u = std::make_unique<CloudRegistrationUtility>(Text("acme"), Text("Office PC"), std::move(user),
                                                            std::move(password), keystore);
        u->productVersion = Text("1.1501.12");
        return u;
    }
    // A utility whose public address is the test cloud.
    std::unique_ptr<CloudRegistrationUtility> onCloud(Text password = Text(PASSWORD), Text user = Text("alice")) {
        auto u = utility(std::move(password), std::move(user));
        u->setCloudPublicIP(Text(host()));
        return u;
    }
    // Passes no serial number, so the UUID comes from host and user alone. The result is the
    // status and the reply's data; token and preferred address are read from the utility
    // afterwards.
    DeviceRegTo registerIt(CloudRegistrationUtility& u, const std::string& first = "false") {
        return u.registerDeviceForCloud(std::nullopt, Text("Linux"), first, keystore);
    }
    static std::string uuidOf(const std::string& text) { return MD5Generator::generateMD5OfString(text); }

    // Declared before the ScopedPlatform that is built from it, so it is constructed first and
    // destroyed last.
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    logging::Capture logs;
};

// The UUID is the MD5 of host, user and serial number joined without a separator. The user is
// lower-cased, "Test User" to "test_user", and spaces become underscores, while host and serial
// keep their capitals.
TEST_F(Registration, DeviceUuidFromHostUserAndSerial) {
    struct Case {
        Text serial;
        std::string text;
        const char* logged;
    };
    // A missing and an empty serial number lead to the same UUID but take different branches,
    // which only the log line tells apart.
    const std::vector<Case> cases = {
        {std::nullopt, "PC-01test_user", "generating DeviceUIID Using MAC address"},
        {Text(""), "PC-01test_user", "generating DeviceUIID Using Serial Number &&deviceName"},
        {Text("SN 42"), "PC-01test_userSN_42", "generating DeviceUIID Using Serial Number &&deviceName"},
    };
    for (const auto& c : cases) {
        // The last two rows expect the same message, so a line left over from one would satisfy
        // the next.
        logs.clear();
        auto u = utility(Text(PASSWORD), Text("Test User"));  // no address: nothing is sent
        // The status is 80 for want of an address, yet the UUID is already set: it is generated
        // whether or not a server can be reached.
        EXPECT_EQ(u->registerDeviceForCloud(c.serial, Text("Linux"), "false", keystore).status, 80);
        EXPECT_EQ(u->getDevicefinalUUID(), uuidOf(c.text)) << c.text;
        EXPECT_TRUE(logs.contains(c.logged)) << c.text;
    }
    EXPECT_TRUE(cloud().requests().empty());
}

// Follows one registration from the request the server sees to the result, the preferred address
// and the stored token.
TEST_F(Registration, TheServerReceivesDigestEncryptedPasswordAndDocument) {
    // 16 characters, the key length of AES-128; the decryption below uses the same string.
    const std::string key = "0123456789abcdef";
    fake.env[InstallSettings::PATH_ENV] =
        testing::writeFile(dir / "install.properties", "registration.aes.key=" + key + "\n").string();
    // Has to come after the environment entry is set and before the registration, which encrypts
    // with the configured key.
    InstallSettings::reload();
    auto u = onCloud();
    DeviceRegTo result = registerIt(*u);
    ASSERT_EQ(result.status, 30);

    auto seen = onlyRequest();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, REGISTER_PATH);
    const std::string uuid = uuidOf("PC-01alice");
    testing::HeaderPairs headers = seen.requestHeaders();
    // Stops the test here if the count is wrong, because the next lines index the list directly.
    ASSERT_EQ(headers.size(), 6u);
    ASSERT_EQ(headers[4].first, "encPwd");
    // Decrypted rather than compared as text. A value that is not Base64 becomes an empty string
    // and fails the comparison instead of the test crashing.
    EXPECT_EQ(aes128EcbDecrypt(base64Decode(headers[4].second).value_or(""), key), PASSWORD);
    // With the checked value replaced by a marker, the whole list can be compared at once,
    // including the order of the headers.
    headers[4].second = "(checked above)";
    const testing::HeaderPairs expected = {{"Content-Type", "application/xml"},
                                           {"userName", "alice"},
                                           {"password", MD5Generator::getSHA512hash(PASSWORD)},
                                           {"firstRegistration", "false"},
                                           {"encPwd", "(checked above)"},
                                           {"productVersion", "1.1501.12"}};
    EXPECT_EQ(headers, expected);
    // The expected document comes from the client's own builder, so this checks the values passed
    // to it and their places, not the XML format itself.
    EXPECT_EQ(seen.body, *CreateXmlObject::createXmlStringForDeviceRegistration(Text("Office PC"), Text(uuid),
                                                                                Text("Linux"), Text(kernelRelease())));
    EXPECT_FALSE(logs.containsFragment(PASSWORD)) << "the password never reaches a log line";

    EXPECT_EQ(result.deviceUUId, uuid);
    ASSERT_TRUE(result.deviceRegistrationElement);
    ASSERT_TRUE(result.deviceRegistrationElement->deviceElement);
    EXPECT_EQ(result.deviceRegistrationElement->deviceElement->deviceUUID, uuid);
    EXPECT_EQ(result.isDecoupled, "false");
    EXPECT_EQ(result.cloudName, "acme");
    ASSERT_TRUE(u->getToken());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(u->getToken()->rfind("regtoken-", 0), 0u);
    EXPECT_EQ(u->getPrefferedIP(), host());
    // Stays empty because the address worked as given; a port is recorded only when the separate
    // HTTPS port was needed.
    EXPECT_EQ(u->getPrefferedPort(), std::nullopt);

    // The wizard then stores the token.
    SettingHelper::setTokenFileUrl(Text((dir / "settings" / "token.cvs").string()));
    // The file's location has to be set first; the token read back must be the one from the reply.
    createTokenFile(*u);
    EXPECT_EQ(SettingHelper::readTokenFromFile(), u->getToken());
}

// A user on the cloud's silent list registers without a password, so the ordinary validation fails
// while the silent one passes.
TEST_F(Registration, SilentRegistrationSendsEmptyPasswordHeaders) {
    cloud().setState(R"({"silent_users": ["bob"]})");
    auto u = onCloud(std::nullopt, Text("bob"));
    EXPECT_FALSE(u->validateData());
    EXPECT_TRUE(u->validateDataForSilent());
    EXPECT_EQ(registerIt(*u).status, 30);
    auto seen = onlyRequest();
    // The two password headers are sent empty rather than left out, which keeps the number of
    // headers at six.
    EXPECT_EQ(seen.header("password"), "");
    EXPECT_EQ(seen.header("encPwd"), "");
    EXPECT_EQ(seen.requestHeaders().size(), 6u);
}

// The full check needs cloud, device, user and password; the silent one does without the password.
// An empty text counts as missing just as an absent one does.
TEST_F(Registration, ValidationNeedsEveryValue) {
    struct Case {
        Text cloud, device, user, password;
        bool full, silent;
    };
    const std::vector<Case> cases = {
        {Text("acme"), Text("pc"), Text("alice"), Text("pw"), true, true},
        {Text("acme"), Text("pc"), Text("alice"), Text(""), false, true},
        {Text("acme"), Text(""), Text("alice"), Text("pw"), false, false},
        {Text("acme"), Text("pc"), std::nullopt, Text("pw"), false, false},
        {std::nullopt, Text("pc"), Text("alice"), Text("pw"), false, false},
    };
    for (const auto& c : cases) {
        CloudRegistrationUtility u(c.cloud, c.device, c.user, c.password, keystore);
        EXPECT_EQ(u.validateData(), c.full);
        EXPECT_EQ(u.validateDataForSilent(), c.silent);
    }
    // Built without device, user and password as well; registering then returns 80 instead of
    // throwing.
    CloudRegistrationUtility noCloud(std::nullopt, keystore);
    EXPECT_EQ(noCloud.registerDeviceForCloud(std::nullopt, Text("Linux"), "false", keystore).status, 80);
}

// The order is the local address, the public address as given, then the public address with the
// HTTPS port. The first one that answers ends the search and becomes the preferred one.
TEST_F(Registration, AddressesAreTriedInOrder) {
    const int local2 = cloud().listenerPort("local2");
    const int public3 = cloud().listenerPort("public3");
    // With port 0 the addresses below would lead nowhere and the table would fail for the wrong
    // reason, so the test stops here.
    ASSERT_NE(local2, 0);
    ASSERT_NE(public3, 0);
    // A port nobody listens on, so an attempt there is refused at once instead of waiting for a
    // timeout.
    const std::string closed = std::to_string(testing::closedLoopbackPort());
    struct Case {
        const char* what;
        Text local, publicIp, httpsPort;
        std::string listener;  // where the registration arrives; empty: nowhere
        Text preferredIp;
        std::optional<int> preferredPort;
        int status;
    };
    const std::vector<Case> cases = {
        {"local refused, public without port refused, public with the HTTPS port", Text("127.0.0.2:" + closed),
         Text("127.0.0.3"), Text(std::to_string(public3)), "public3", Text("127.0.0.3"), public3, 30},
        {"local answers", Text("127.0.0.2:" + std::to_string(local2)), Text("127.0.0.3"), Text(std::to_string(public3)),
         "local2", Text("127.0.0.2:" + std::to_string(local2)), std::nullopt, 30},
        {"no local address: the public one first", std::nullopt, Text("127.0.0.3:" + std::to_string(public3)),
         Text("443"), "public3", Text("127.0.0.3:" + std::to_string(public3)), std::nullopt, 30},
        {"blank local address skipped", Text("  "), Text("127.0.0.3"), Text(std::to_string(public3)), "public3",
         Text("127.0.0.3"), public3, 30},
        {"none answers", Text("127.0.0.2:" + closed), Text("127.0.0.3"), Text(closed), "", std::nullopt, std::nullopt,
         80},
        {"none answers, no HTTPS port", Text("127.0.0.2:" + closed), Text("127.0.0.3"), std::nullopt, "", std::nullopt,
         std::nullopt, 80},
    };
    for (const auto& c : cases) {
        // The number of requests is checked for each row, so those of the row before have to go.
        cloud().reset();
        logs.clear();
        auto u = utility();
        u->setGaeCloudLocalIP(c.local);
        u->setCloudPublicIP(c.publicIp);
        u->setHttpsPort(c.httpsPort);
        EXPECT_EQ(registerIt(*u, "true").status, c.status) << c.what;
        auto seen = cloud().requests();
        if (c.listener.empty()) {
            EXPECT_TRUE(seen.empty()) << c.what;
        } else {
            // Exactly one request: refused attempts leave no trace on the cloud, and after a
            // success no further address is tried.
            ASSERT_EQ(seen.size(), 1u) << c.what;
            EXPECT_EQ(seen[0].listener, c.listener) << c.what;
        }
        EXPECT_EQ(u->getPrefferedIP(), c.preferredIp) << c.what;
        EXPECT_EQ(u->getPrefferedPort(), c.preferredPort) << c.what;
    }
}

// The public address is logged twice, once for the attempt as given and once for the one with the
// HTTPS port.
TEST_F(Registration, TheAttemptsAreLoggedInOrder) {
    const std::string closed = std::to_string(testing::closedLoopbackPort());
    auto u = utility();
    u->setGaeCloudLocalIP(Text("127.0.0.2:" + closed));
    u->setCloudPublicIP(Text("127.0.0.3"));
    u->setHttpsPort(Text(std::to_string(cloud().listenerPort("public3"))));
    EXPECT_EQ(registerIt(*u).status, 30);
    std::vector<std::string> attempts;
    for (const auto& line : logs.lines())
        if (line.text == "Using GAE local ip address.." || line.text == "using cloudPublicIP ip address..")
            attempts.push_back(line.text);
    EXPECT_EQ(attempts, (std::vector<std::string>{"Using GAE local ip address..", "using cloudPublicIP ip address..",
                                                  "using cloudPublicIP ip address.."}));
}

// The connection has to fail before a request is sent: the cloud records nothing, the status is 80
// as for an unreachable server, and no address is remembered.
TEST_F(Registration, PasswordsGoOnlyToAVerifiedServer) {
    auto u = utility();
    u->setCloudPublicIP(Text("localhost:" + std::to_string(cloud().unknownCaPort())));
    EXPECT_EQ(registerIt(*u).status, 80);
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_EQ(u->getPrefferedIP(), std::nullopt);
}

// The line break would turn the user name into two header lines. The registration ends with 80
// before anything reaches the server.
TEST_F(Registration, AHeaderValueWithALineBreakIsNeverSent) {
    auto u = onCloud(Text(PASSWORD), Text("alice\r\nX-Injected: 1"));
    EXPECT_EQ(registerIt(*u).status, 80);
    EXPECT_TRUE(cloud().requests().empty());
}

// Maps the HTTP status to the client's result code. Some pass through unchanged, such as 409 and
// 425; others are translated, such as 401 to 8 and 503 to 1012. 400 and 404 give the same 80 as no
// connection, whereas 418 and 500 give 20.
TEST_F(Registration, StatusTable) {
    const std::string document =
        "<dev-reg-info><device-info><device-name>Office PC</device-name><decoupled>true</decoupled>"
        "</device-info></dev-reg-info>";
    struct Case {
        int httpStatus;
        std::string body;
        int expected;
    };
    // A 201 is a success only with the right document: text that is not XML and a different root
    // element both give 20.
    const std::vector<Case> cases = {
        {401, "", 8},   {420, "", 3},   {422, "", 120},      {425, "", 425},        {426, "", 426},
        {409, "", 409}, {403, "", 403}, {500, "", 20},       {503, "", 1012},       {400, "", 80},
        {404, "", 80},  {418, "", 20},  {201, document, 30}, {201, "<not-xml", 20}, {201, "<other/>", 20},
    };
    for (const auto& c : cases) {
        // The token header is sent with the failures too, so the check below shows that a token is
        // kept only when the result is 30.
        cloud().setRoutes({{.path = REGISTER_PATH,
                            .reply = {.status = c.httpStatus, .headers = {{"token", "tok-1"}}, .body = c.body}}});
        auto u = onCloud();
        DeviceRegTo result = registerIt(*u);
        EXPECT_EQ(result.status, c.expected) << c.httpStatus << " " << c.body;
        EXPECT_EQ(result.deviceRegistrationElement != nullptr, c.expected == 30) << c.httpStatus;
        EXPECT_EQ(u->getToken().has_value(), c.expected == 30) << c.httpStatus;
    }
}

// Checks how reply headers become result fields, with the document supplying the decoupled flag.
TEST_F(Registration, TheFlagsOfASuccessfulReply) {
    const std::string document = "<dev-reg-info><device-info><decoupled>true</decoupled></device-info></dev-reg-info>";
    struct Case {
        testing::HeaderPairs headers;
        Text backup, serverBackup;
        int uiVersion;
    };
    // Backup counts as enabled if either header says so: in the first row "backup-enabled" is
    // false, but server backup is true and the result is "true". With both false it is "false".
    const std::vector<Case> cases = {
        {{{"backup-enabled", "false"}, {"serverBackup-enabled", "true"}, {"uiVersion", "7"}},
         Text("true"),
         Text("true"),
         7},
        {{{"backup-enabled", "false"}, {"serverBackup-enabled", "false"}, {"uiVersion", "2"}},
         Text("false"),
         Text("false"),
         2},
        {{{"backup-enabled", "true"}}, Text("true"), std::nullopt, 1},  // headers missing: absent, version 1
    };
    for (const auto& c : cases) {
        testing::HeaderPairs headers = {{"token", "tok"},           {"sync-enabled", "true"},
                                        {"isLdapEnabled", "false"}, {"restore-enabled", "false"},
                                        {"cloudName", "acme"},      {"isExternalStorageSelected", "true"}};
        // The row's own headers are added to the ones common to the three replies, so a header
        // missing from a row is missing from the reply.
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        cloud().setRoutes({{.path = REGISTER_PATH, .reply = {.status = 201, .headers = headers, .body = document}}});
        auto u = onCloud();
        DeviceRegTo r = registerIt(*u);
        ASSERT_EQ(r.status, 30);
        EXPECT_EQ(r.backupEnabled, c.backup);
        EXPECT_EQ(r.serverBackupEnabled, c.serverBackup);
        EXPECT_EQ(r.uiVersion, c.uiVersion);
        EXPECT_EQ(r.ldapEnabled, "true");
        EXPECT_EQ(r.syncEnabled, "true");
        EXPECT_EQ(r.restoreEnabled, "false");
        EXPECT_EQ(r.isExternalStorageSelected, "true");
        // This value comes from the decoupled element of the document; no header in the reply
        // carries it.
        EXPECT_EQ(r.isDecoupled, "true");
        EXPECT_EQ(u->getToken(), "tok");
    }
    EXPECT_TRUE(logs.contains("Ldap Enabled is: false"));
}

// Without an address the registration fails with 80 and yields no token. createTokenFile() must
// then leave the existing file alone, or the device would lose the token it already had.
TEST_F(Registration, ARegistrationWithoutTokenLeavesTheTokenFile) {
    SettingHelper::setTokenFileUrl(Text((dir / "token.cvs").string()));
    SettingHelper::createTokenFile("earlier-token");
    auto u = utility();
    EXPECT_EQ(registerIt(*u).status, 80);
    createTokenFile(*u);
    EXPECT_EQ(SettingHelper::readTokenFromFile(), "earlier-token");
}

// ---------------------------------------------------------------------------
// Device certificates

TEST(DeviceCertificate, DomainPatternIsAGlobInsideTheName) {
    // fqdn may be absent as well as empty; neither matches, not even with the pattern "*".
    struct Case {
        Text fqdn;
        std::string pattern;
        bool matches;
    };
    // The pattern may match anywhere in the name, and "*" stands for a run of characters.
    // Everything else is literal and case-sensitive: "c*p.ex" is found in "pc1.corp.example",
    // while "^pc1" and "[cp]orp" would need those very characters in the name. An empty pattern
    // fits a name that is not empty.
    const std::vector<Case> cases = {
        {Text("pc1.corp.example"), "corp", true},
        {Text("pc1.corp.example"), "*", true},
        {Text("pc1.corp.example"), "", true},
        {Text("pc1.corp.example"), "c*p.ex", true},
        {Text("pc1.corp.example"), "pc1.corp.example", true},
        {Text("pc1.corpXexample"), "corp.example", false},  // "." is a dot, not any character
        {Text("a+b.example"), "a+b", true},
        {Text("aab.example"), "a+b", false},
        {Text("pc1.corp.example"), "[cp]orp", false},
        {Text("x.(corp).y"), "(corp)", true},
        {Text("x.corp.y"), "(corp)", false},
        {Text("pc1.corp.example"), "^pc1", false},
        {Text("pc1.corp.example"), "example$", false},
        {Text("pc1.CORP.example"), "corp", false},
        {Text("pc1.corp.example"), "other", false},
        {Text(""), "corp", false},
        {Text(""), "*", false},
        {std::nullopt, "*", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CloudRegistrationUtility::matchesDomainPattern(c.fqdn, c.pattern), c.matches)
            << orNull(c.fqdn) << " / " << c.pattern;
}

TEST(DeviceCertificate, TheCheckReadsThisComputersName) {
    logging::Capture logs;
    // The keystore file does not exist; neither the constructor nor the name check needs it.
    CloudRegistrationUtility u(Text("acme"), "/nonexistent/keystore.pem");
    CloudRegistrationUtility::setDomainNameSource([] { return Text("pc1.corp.example"); });
    EXPECT_TRUE(u.checkDeviceCertAuthentication("corp"));
    EXPECT_FALSE(u.checkDeviceCertAuthentication("sales"));
    EXPECT_TRUE(logs.contains("domain name from AD :pc1.corp.example"));
    // An exception from the source is caught and logged, and counts as a name that does not match.
    CloudRegistrationUtility::setDomainNameSource([]() -> Text { throw std::runtime_error("no host"); });
    EXPECT_FALSE(u.checkDeviceCertAuthentication("corp"));
    EXPECT_TRUE(logs.containsFragment("Error in finding domain name probably no host found"));
    // The source is static and would outlive this test, so the throwing one is taken out again.
    CloudRegistrationUtility::setDomainNameSource(nullptr);
}

// Installs a fake platform so that the tests can point the install settings at a file of their
// own.
class DeviceCertificateFolder : public CloudFixture {
  protected:
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
};

// Stores one certificate in two forms, PEM and DER, and expects the same DER bytes for both.
TEST_F(DeviceCertificateFolder, ReturnsTheDerBytesOfTheNamedCertificate) {
    const std::string pem = testing::readFile(cloud().caFile());
    // The DER bytes are the Base64 between the PEM armour lines.
    const auto begin = pem.find('\n') + 1;
    const auto end = pem.find("-----END");
    std::string base64;
    // Line breaks are not part of the Base64 data, so they are dropped to leave one continuous
    // text for the decoder.
    for (char ch : pem.substr(begin, end - begin))
        if (ch != '\n' && ch != '\r') base64 += ch;
    const std::string der = base64Decode(base64).value_or("");
    auto folder = dir / "certs";
    // The file names carry extensions but the lookups below do not: a certificate is found by its
    // name without the extension.
    testing::writeFile(folder / "DeviceCert.pem", pem);
    testing::writeFile(folder / "Other Cert.der", der);
    testing::writeFile(folder / "broken.crt", "not a certificate");
    fake.env[InstallSettings::PATH_ENV] =
        testing::writeFile(dir / "install.properties", "device.cert.folder=" + folder.string() + "\n").string();
    // Makes the folder from the new properties file take effect before the first lookup.
    InstallSettings::reload();
    logging::Capture logs;
    EXPECT_EQ(DeviceCertAuthentication::getDeviceCertDetails("DeviceCert"), der);
    EXPECT_TRUE(logs.contains(" KEY FOUND "));
    EXPECT_EQ(DeviceCertAuthentication::getDeviceCertDetails("Other Cert"), der);
    // The name is compared with its capitals, so "devicecert" does not find DeviceCert.pem.
    EXPECT_EQ(DeviceCertAuthentication::getDeviceCertDetails("devicecert"), std::nullopt);
    EXPECT_EQ(DeviceCertAuthentication::getDeviceCertDetails("missing"), std::nullopt);
    // Here the file exists but cannot be read as a certificate. The result is the same as for a
    // missing one, and only the log line checked next tells them apart.
    EXPECT_EQ(DeviceCertAuthentication::getDeviceCertDetails("broken"), std::nullopt);
    EXPECT_TRUE(logs.containsFragment("Exception While getting Device cert Details :"));
}

// The answer is "true" only for status 200 together with a certAuth header of "true". A missing
// header gives "false", and so does a 500 even if its header says "true".
TEST_F(DeviceCertificateFolder, CertAuthHeaderDecides) {
    CloudAdapter adapter("acme", keystore);
    const std::string path = "/ossory/cloud/acme/validateCertificate/";
    struct Case {
        int status;
        testing::HeaderPairs headers;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {200, {{"certAuth", "true"}}, "true"},
        {200, {{"certAuth", "false"}}, "false"},
        {200, {}, "false"},
        {500, {{"certAuth", "true"}}, "false"},
    };
    for (const auto& c : cases) {
        cloud().setRoutes({{.path = path, .reply = {.status = c.status, .headers = c.headers}}});
        EXPECT_EQ(adapter.validateDeviceCertAuthentication("localhost", port(), "\x30\x03\x02\x01\x01"), c.expected)
            << c.status;
    }
    // The request of the table's last row; the certificate goes out as raw bytes, not as Base64.
    auto seen = lastRequest();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("Content-type"), "application/octet-stream");
    EXPECT_EQ(seen.body, std::string("\x30\x03\x02\x01\x01"));
    // Removes the fixed replies, so the test cloud answers by itself and accepts the certificate.
    cloud().setRoutes({});
    EXPECT_EQ(adapter.validateDeviceCertAuthentication("localhost", port(), "\x30\x01\x00"), "true");
    const std::string closed = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    // A server that cannot be reached raises an exception, unlike an error status, which is
    // reported as "false". Callers have to handle both.
    EXPECT_THROW(adapter.validateDeviceCertAuthentication(closed, std::nullopt, "x"), CrawlAdapterException);
}

}  // namespace
}  // namespace quillon
