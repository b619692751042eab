#pragma once
// The base of every server adapter: the transport it sends through (its own
// HTTP client with its time-outs unless it is given another), the process-wide trust material from the agent's key
// store, URI building and the Base64 form of header values.
//
// Trust: a server chain must lead to a system certificate authority or to a
// certificate of the key store, and the host name must match. The key store
// only ever adds trust; a missing or unreadable one leaves the system's
// authorities alone. No adapter accepts a chain that fails verification.

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/HttpClient.h"
#include "api/HttpTypes.h"
#include "model/Exceptions.h"
#include "model/Text.h"
#include "platform/Log.h"

namespace quillon {

class TrustAnchors;

// The transport an adapter sends through: its own HttpClient unless it was
// given another one (shared by several adapters, or scripted in tests).
class AdapterTransport {
  public:
    AdapterTransport() : transport_(std::make_shared<HttpClient>()) {}
    // The given transport; null: one of its own.
    explicit AdapterTransport(std::shared_ptr<HttpTransport> transport)
        : transport_(transport ? std::move(transport) : std::make_shared<HttpClient>()) {}

    HttpReply execute(const HttpRequest& request) { return transport_->execute(request); }
    HttpReply execute(const HttpRequest& request, const BodySink& sink) { return transport_->execute(request, sink); }
    void abort() { transport_->abort(); }
    void setConnectTimeout(std::chrono::milliseconds timeout) { transport_->setConnectTimeout(timeout); }
    void setReadTimeout(std::chrono::milliseconds timeout) { transport_->setReadTimeout(timeout); }
    void setTrustAnchors(std::shared_ptr<const TrustAnchors> anchors) {
        transport_->setTrustAnchors(std::move(anchors));
    }

    HttpTransport& get() const { return *transport_; }
    operator HttpTransport&() const { return *transport_; }  // NOLINT: passed where a transport is taken
    void reset(std::shared_ptr<HttpTransport> transport) { transport_ = std::move(transport); }

  private:
    std::shared_ptr<HttpTransport> transport_;
};

// What a request does when no reply arrives: the text its failure is logged
// with (under the adapter's logger), and whether it raises a
// CrawlAdapterException or gives its fallback value.
struct FailurePolicy {
    const logging::Logger* logger = nullptr;
    const char* logText = nullptr;          // logged before the failure's text; null: nothing logged
    const char* protocolLogText = nullptr;  // for a request not sent or a reply that is not HTTP, when it differs
    const char* raiseText = nullptr;        // the exception's message: this + the failure's text; null: fallback

    // Logs the failure and raises "Exception :" + its text (or raiseText).
    static FailurePolicy raising(const logging::Logger& logger, const char* logText,
                                 const char* raiseText = "Exception :") {
        return {&logger, logText, nullptr, raiseText};
    }
    // Logs the failure and gives the fallback.
    static FailurePolicy returning(const logging::Logger& logger, const char* logText,
                                   const char* protocolLogText = nullptr) {
        return {&logger, logText, protocolLogText, nullptr};
    }
};

class BaseAdapter {
  public:
    static constexpr int HTTPS_PORT = 443;
    static constexpr int HTTP_OK = 200;
    static constexpr const char* URL_PATH_SEPERATOR = "/";
    static constexpr const char* CONTENT_TYPE = "Content-Type";
    static constexpr const char* TEXT_XML = "text/xml";
    static constexpr const char* APPLICATION_XML = "application/xml";
    static constexpr const char* CONTENT_ENCODING = "Content-Encoding";
    static constexpr const char* GZIP_ENCODING = "gzip";
    static constexpr const char* HTTP_PROTOCOL = "http";
    static constexpr const char* HTTPS_PROTOCOL = "https";
    static constexpr const char* OSSORY_ROOT = "/ossory";
    static constexpr const char* CLOUD_SEGMENT = "/cloud";
    static constexpr const char* PRIVACY_GATEWAY_URL = "/ZantrexBuilder";
    static constexpr const char* URI_SYNTAX_EXCEPTION_HTTPS = "URISyntaxException https: ";

    // Host names of the maker's address-lookup and support services
    // (installation settings).
    static std::string API_HOST_ADDRESS();
    static std::string SUPPORT_HOST_ADDRESS();

    BaseAdapter(const std::string& cloud, const std::string& keystorePath);
    // The same through the given transport (null: one of its own), so that
    // none is made only to be replaced.
    BaseAdapter(const std::string& cloud, const std::string& keystorePath, std::shared_ptr<HttpTransport> transport);
    explicit BaseAdapter(const std::string& keystorePath);
    BaseAdapter(std::istream& keystoreStream, const std::string& cloud);
    explicit BaseAdapter(std::istream& keystoreStream);
    virtual ~BaseAdapter();
    BaseAdapter(const BaseAdapter&) = delete;
    BaseAdapter& operator=(const BaseAdapter&) = delete;

    // Base64 (RFC 4648, standard alphabet, padding, one line) of the UTF-8 bytes.
    virtual std::string encodeUTFBase64(std::string_view value);
    // "http://" or "https://" + host [+ ":" + port] + path, the path
    // percent-encoded; absent (and logged) when no URI can be built. A host
    // text may carry its own ":port" in the two-argument forms.
    virtual Text formHttpUri(const std::string& host, int port, const std::string& path);
    virtual Text formHttpUri(const std::string& host, const std::string& path);
    virtual Text formHttpsUri(const std::string& host, int port, const std::string& path);
    virtual Text formHttpsUri(const std::string& host, const std::string& path);

