/*
 * Gives server adapters their shared base: process-wide trust anchors, URI building, and one way
 * of turning transport failures into log lines, exceptions or fallback values. A constructor loads
 * the anchors from the key store if none are held yet, then hands them to its transport. For a
 * request, the URI helpers end in one builder that checks host, port and path and percent-encodes
 * the path. An absent URI is logged there and turned into an HttpFailure only when the request is
 * built, so it meets the same handling as a network failure. The anchors sit behind a mutex
 * because adapters on different threads share them.
 */
#include "api/BaseAdapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "api/TrustAnchors.h"
#include "model/Ascii.h"
#include "model/Base64.h"
#include "model/InstallSettings.h"
#include "model/Utf8.h"
#include "platform/Faults.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger baseAdapterLog{"BaseAdapter"};

// The one process-wide slot for trust anchors. A null pointer means that no key store has been
// loaded, either because none was tried or because loading failed.
struct Scheme {
    std::mutex mutex;
    std::shared_ptr<const TrustAnchors> anchors;
};

// A function-local static is created on first use and its creation is thread-safe, so an adapter
// built during static initialisation finds a ready mutex.
Scheme& scheme() {
    static Scheme s;
    return s;
}

// The caller has already built the anchors when the lock is taken, so slow key store reading never
// happens under the mutex. Replaced anchors live on for as long as someone holds a shared pointer
// to them.
void storeScheme(std::shared_ptr<const TrustAnchors> anchors) {
    std::lock_guard lock(scheme().mutex);
    scheme().anchors = std::move(anchors);
}

// The pointer is copied under the lock, so the caller's copy stays valid even if another thread
// replaces the stored one right after.
std::shared_ptr<const TrustAnchors> currentScheme() {
    std::lock_guard lock(scheme().mutex);
    return scheme().anchors;
}

// "?", "#" and "%" are not in the set, so a path can neither start a query or fragment nor carry
// ready-made escapes.
bool isUnreservedPathChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.!~*'();:@&=+$,/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Non-ASCII code points that a URI path must still encode: controls and the
// Unicode blanks and separators.
bool mustEncodeCodePoint(char32_t cp) {
    // Takes in the control characters U+0080 to U+009F as well as ASCII; the caller handles ASCII
    // bytes itself before decoding.
    if (cp <= 0x9F) return true;
    if (cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202F || cp == 0x205F || cp == 0x3000)
        return true;
    return false;
}

// The byte must be unsigned: a negative char would index outside the digit table. Example: 0x20
// has the halves 2 and 0 and gives "%20".
void appendPercent(std::string& out, unsigned char c) {
    constexpr const char* hex = ascii::UPPER_HEX;
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0F];
}

