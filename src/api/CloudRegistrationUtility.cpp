/*
 * Registers a device with a cloud by trying the known addresses in turn and translating the HTTP
 * answer into a status code. The addresses and the HTTPS port come from the base class, so a
 * lookup has to run, or the setters be called, before registration; otherwise there is nothing to
 * try. Registration derives the device UUID, builds the document and the password digests, hands
 * them to the address loop and maps the reply. The loop also records which address worked and
 * whether the cloud was reachable at all. Separate helpers match the computer's domain name
 * against a pattern and read a device certificate from a folder.
 */
#include "api/CloudRegistrationUtility.h"

#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>

#include "api/CloudAdapter.h"
#include "api/HttpTypes.h"
#include "model/AdapterResponseCodes.h"
#include "model/Ascii.h"
#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "model/InstallSettings.h"
#include "model/MD5Generator.h"
#include "model/OssoryClientConstants.h"
#include "model/SymmetricEncryptionUtility.h"
#include "model/elements/DeviceElements.h"
#include "model/fs/FileNameRules.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/Xmlparser.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

namespace stdfs = std::filesystem;

constinit const logging::FileLogger cloudRegistrationUtilityLog{"CloudRegistrationUtility"};

// What the wizard reads as "device blocked".
constexpr std::int32_t DEVICE_BLOCKED_STATUS = 3;

// True for absent and empty text too, since all_of holds for an empty range. The characters are
// taken as unsigned because bytes from 0x80 up, as in UTF-8 text, could otherwise be negative and
// pass for blanks.
bool isBlank(const Text& t) {
    return !t || std::all_of(t->begin(), t->end(), [](unsigned char c) { return c <= ' '; });
}

// The HTTPS port as the lookup service gave it; absent when it is not one.
std::optional<int> portNumber(const Text& text) {
    if (!text) return std::nullopt;
    int port = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    auto [end, error] = std::from_chars(first, last, port);
    // The whole text must be a number in range: "8443" gives 8443, while "8443 ", "70000" and an
    // empty text give nothing. Zero is accepted.
    if (error != std::errc() || end != last || port < 0 || port > 65535) return std::nullopt;
    return port;
}

Text osVersion() {
    utsname names{};
    if (::uname(&names) != 0) return std::nullopt;
    return std::string(names.release);
}

// Whether a failed request never reached a server that answers: the name did
// not resolve, the connection was refused or cut, nothing came back in time.
// A reply that is not HTTP, or one the adapter refuses (400, 404), is an
// answer.
bool networkFailure(const std::exception& failure) {
    // Protocol failures mean that something did reply, and aborted ones say nothing about the
    // network, so neither counts as a network failure.
    const auto network = [](const HttpFailure& f) {
        return f.kind() != HttpFailure::Kind::Protocol && f.kind() != HttpFailure::Kind::Aborted;
    };
    // The failure arrives in one of two shapes: the HttpFailure itself, or a BaseException that
    // carries it as its cause. Without a cause there is no evidence of a network problem, and the
    // answer is false.
    if (const auto* http = dynamic_cast<const HttpFailure*>(&failure)) return network(*http);
    const auto* base = dynamic_cast<const BaseException*>(&failure);
    if (base == nullptr || !base->getCause()) return false;
    try {
        // An exception_ptr can only be inspected by rethrowing it. The catch-all below keeps a
        // cause of another type from escaping into the caller, which is itself inside an exception
        // handler. Only one level of cause is examined.
        std::rethrow_exception(base->getCause());
    } catch (const HttpFailure& inner) {
        return network(inner);
    } catch (...) {
        return false;
    }
}

// The result for every outcome but success: a status with no document, no device UUID and no flags
// from the reply.
DeviceRegTo statusOnly(std::int32_t status) {
    return DeviceRegTo(status, nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt);
}

struct DomainNames {
    std::mutex mutex;
    CloudRegistrationUtility::DomainNameSource source;
};

// Built on first use, which the language makes thread-safe, so it does not depend on the
// initialisation order of other static objects. The mutex guards the source, which may be replaced
// while another thread is checking a domain.
DomainNames& domainNames() {
    static DomainNames d;
    return d;
}

// The canonical name of this computer's host name.
Text canonicalHostName() {
    const std::string host = platform::current().hostName();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asks the resolver for the canonical name, which it places in the first entry of the result
    // list only; that is why the list is not walked below.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // On failure no list was handed out, so there is nothing to free before throwing.
    // checkDeviceCertAuthentication catches this and reports no match.
    if (rc != 0) throw std::runtime_error(std::string("no address for ") + host + ": " + ::gai_strerror(rc));
    Text name;
    // Copied into a string of its own because the name belongs to the list that is freed next.
    if (found != nullptr && found->ai_canonname != nullptr) name = std::string(found->ai_canonname);
    ::freeaddrinfo(found);
    return name;
}

