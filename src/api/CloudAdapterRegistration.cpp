// The registration requests of CloudAdapter: device registration and the
// device-certificate check.
#include <charconv>

#include "api/CloudAdapter.h"
#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "platform/Log.h"

namespace quillon {

namespace {

// Carries the same logger name as the one in CloudAdapter.cpp, since both serve the same class.
constinit const logging::FileLogger cloudAdapterRegistrationLog{"CloudAdapter"};

// The interface version of the reply; 1 when the header is missing or not a
// decimal number.
std::int32_t interfaceVersion(const Text& header) {
    // Also the answer for a missing header.
    std::int32_t value = 1;
    if (!header) return value;
    const char* first = header->data();
    const char* last = first + header->size();
    auto [end, error] = std::from_chars(first, last, value);
    // Both checks are needed. from_chars stops at the first character that is not a digit, so
    // "12a" gives 12 without an error but ends before last. An empty text or a number too large
    // for 32 bits sets the error. A leading blank or "+" is refused too, while "-3" is accepted.
    if (error != std::errc() || end != last) {
        cloudAdapterRegistrationLog()->error("uiVersion is not a number: {}", *header);
        // Returns the literal rather than value, which may already hold the parsed front part,
        // such as 12 from "12a".
        return 1;
    }
    return value;
}

}  // namespace

// Posts the registration document with the account data in headers, then sorts the reply by
// status: 400 and 404 raise, 201 fills the whole result, and any other status returns early with
// little more than its code. Failures to build or send the request raise inside send, before any
// of this is reached.
ResponseTO CloudAdapter::registerDevice(const std::string& ip, std::optional<int> port, const Text& document,
                                        const Text& userName, const Text& passwordDigest, const Text& firstRegistration,
                                        const Text& encryptedPassword, const Text& productVersion) {
    HttpReply reply = send([&] {
        auto r = request("POST", cloudUri(ip, port, "/register/device"));
        r.headers.set(CONTENT_TYPE, APPLICATION_XML);
        r.headers.set("userName", userName);
        r.headers.set("password", passwordDigest);
        r.headers.set("firstRegistration", firstRegistration);
        r.headers.set("encPwd", encryptedPassword);
        r.headers.set("productVersion", productVersion);
        // An absent document is sent as an empty body.
        r.body = orEmpty(document);
        return r;
    });
    if (reply.status == HttpStatusCodes::HTTP_BAD_REQUEST || reply.status == HttpStatusCodes::HTTP_NOT_FOUND) {
        cloudAdapterRegistrationLog()->error("URL not found");
        throw CrawlAdapterException(Text("Response is null"));
    }
    ResponseTO to;
    to.responseCode = reply.status;
    to.isLDAPEnabled = "true";
    // Even 200 ends here, as only 201 counts as a registration; the body and the reply headers are
    // then left unread.
    if (reply.status != HttpStatusCodes::HTTP_CREATED) return to;

    to.response = reply.text();
    to.token = reply.firstHeader("token");
    // Done as soon as the token is known and before the header values below are logged; keep that
    // order.
    if (to.token) logging::registerSecret(*to.token);
    to.syncEnabled = reply.firstHeader("sync-enabled");
    to.backupEnabled = reply.firstHeader("backup-enabled");
    const Text ldap = reply.firstHeader("isLdapEnabled");
    to.restoreEnabled = reply.firstHeader("restore-enabled");
    to.serverBackupEnabled = reply.firstHeader("serverBackup-enabled");
    to.cloudName = reply.firstHeader("cloudName");
    to.isExternalStorageSelected = reply.firstHeader("isExternalStorageSelected");
    to.uiVersion = interfaceVersion(reply.firstHeader("uiVersion"));
    // Backup on the server side means backup.
    if (to.serverBackupEnabled == "true") to.backupEnabled = "true";
    // Logged after the server backup rule has been applied, so the backup line shows the effective
    // value: "false" from the server together with server backup "true" is logged as "true".
    cloudAdapterRegistrationLog()->info("Sync Enabled is: {}", orNull(to.syncEnabled));
    cloudAdapterRegistrationLog()->info("Backup Enabled is: {}", orNull(to.backupEnabled));
    cloudAdapterRegistrationLog()->info("Server Backup Enabled is: {}", orNull(to.serverBackupEnabled));
    cloudAdapterRegistrationLog()->info("Ldap Enabled is: {}", orNull(ldap));
    cloudAdapterRegistrationLog()->info("Restore Enabled is: {}", orNull(to.restoreEnabled));
    cloudAdapterRegistrationLog()->info("Cloud Name is:{}", orNull(to.cloudName));
    cloudAdapterRegistrationLog()->info("External Storage Selected:{}", orNull(to.isExternalStorageSelected));
    return to;
}

// Posts the certificate bytes unchanged and reduces the reply to a text. The header value is
// passed on as the server wrote it, so callers must compare strings and not expect a boolean.
std::string CloudAdapter::validateDeviceCertAuthentication(const std::string& ip, std::optional<int> port,
                                                           const std::string& certificate) {
    HttpReply reply = send([&] {
        auto r = request("POST", cloudUri(ip, port, "/validateCertificate/"));
        r.headers.set("Content-type", "application/octet-stream");
        r.body = certificate;
        return r;
    });
    // A status other than 200 means "false" whatever the headers say, and without the log line
    // below.
    if (reply.status != HttpStatusCodes::HTTP_OK) return "false";
    const std::string valid = reply.firstHeader("certAuth").value_or("false");
    cloudAdapterRegistrationLog()->info("Is DEVICE VALID: {}", valid);
    return valid;
}

}  // namespace quillon