// "@" is left out, so a host text with user information, such as "user@host", is refused.
bool isHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool parsePort(std::string_view digits, int& port) {
    // Five digits at most keep the value at 99999 or below, so it cannot overflow before the range
    // check. Leading zeros are accepted ("00080" is 80), and port is left untouched on failure.
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

// An IPv6 address in text form (no zone, no brackets). The whole text is the
// address: inet_pton would stop at a NUL and judge only what comes before it.
bool isIpv6Address(const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// scheme "://" authority path, or a failure text.
Text buildUri(const char* schemeName, const std::string& host, std::optional<int> port, const std::string& path,
              std::string& failure) {
    const std::string prefix = std::string(schemeName) + "://";
    if (host.empty()) {
        failure = "Expected authority at index " + std::to_string(prefix.size()) + ": " + prefix;
        return std::nullopt;
    }
    std::string hostPart;
    std::optional<int> hostPort;
    // Bracketed IPv6, optionally with a port. For "[::1]:8443" the bracket closes at index 4,
    // hostPart becomes "[::1]" and the rest ":8443" yields port 8443. Anything else after the
    // bracket is refused.
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) {
            failure = "Malformed IPv6 address: " + host;
            return std::nullopt;
        }
        hostPart = host.substr(0, close + 1);
        std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            int p = 0;
            if (rest.front() != ':' || !parsePort(std::string_view(rest).substr(1), p)) {
                failure = "Illegal character in authority: " + host;
                return std::nullopt;
            }
            hostPort = p;
        }
        // The brackets are cut off for the check: "[::1]" has 5 characters, and 3 of them from
        // index 1 are "::1". "[]" leaves an empty text, which is not an address.
        if (!isIpv6Address(hostPart.substr(1, hostPart.size() - 2))) {
            failure = "Malformed IPv6 address: " + host;
            return std::nullopt;
        }
    } else if (std::count(host.begin(), host.end(), ':') >= 2) {
        if (!isIpv6Address(host)) {
            failure = "Malformed IPv6 address: " + host;
            return std::nullopt;
        }
        hostPart = "[" + host + "]";
    } else {
        auto colon = host.find(':');
        // Without a colon the position is npos and substr takes the whole host. "host:" fails
        // below because its port is empty, and ":80" passes the port check but is refused for its
        // empty name.
        hostPart = host.substr(0, colon);
        if (colon != std::string::npos) {
            int p = 0;
            if (!parsePort(std::string_view(host).substr(colon + 1), p)) {
                failure = "Illegal port in authority: " + host;
                return std::nullopt;
            }
            hostPort = p;
        }
        if (hostPart.empty()) {
            failure = "Expected authority at index " + std::to_string(prefix.size()) + ": " + prefix + host;
            return std::nullopt;
        }
        for (char c : hostPart)
            if (!isHostNameChar(c)) {
                failure =
                    "Illegal character in authority at index " + std::to_string(prefix.size()) + ": " + prefix + host;
                return std::nullopt;
            }
    }
    // Refused even when both ports are equal, so the caller's port never silently overrides the
    // one in the host text.
    if (port && hostPort) {
        failure = "Two ports for one address: " + host;
        return std::nullopt;
    }
    if (!port) port = hostPort;
    // Matters for the caller's port, as one taken from the host text was already range-checked.
    // Example: 70000 or -2 ends here, while -1 became "no port" earlier.
    if (port && (*port < 0 || *port > 65535)) {
        failure = "Illegal port: " + std::to_string(*port);
        return std::nullopt;
    }
    // Without the leading slash the path would run into the host or port: "example" and "x" would
    // read as the host "examplex".
    if (path.empty() || path.front() != '/') {
        failure = "Relative path in absolute URI: " + prefix + hostPart + path;
        return std::nullopt;
    }
    std::string uri = prefix + hostPart;
    if (port) uri += ":" + std::to_string(*port);
    uri += encodeUriPath(path);
    return uri;
}

// The URI, or absent after logging why none can be built.
Text formUri(const char* schemeName, const std::string& host, std::optional<int> port, const std::string& path) {
    std::string failure;
    Text uri = buildUri(schemeName, host, port, path, failure);
    if (!uri) baseAdapterLog()->error("{}{}", BaseAdapter::URI_SYNTAX_EXCEPTION_HTTPS, failure);
    return uri;
}

// A port argument of -1 means none.
std::optional<int> portArgument(int port) {
    // With -1 mapped to no port, a port inside the host text can still take effect.
    return port == -1 ? std::nullopt : std::optional<int>(port);
}

}  // namespace

// Encodes exactly once, so callers must pass a raw path: "/a b" becomes "/a%20b", but "/a%20b"
// becomes "/a%2520b". Slashes stay as separators.
std::string encodeUriPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x80) {
            if (isUnreservedPathChar(c)) {
                out += static_cast<char>(c);
            } else {
                appendPercent(out, c);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t len = decodeUtf8(path, i, cp);
        // Bytes that do not decode as UTF-8 are escaped one at a time; stepping by one byte keeps
        // the loop moving and lets it pick up the next valid character.
        if (len == 0) {
            appendPercent(out, c);
            ++i;
            continue;
        }
        // All bytes of one character share the same fate. U+00A0 (bytes C2 A0) becomes "%C2%A0",
        // while U+00E9 is copied as its two bytes.
        for (std::size_t k = 0; k < len; ++k) {
            if (mustEncodeCodePoint(cp)) {
                appendPercent(out, static_cast<unsigned char>(path[i + k]));
            } else {
                out += path[i + k];
            }
        }
        i += len;
    }
    return out;
}