// "*" stands for any text; every other character for itself.
bool globMatches(std::string_view text, std::string_view pattern) {
    // Greedy match with backtracking to the latest star. For text "aab" and pattern "*ab", the
    // star first stands for nothing and the first "a" matches, then "b" fails against the second
    // "a". The star takes over one character, matching resumes at the second "a", and "ab" fits to
    // the end.
    std::size_t t = 0, p = 0;
    std::optional<std::size_t> star;
    std::size_t starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star starts out standing for no text. Its position and the text position are
            // kept for a later retry; an earlier star never needs another try, so one saved pair
            // is enough.
            star = p++;
            starText = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star) {
            // Mismatch after a star: the star takes in one more character, and the pattern
            // restarts just behind it.
            p = *star + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars may stand for nothing, but any other pattern character left over means that
    // the text ended too early.
    return p == pattern.size();
}

// Deleters that let unique_ptr release the OpenSSL objects on every path, including the throws in
// derOfCertificateFile.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// The DER bytes of the first certificate of a PEM or DER file.
std::string derOfCertificateFile(const stdfs::path& file) {
    const std::string bytes = platform::readWholeFile(file);
    // The memory BIO reads from the string's buffer without copying it, so bytes has to outlive
    // bio; declaring it first ensures that.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) throw std::runtime_error("out of memory");
    // PEM is tried first whatever the file's extension, and a null result leads to the DER
    // attempt. Only when both fail is the file rejected.
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        // d2i_X509 moves the pointer it is given past the data it parsed, so it gets a separate
        // variable.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    }
    if (!cert) throw std::runtime_error("not a certificate: " + file.string());
    // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
    // OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    int length = i2d_X509(cert.get(), &der);
    if (length <= 0) throw std::runtime_error("cannot encode " + file.string());
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

bool isCertificateExtension(const std::string& extension) {
    const std::string e = ascii::lower(extension);
    return e == ".pem" || e == ".crt" || e == ".cer" || e == ".der";
}

}  // namespace

// ---------------------------------------------------------------------------
// Device certificates