    // The shared trust material (the "scheme"): built from the key store by
    // the first adapter, kept for the process.
    static void initializeScheme(const std::string& keystorePath);
    static void initializeScheme(std::istream& keystoreStream);
    // Builds it from a stream of the given format and replaces any earlier one.
    static void registerSchemeForKeystoreStream(const std::string& type, std::istream& keystoreStream);
    static bool isSchemeInitialized();
    // Forgets the shared trust material (tests that run in one process).
    static void resetSchemeForTesting();

    // This adapter's transport (time-outs, abort).
    HttpTransport& client() { return httpclient.get(); }
    // Sends through the given transport from now on (before the first
    // request); several adapters may share one.
    void useTransport(std::shared_ptr<HttpTransport> transport);

    // The name a failure kind is logged under: "ClientProtocol Exception ",
    // "UnknownHostException ", "HttpHostConnectException ",
    // "NoRouteToHostException " or "IOException ".
    static const char* failureKindText(HttpFailure::Kind kind);

    // Ends this adapter's exchange in flight, if any, from any thread; the
    // request then fails through its own failure handling.
    void abortRequest() { httpclient.abort(); }

  protected:
    // "/ossory/cloud" + cloudName + operation path, on the host (and port when
    // given).
    Text cloudUri(const std::string& host, std::optional<int> port, const std::string& operationPath);
    // https URI with the port when given.
    Text httpsUri(const std::string& host, std::optional<int> port, const std::string& path);
    // A caller's value used as one path segment: refused (HttpFailure) when it
    // would reach another path ("/", "." or ".."), or is empty.
    static const std::string& pathSegment(const std::string& value);
    // Builds a request; an absent URI fails the request (HttpFailure).
    static HttpRequest request(const char* method, const Text& uri);
    // An XML answer as the XML reader takes it. A document that declares its
    // encoding, and one in a reply that names no character set, go as their
    // bytes: the declaration decides, UTF-8 when there is none, as XML
    // defines (read as ISO-8859-1, a UTF-8 device or folder name would be
    // garbled). Otherwise the text is decoded from the reply's character set.
    static std::string xmlText(const HttpReply& reply);

    // One exchange: builds the request (a failure to build it is a failure of
    // the request), sends it, and gives what onReply makes of the reply; when
    // no reply arrives the policy decides (logged, then raised or a
    // value-initialised result; a policy that raises never gets there).
    template <class Build, class OnReply, class R = std::invoke_result_t<OnReply&, const HttpReply&>>
    R exchange(Build&& build, OnReply&& onReply, const FailurePolicy& policy) {
        try {
            const HttpReply reply = httpclient.execute(build());
            return onReply(reply);
        } catch (const HttpFailure& e) {
            failed(e, policy);
            if constexpr (std::is_default_constructible_v<R>) {
                return R();
            } else {
                throw CrawlAdapterException(std::string("Exception :") + e.what(), std::current_exception());
            }
        }
    }
    // The same with the result a failure that does not raise gives. (A
    // second form rather than an optional fallback: for an optional result
    // GCC 12 at -O3 warns that the absent fallback's value may be read
    // uninitialised.)
    template <class Build, class OnReply, class R = std::invoke_result_t<OnReply&, const HttpReply&>>
    R exchange(Build&& build, OnReply&& onReply, const FailurePolicy& policy, std::type_identity_t<R> fallback) {
        try {
            const HttpReply reply = httpclient.execute(build());
            return onReply(reply);
        } catch (const HttpFailure& e) {
            failed(e, policy);
            return fallback;
        }
    }
    // The same for a request whose failure takes more than a policy (a text
    // per failure kind, a value built from the failure): onFailure gets the
    // failure while it is being handled and logs it, then raises or gives
    // the result.
    template <class Build, class OnReply, class OnFailure, class R = std::invoke_result_t<OnReply&, const HttpReply&>>
    requires std::is_invocable_v<OnFailure&, const HttpFailure&> R exchange(Build&& build, OnReply&& onReply,
                                                                            OnFailure&& onFailure) {
        try {
            const HttpReply reply = httpclient.execute(build());
            return onReply(reply);
        } catch (const HttpFailure& e) {
            return onFailure(e);
        }
    }
    // Logs a failure by the policy; raises when it says so.
    static void failed(const HttpFailure& failure, const FailurePolicy& policy);

    // A ping: the reply's status logged after statusText (after replyText, when
    // given, on a line of its own); 0 when no reply came.
    int ping(const Text& uri, const logging::Logger& logger, const char* statusText, const FailurePolicy& policy,
             const char* replyText = nullptr);

    AdapterTransport httpclient;
    std::string cloudName;  // "/" + the cloud name

  private:
    void attachScheme();
};

// Percent-encodes a URI path: letters, digits, "-_.!~*'();:@&=+$,/" and
// non-ASCII characters that are neither blanks nor controls stay, every other
// byte becomes %XX of its UTF-8 form.
std::string encodeUriPath(std::string_view path);

}  // namespace quillon