std::string BaseAdapter::API_HOST_ADDRESS() {
    return InstallSettings::get(InstallSettings::API_HOST_ADDRESS);
}

std::string BaseAdapter::SUPPORT_HOST_ADDRESS() {
    return InstallSettings::get(InstallSettings::SUPPORT_HOST_ADDRESS);
}

// The key store path counts only while no anchors are held; later adapters reuse the stored ones.
// After a failed load the slot is still null, so the next adapter tries again with its own path.
BaseAdapter::BaseAdapter(const std::string& cloud, const std::string& keystorePath)
    : cloudName(URL_PATH_SEPERATOR + cloud) {
    if (!isSchemeInitialized()) initializeScheme(keystorePath);
    attachScheme();
}

BaseAdapter::BaseAdapter(const std::string& cloud, const std::string& keystorePath,
                         std::shared_ptr<HttpTransport> transport)
    : httpclient(std::move(transport)), cloudName(URL_PATH_SEPERATOR + cloud) {
    if (!isSchemeInitialized()) initializeScheme(keystorePath);
    attachScheme();
}

// Leaves cloudName empty, so cloudUri refuses to build a URI for such an adapter.
BaseAdapter::BaseAdapter(const std::string& keystorePath) {
    if (!isSchemeInitialized()) initializeScheme(keystorePath);
    attachScheme();
}

BaseAdapter::BaseAdapter(std::istream& keystoreStream, const std::string& cloud)
    : cloudName(URL_PATH_SEPERATOR + cloud) {
    if (!isSchemeInitialized()) initializeScheme(keystoreStream);
    attachScheme();
}

BaseAdapter::BaseAdapter(std::istream& keystoreStream) {
    if (!isSchemeInitialized()) initializeScheme(keystoreStream);
    attachScheme();
}

BaseAdapter::~BaseAdapter() = default;

// Runs only in the constructors. Anchors registered later are not pushed to adapters that already
// exist.
void BaseAdapter::attachScheme() {
    httpclient.setTrustAnchors(currentScheme());
}

// Must be called while the failure is being handled, because current_exception() supplies the
// cause of the new exception. Logging comes before the throw; with no raiseText the function
// returns and the caller gives its fallback.
void BaseAdapter::failed(const HttpFailure& failure, const FailurePolicy& policy) {
    const char* text = policy.protocolLogText != nullptr && failure.kind() == HttpFailure::Kind::Protocol
                           ? policy.protocolLogText
                           : policy.logText;
    if (text != nullptr && policy.logger != nullptr) (*policy.logger)->error("{}{}", text, failure.what());
    if (policy.raiseText != nullptr)
        throw CrawlAdapterException(std::string(policy.raiseText) + failure.what(), std::current_exception());
}

int BaseAdapter::ping(const Text& uri, const logging::Logger& logger, const char* statusText,
                      const FailurePolicy& policy, const char* replyText) {
    // The request is built inside the lambda, so an absent URI also goes through the policy. The
    // fallback 0 cannot be mistaken for an HTTP status.
    return exchange([&] { return request("GET", uri); },
                    [&](const HttpReply& reply) {
                        if (replyText != nullptr) logger->info("{}", replyText);
                        logger->info("{}{}", statusText, reply.status);
                        return reply.status;
                    },
                    policy, 0);
}

void BaseAdapter::useTransport(std::shared_ptr<HttpTransport> transport) {
    // The new transport gets the anchors before it is swapped in. The pointer is used at once and
    // so must not be null, unlike the constructor's transport argument.
    transport->setTrustAnchors(currentScheme());
    httpclient.reset(std::move(transport));
}

void BaseAdapter::initializeScheme(const std::string& keystorePath) {
    try {
        // The slot is written only after the key store was read in full, so a failure keeps
        // whatever was stored before.
        storeScheme(TrustAnchors::fromFile(keystorePath));
    } catch (const std::exception& e) {
        passFaults(e);
        baseAdapterLog()->error("Exception in initializeScheme: {}", e.what());
    }
}

void BaseAdapter::initializeScheme(std::istream& keystoreStream) {
    registerSchemeForKeystoreStream("PKCS12", keystoreStream);
}