Text DeviceCertAuthentication::getDeviceCertDetails(const std::string& certificateName) {
    try {
        const stdfs::path folder = InstallSettings::get(InstallSettings::DEVICE_CERT_FOLDER);
        std::vector<stdfs::path> files;
        for (const auto& entry : stdfs::directory_iterator(folder)) files.push_back(entry.path());
        // Directory iteration has no defined order. Sorting makes the choice repeatable when two
        // files share an alias: "agent.crt" is then taken before "agent.pem".
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // Only certificate extensions are dropped: "agent.pem" has the alias "agent", but
            // "agent.key" keeps its full name. The comparison with the requested name is
            // case-sensitive.
            const std::string alias =
                isCertificateExtension(file.extension().string()) ? file.stem().string() : file.filename().string();
            if (alias != certificateName) continue;
            std::error_code ec;
            // The error_code overload reports a failed check as false instead of throwing, so a
            // directory or a vanished file is passed over and the search goes on.
            if (!stdfs::is_regular_file(file, ec)) continue;
            cloudRegistrationUtilityLog()->info(" KEY FOUND ");
            // The first matching regular file decides. If it cannot be read or parsed, the
            // exception ends the search and the result is absent, even if a later file has the
            // same alias.
            return derOfCertificateFile(file);
        }
    } catch (const std::exception& e) {
        passFaults(e);
        cloudRegistrationUtilityLog()->error("Exception While getting Device cert Details :{}", e.what());
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Registration

CloudRegistrationUtility::CloudRegistrationUtility(Text cloud, Text device, Text user, Text pass,
                                                   const std::string& keystorePath)
    : CloudIPHelper(std::move(cloud), keystorePath),
      deviceName(std::move(device)),
      userName(std::move(user)),
      password(std::move(pass)) {
    // Done at construction, before any method of this object can write to the log.
    if (password) logging::registerSecret(*password);
}

CloudRegistrationUtility::CloudRegistrationUtility(Text cloud, Text device, Text user, Text pass,
                                                   std::istream& keystoreStream)
    : CloudIPHelper(std::move(cloud), keystoreStream),
      deviceName(std::move(device)),
      userName(std::move(user)),
      password(std::move(pass)) {
    if (password) logging::registerSecret(*password);
}

// Leaves device name, user name and password absent, which suits address lookups and domain
// checks; validateData is false for such an object.
CloudRegistrationUtility::CloudRegistrationUtility(Text cloud, const std::string& keystorePath)
    : CloudIPHelper(std::move(cloud), keystorePath) {}

CloudRegistrationUtility::CloudRegistrationUtility(Text cloud, std::istream& keystoreStream)
    : CloudIPHelper(std::move(cloud), keystoreStream) {}

bool CloudRegistrationUtility::validateData() const {
    return hasText(cloudName) && hasText(userName) && hasText(password) && hasText(deviceName);
}

bool CloudRegistrationUtility::validateDataForSilent() const {
    return hasText(cloudName) && hasText(userName) && hasText(deviceName);
}

// The UUID is the MD5 of host name, lower-cased user name and, if given, serial number, with
// spaces turned into underscores. Host "My PC", user "Ann Lee" and serial "X 1" give
// "My_PCann_leeX_1" before hashing. The same inputs always give the same UUID, so a change to the
// order, the case rule or the replacement would give existing devices a new identity.
void CloudRegistrationUtility::deriveDeviceUuid(const Text& serialNumber) {
    std::string host = platform::current().hostName();
    if (host.empty()) {
        cloudRegistrationUtilityLog()->error("Exception while Device registering to Cloud :{}",
                                             "the host name cannot be found");
        // A fixed word takes the place of the missing host name, so registration continues with a
        // UUID that rests on the remaining parts.
        host = "null";
    }
    std::string text;
    if (!serialNumber) {
        cloudRegistrationUtilityLog()->info("generating DeviceUIID Using MAC address");
        text = host + ascii::lower(orEmpty(userName));
    } else {
        cloudRegistrationUtilityLog()->info("generating DeviceUIID Using Serial Number &&deviceName");
        text = host + ascii::lower(orEmpty(userName)) + *serialNumber;
    }
    std::replace(text.begin(), text.end(), ' ', '_');
    devicefinalUUID = MD5Generator::generateMD5OfString(text);
}

DeviceRegTo CloudRegistrationUtility::registerDeviceForCloud(const Text& serialNumber, const Text& osType,
                                                             const std::string& firstRegistration,
                                                             const std::string& keystorePath) {
    // The null stream makes the overload below open the keystore by its path.
    return registerDeviceForCloud(serialNumber, nullptr, osType, firstRegistration, keystorePath);
}

DeviceRegTo CloudRegistrationUtility::registerDeviceForCloud(const Text& serialNumber, std::istream* keystoreStream,
                                                             const Text& osType, const std::string& firstRegistration,
                                                             const std::string& keystorePath) {
    // Cleared before the early return, so a call without a cloud name does not report an earlier
    // call's network failure.
    cloudUnreachable_ = false;
    if (!cloudName) return statusOnly(OssoryClientConstants::NULL_RESPONSE);
    // These name the address that answered, so a previous registration's values must not survive
    // an attempt in which none does.
    prefferedIP.reset();
    prefferedPort.reset();
    deriveDeviceUuid(serialNumber);

    cloudRegistrationUtilityLog()->info("Registering device for cloud method");
    const Text document =
        CreateXmlObject::createXmlStringForDeviceRegistration(deviceName, devicefinalUUID, osType, osVersion());
    // Without a password, as in silent registration, both values go out as empty texts and not as
    // absent ones.
    Text digest = std::string();
    Text encrypted = std::string();
    if (password) {
        digest = MD5Generator::getSHA512hash(*password);
        encrypted = SymmetricEncryptionUtility::encrypt(*password).value_or("");
        // The digest and the encrypted form are sent in place of the password, so they are
        // registered as secrets just as it was.
        logging::registerSecret(*digest);
        logging::registerSecret(*encrypted);
        cloudRegistrationUtilityLog()->info("MD5 generated");
    }

    ResponseData data;
    // Without a document no address is contacted; the response stays empty and the call ends with
    // the null-response status below.
    if (document) {
        data = useAppropriateIpAndCheckIfDeviceUnique(keystoreStream, keystorePath, document, digest, firstRegistration,
                                                      encrypted);
    } else {
        cloudRegistrationUtilityLog()->error("Exception while Device registering to Cloud :{}",
                                             "the registration document cannot be written");
    }
    if (!data.response) {
        cloudRegistrationUtilityLog()->error("Response is null ,error code is :{}",
                                             OssoryClientConstants::NULL_RESPONSE);
        return statusOnly(OssoryClientConstants::NULL_RESPONSE);
    }

    const ResponseTO& reply = *data.response;
    // This start value covers two cases without code of their own: a response code not listed
    // below, and a created reply whose document cannot be parsed.
    std::int32_t status = OssoryClientConstants::INTERNAL_ERROR;
    switch (reply.responseCode) {
        case HttpStatusCodes::HTTP_UNAUTHORIZED:
            status = OssoryClientConstants::USERNAME_PASSWORD_AUTHENTHICATION_FAILED;
            break;
        case HttpStatusCodes::HTTP_USERDEVICE_BLOCKED:
            status = DEVICE_BLOCKED_STATUS;
            break;
        // These codes are passed on unchanged, so the caller sees the server's own number.
        case HttpStatusCodes::HTTP_IN_PROGRESS:
        case HttpStatusCodes::HTTP_CONFLICTING_DEVICE:
        case HttpStatusCodes::HTTP_CONFLICT:
        case HttpStatusCodes::HTTP_FORBIDDEN:
            status = reply.responseCode;
            break;
        case HttpStatusCodes::HTTP_INTERNAL_ERROR:
            status = OssoryClientConstants::INTERNAL_ERROR;
            break;
        case HttpStatusCodes::HTTP_USER_NOCLOUDS_ATTACHED:
            status = OssoryClientConstants::USER_NO_CLOUDS_ATTACHED;
            break;
        case HttpStatusCodes::HTTP_SERVER_DOWN:
            status = AdapterResponseCodes::SERVER_DOWN;
            break;
        case HttpStatusCodes::HTTP_CREATED: {
            auto element = Xmlparser::parseDeviceRegistrationResponse(reply.response);
            // Leaves the switch with the internal-error status. The token is taken only after this
            // check, so an unreadable reply does not replace it.
            if (!element) break;
            token = reply.token;
            cloudRegistrationUtilityLog()->info("Response code for registerCloud is :{}",
                                                OssoryClientConstants::CREATED_RESPONSE);
            cloudRegistrationUtilityLog()->info("Error code is :{}", OssoryClientConstants::CREATED_RESPONSE);
            // Copied out before the element is moved into the shared pointer: the constructor's
            // arguments may be evaluated in any order, so reading it there could find an element
            // already emptied.
            Text decoupled = element->deviceElement ? element->deviceElement->decoupled : std::nullopt;
            return DeviceRegTo(OssoryClientConstants::CREATED_RESPONSE,
                               std::make_shared<DeviceRegistrationElement>(std::move(*element)), reply.syncEnabled,
                               reply.backupEnabled, reply.isLDAPEnabled, devicefinalUUID, reply.restoreEnabled,
                               std::move(decoupled), reply.cloudName, reply.isExternalStorageSelected, reply.uiVersion,
                               reply.serverBackupEnabled);
        }
        default:
            break;
    }
    if (status == OssoryClientConstants::INTERNAL_ERROR)
        cloudRegistrationUtilityLog()->error("Device element parsed is null ,error code is :{}", status);
    cloudRegistrationUtilityLog()->info("Error code is :{}", status);
    return statusOnly(status);
}

ResponseData CloudRegistrationUtility::useAppropriateIpAndCheckIfDeviceUnique(
    std::istream* keystoreStream, const std::string& keystorePath, const Text& document, const Text& passwordDigest,
    const std::string& firstRegistration, const Text& encryptedPassword) {
    // A keystore stream takes precedence over the path. The one adapter serves all attempts, so a
    // stream is handed over just once.
    std::unique_ptr<CloudAdapter> adapter = keystoreStream
                                                ? std::make_unique<CloudAdapter>(*keystoreStream, orEmpty(cloudName))
                                                : std::make_unique<CloudAdapter>(orEmpty(cloudName), keystorePath);
    ResponseData data;
    // Addresses that failed on the network, and whether any server answered.
    int unreachableAddresses = 0;
    bool answered = false;
    // Tries one address and leaves its outcome in the captured variables. Once an address has
    // answered, later calls return at once, so the order of the calls is the order of preference.
    auto attempt = [&](const Text& ip, std::optional<int> port, const char* announcement) {
        if (data.networkCon || isBlank(ip)) return;
        cloudRegistrationUtilityLog()->info("{}", announcement);
        try {
            data.response = adapter->registerDevice(*ip, port, document, userName, passwordDigest,
                                                    Text(firstRegistration), encryptedPassword, productVersion);
            // Reached only if registerDevice returned, whatever response code it brought: a
            // refusal such as 403 also ends the search. After an exception these lines are skipped
            // and the next address gets its turn.
            data.networkCon = true;
            answered = true;
            prefferedIP = ip;
            prefferedPort = port;
        } catch (const CrawlAdapterException& e) {
            cloudRegistrationUtilityLog()->error(
                "CrawlAdapterException in CloudRegistrationService :, Mostly due to Bad Ip or request {}",
                orNull(e.getMessage()));
            // An adapter exception that is not a network failure means that a server replied with
            // something unusable, which rules out calling the cloud unreachable.
            if (networkFailure(e))
                ++unreachableAddresses;
            else
                answered = true;
        } catch (const std::exception& e) {
            passFaults(e);
            cloudRegistrationUtilityLog()->error(
                "Exception in CloudRegistrationService :, Mostly due to Bad Ip or request {}", e.what());
            // Other exceptions count only when the network caused them. The rest, a local error
            // for instance, prove neither an answer nor a dead address, so answered stays as it
            // is.
            if (networkFailure(e)) ++unreachableAddresses;
        }
    };
    // The local address goes first, then the public one, both without an explicit port.
    attempt(gaeCloudLocalIP, std::nullopt, "Using GAE local ip address..");
    attempt(cloudPublicIP, std::nullopt, "using cloudPublicIP ip address..");
    // Last try: the public address again, now with the HTTPS port from the lookup. Checking here,
    // and not only inside attempt, keeps the missing-port error out of the log when an address has
    // already answered or there is no public address.
    if (!data.networkCon && !isBlank(cloudPublicIP)) {
        if (auto port = portNumber(httpsPort)) {
            attempt(cloudPublicIP, port, "using cloudPublicIP ip address..");
        } else {
            cloudRegistrationUtilityLog()->error("Exception in CloudRegistrationService :{}",
                                                 "no HTTPS port for the public address");
            cloudRegistrationUtilityLog()->error("Threw Exception???");
        }
    }
    // The caller judges by the response alone, so it must be empty whenever no address was settled
    // on.
    if (!data.networkCon || isBlank(prefferedIP)) data.response.reset();
    // Nothing answered, and the network failed on the way: at an address, or
    // already at the lookup that was to give the addresses.
    cloudUnreachable_ = !answered && (unreachableAddresses > 0 || lookupUnanswered_);
    return data;
}

// ---------------------------------------------------------------------------
// Device-certificate authentication

void CloudRegistrationUtility::setDomainNameSource(DomainNameSource source) {
    // Pairs with the lock in checkDeviceCertAuthentication, so a reader never copies a
    // half-replaced function.
    std::lock_guard lock(domainNames().mutex);
    domainNames().source = std::move(source);
}

bool CloudRegistrationUtility::matchesDomainPattern(const Text& fullyQualifiedName, const std::string& pattern) {
    // An absent or empty name never matches, not even an empty pattern, which would otherwise
    // accept any name.
    if (!hasText(fullyQualifiedName)) return false;
    // The added stars turn the full match into a search: "corp" is found in "pc1.corp.example".
    // Letter case counts, so "CORP" is not.
    return globMatches(*fullyQualifiedName, "*" + pattern + "*");
}

bool CloudRegistrationUtility::checkDeviceCertAuthentication(const std::string& domainPattern) {
    try {
        DomainNameSource source;
        {
            // Only the copy is made under the lock. The call happens outside it, so a slow source
            // does not block setDomainNameSource, and a source that itself calls that method does
            // not deadlock.
            std::lock_guard lock(domainNames().mutex);
            source = domainNames().source;
        }
        // An empty source means the resolver, which throws when the host name has no address; that
        // ends in the handler below as a plain false.
        const Text name = source ? source() : canonicalHostName();
        cloudRegistrationUtilityLog()->info("domain name from AD :{}", orNull(name));
        if (!matchesDomainPattern(name, domainPattern)) return false;
        // The name can be dereferenced here because matchesDomainPattern has already turned away
        // an absent one.
        cloudRegistrationUtilityLog()->info("domain name from AD is matched: {}", *name);
        return true;
    } catch (const std::exception& e) {
        passFaults(e);
        cloudRegistrationUtilityLog()->error("Error in finding domain name probably no host found {}", e.what());
        return false;
    }
}

// The token file written from a completed registration.
void createTokenFile(const CloudRegistrationUtility& registration) {
    // The token is set only by a created reply that could be parsed, and even such a reply may
    // carry none, so its presence is checked before writing.
    const Text registered = registration.getToken();
    if (!registered) {
        // Nothing obtained: an earlier token file stays as it is.
        logging::get("SettingHelper")->error("No registration token to store");
        return;
    }
    SettingHelper::createTokenFile(*registered);
}

}  // namespace quillon