void BaseAdapter::registerSchemeForKeystoreStream(const std::string& type, std::istream& keystoreStream) {
    try {
        storeScheme(TrustAnchors::fromStream(keystoreStream, type));
    } catch (const std::exception& e) {
        passFaults(e);
        baseAdapterLog()->error("Exception in registerSchemeForKeystoreStream: {}", e.what());
    }
}

bool BaseAdapter::isSchemeInitialized() {
    return currentScheme() != nullptr;
}

void BaseAdapter::resetSchemeForTesting() {
    storeScheme(nullptr);
}

std::string BaseAdapter::encodeUTFBase64(std::string_view value) {
    return base64Encode(value);
}

Text BaseAdapter::formHttpUri(const std::string& host, int port, const std::string& path) {
    return formUri(HTTP_PROTOCOL, host, portArgument(port), path);
}

Text BaseAdapter::formHttpUri(const std::string& host, const std::string& path) {
    return formUri(HTTP_PROTOCOL, host, std::nullopt, path);
}

Text BaseAdapter::formHttpsUri(const std::string& host, int port, const std::string& path) {
    return formUri(HTTPS_PROTOCOL, host, portArgument(port), path);
}

Text BaseAdapter::formHttpsUri(const std::string& host, const std::string& path) {
    return formUri(HTTPS_PROTOCOL, host, std::nullopt, path);
}

Text BaseAdapter::httpsUri(const std::string& host, std::optional<int> port, const std::string& path) {
    return port ? formHttpsUri(host, *port, path) : formHttpsUri(host, path);
}

Text BaseAdapter::cloudUri(const std::string& host, std::optional<int> port, const std::string& operationPath) {
    // Called only for its exception; the leading "/" is removed first. For the cloud "acme" and
    // "/auth/gen" the path becomes "/ossory/cloud/acme/auth/gen".
    pathSegment(cloudName.empty() ? cloudName : cloudName.substr(1));
    return httpsUri(host, port, std::string(OSSORY_ROOT) + CLOUD_SEGMENT + cloudName + operationPath);
}

// The check is needed here because encodeUriPath leaves "/" and "." as they are. Only the exact
// texts "." and ".." are refused, so "a..b" passes. The result refers to the argument and must not
// outlive it.
const std::string& BaseAdapter::pathSegment(const std::string& value) {
    if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos)
        throw HttpFailure(HttpFailure::Kind::Protocol, "a path segment may not be empty, \".\", \"..\" or hold \"/\"");
    return value;
}

const char* BaseAdapter::failureKindText(HttpFailure::Kind kind) {
    switch (kind) {
        case HttpFailure::Kind::Protocol:
            return "ClientProtocol Exception ";
        case HttpFailure::Kind::UnknownHost:
            return "UnknownHostException ";
        case HttpFailure::Kind::ConnectRefused:
            return "HttpHostConnectException ";
        case HttpFailure::Kind::NoRoute:
            return "NoRouteToHostException ";
        default:
            return "IOException ";
    }
}

std::string BaseAdapter::xmlText(const HttpReply& reply) {
    std::string_view body = reply.body;
    // Only the first 256 bytes are searched, and the byte order mark is skipped in this view
    // alone; the returned body keeps it.
    std::string_view start = body.substr(0, std::min<std::size_t>(body.size(), 256));
    if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
    bool declaresEncoding = false;
    if (start.starts_with("<?xml")) {
        // Cutting at "?>" keeps the word "encoding" in later content from counting as a
        // declaration. Without "?>" in the window, the whole window is searched.
        std::string_view declaration = start.substr(0, start.find("?>"));
        declaresEncoding = declaration.find("encoding") != std::string_view::npos;
    }
    if (declaresEncoding || !reply.charset()) return reply.body;
    return reply.text();
}

HttpRequest BaseAdapter::request(const char* method, const Text& uri) {
    if (!uri) throw HttpFailure(HttpFailure::Kind::Protocol, "no URI could be built for the request");
    HttpRequest r;
    r.method = method;
    r.uri = *uri;
    return r;
}

}  // namespace quillon
