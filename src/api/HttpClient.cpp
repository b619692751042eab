#include "api/HttpClient.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <vector>

#include "api/TrustAnchors.h"
#include "model/Ascii.h"

namespace quillon {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<long long> defaultConnectMs{HttpTransport::DEFAULT_CONNECT_TIMEOUT.count()};
std::atomic<long long> defaultReadMs{HttpTransport::DEFAULT_READ_TIMEOUT.count()};

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* easyOf(void* p) {
    return static_cast<CURL*>(p);
}
CURLM* multiOf(void* p) {
    return static_cast<CURLM*>(p);
}

bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Non-ASCII bytes travel percent-encoded, as in the ASCII form of a URI.
std::string asciiForm(const std::string& uri) {
    constexpr const char* hex = ascii::UPPER_HEX;
    std::string out;
    out.reserve(uri.size());
    for (unsigned char c : uri) {
        if (c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The verification store of a connection: the system's authorities (at
// libcurl's built-in locations) plus the key store's certificates. Reading
// and decoding the system bundle costs more than a small upload, so a store
// is built once and shared by every connection that trusts the same key
// store (OpenSSL locks a store for concurrent use). Rebuilt after a day, so a
// renewed system bundle is picked up, as libcurl's own cache would.
constexpr std::chrono::hours STORE_LIFETIME{24};

struct SystemAuthorities {
    std::string file, folder;
};

const SystemAuthorities& systemAuthorities() {
    static const SystemAuthorities where = [] {
        SystemAuthorities w;
        CURL* probe = curl_easy_init();
        if (probe == nullptr) return w;
        char* text = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) w.file = text;
        text = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) w.folder = text;
        curl_easy_cleanup(probe);
        return w;
    }();
    return where;
}

std::shared_ptr<X509_STORE> buildStore(const TrustAnchors* anchors) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) throw HttpFailure(HttpFailure::Kind::Io, "no memory for the certificate store");
    std::shared_ptr<X509_STORE> owned(store, X509_STORE_free);
    const auto& system = systemAuthorities();
    if (!system.file.empty()) X509_STORE_load_file(store, system.file.c_str());
    if (!system.folder.empty()) X509_STORE_load_path(store, system.folder.c_str());
    ERR_clear_error();  // a missing system bundle leaves only the key store
    if (anchors != nullptr) anchors->addTo(store);
    // As libcurl sets up its own stores: authorities in the store are tried
    // before server-sent intermediates, and a certificate of the store ends
    // a chain even when it is not self-signed.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return owned;
}

std::shared_ptr<X509_STORE> verificationStore(const std::shared_ptr<const TrustAnchors>& anchors) {
    struct Entry {
        std::weak_ptr<const TrustAnchors> anchors;
        bool withAnchors = false;
        std::shared_ptr<X509_STORE> store;
        SteadyClock::time_point built;
    };
    static std::mutex mutex;
    static std::vector<Entry> stores;
    std::lock_guard lock(mutex);
    const auto now = SteadyClock::now();
    std::erase_if(stores, [&](const Entry& e) {
        return now - e.built >= STORE_LIFETIME || (e.withAnchors && e.anchors.expired());
    });
    for (const Entry& e : stores)
        if (e.withAnchors == (anchors != nullptr) && (anchors == nullptr || e.anchors.lock() == anchors))
            return e.store;
    stores.push_back(Entry{anchors, anchors != nullptr, buildStore(anchors.get()), now});
    return stores.back().store;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

void validateRequest(const HttpRequest& request) {
    const std::string& uri = request.uri;
    if (!(uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0))
        throw HttpFailure(HttpFailure::Kind::Protocol, "URI is not http or https");
    for (unsigned char c : uri)
        if (c <= 0x20 || c == 0x7F)
            throw HttpFailure(HttpFailure::Kind::Protocol, "URI holds a blank or control character");
    for (const auto& [name, value] : request.headers.list()) {
        if (name.empty()) throw HttpFailure(HttpFailure::Kind::Protocol, "empty header name");
        for (char c : name)
            if (!isTokenChar(c)) throw HttpFailure(HttpFailure::Kind::Protocol, "invalid header name " + name);
        if (ascii::hasLineBreakOrNul(value))
            throw HttpFailure(HttpFailure::Kind::Protocol,
                              "the value of header " + name + " holds a line break or NUL; request not sent");
    }
    if (request.bodyContentType && ascii::hasLineBreakOrNul(*request.bodyContentType))
        throw HttpFailure(HttpFailure::Kind::Protocol, "the body's content type holds a line break or NUL");
}

namespace {
thread_local std::stop_token scopeStop;
}  // namespace

ExchangeStopScope::ExchangeStopScope(std::stop_token stop) : previous_(std::move(scopeStop)) {
    scopeStop = std::move(stop);
}

ExchangeStopScope::~ExchangeStopScope() {
    scopeStop = std::move(previous_);
}

std::stop_token ExchangeStopScope::current() {
    return scopeStop;
}

void HttpTransport::setDefaultTimeouts(milliseconds connect, milliseconds read) {
    defaultConnectMs = connect.count();
    defaultReadMs = read.count();
}

void HttpTransport::restoreDefaultTimeouts() {
    setDefaultTimeouts(DEFAULT_CONNECT_TIMEOUT, DEFAULT_READ_TIMEOUT);
}

HttpTransport::HttpTransport()
    : connectTimeout_(milliseconds(defaultConnectMs.load())), readTimeout_(milliseconds(defaultReadMs.load())) {}

HttpClient::HttpClient() {
    globalInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) throw std::runtime_error("libcurl could not create a handle");
    curl_multi_setopt(multiOf(multi_), CURLMOPT_MAXCONNECTS, 1L);
}

HttpClient::~HttpClient() {
    if (easy_ != nullptr) curl_easy_cleanup(easyOf(easy_));
    if (multi_ != nullptr) curl_multi_cleanup(multiOf(multi_));
}

// The state of one exchange, reached from libcurl's callbacks.
struct HttpClient::Exchange {
    HttpReply reply;
    const BodySink* sink = nullptr;
    std::exception_ptr sinkFailure;
    SteadyClock::time_point lastProgress = SteadyClock::now();
    bool sawData = false;
    curl_off_t lastCount = 0;
    const std::atomic<bool>* abort = nullptr;
    // The thread's stop scope: a stop requested aborts the exchange.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    // Request body read by libcurl.
    std::string_view memoryBody;
    std::size_t memoryOffset = 0;
    std::ifstream fileBody;
    bool fromFile = false;
    const StreamBody* streamBody = nullptr;
    // A body the caller pushes (PushedUpload): the bytes of the write under
    // way (the caller's own, alive until libcurl has taken them all).
    bool pushMode = false;
    std::string_view pushed;
    std::size_t pushedOffset = 0;
    bool pushedEnd = false;  // the caller wrote the last piece
    bool paused = false;     // libcurl waits for more pushed bytes
    // The exchange as driven by pump().
    BodySink ownSink;  // a pushed upload's sink (`sink` points at it)
    curl_slist* list = nullptr;
    char errorText[CURL_ERROR_SIZE] = {0};
    std::shared_ptr<X509_STORE> store;  // the verification store the connection uses
    SteadyClock::time_point started;
    bool connected = false;
    bool done = false, aborted = false, timedOut = false;
    CURLcode result = CURLE_OK;
    CURLMcode multiResult = CURLM_OK;
    bool ended() const { return done || aborted || timedOut || multiResult != CURLM_OK; }

    std::uint64_t moves = 0;  // callbacks that moved bytes

    void progressed() {
        lastProgress = SteadyClock::now();
        sawData = true;
        ++moves;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* ex = static_cast<Exchange*>(user);
        std::string_view line(data, size * count);
        ex->progressed();
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line (after an interim 1xx reply): start over.
            ex->reply.headers.clear();
            ex->reply.statusLine = trim(line);
            auto sp = ex->reply.statusLine.find(' ');
            ex->reply.status = sp == std::string::npos ? 0 : std::atoi(ex->reply.statusLine.c_str() + sp + 1);
            return line.size();
        }
        if (line == "\r\n" || line == "\n") return line.size();
        if ((line.front() == ' ' || line.front() == '\t') && !ex->reply.headers.empty()) {
            ex->reply.headers.back().second += " " + trim(line);
            return line.size();
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return line.size();
        ex->reply.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        return line.size();
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* ex = static_cast<Exchange*>(user);
        std::size_t n = size * count;
        ex->progressed();
        if (ex->sink == nullptr) {
            ex->reply.body.append(data, n);
            return n;
        }
        try {
            (*ex->sink)(ex->reply, std::string_view(data, n));
        } catch (...) {
            ex->sinkFailure = std::current_exception();
            return 0;  // ends the transfer with a write error
        }
        return n;
    }

    static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
        auto* ex = static_cast<Exchange*>(user);
        std::size_t room = size * count;
        std::size_t n = 0;
        if (ex->streamBody != nullptr) {
            try {
                n = ex->streamBody->read(buffer, room);
            } catch (...) {
                ex->sinkFailure = std::current_exception();
                return CURL_READFUNC_ABORT;
            }
        } else if (ex->pushMode) {
            const std::size_t available = ex->pushed.size() - ex->pushedOffset;
            if (available == 0) {
                if (ex->pushedEnd) return 0;
                ex->paused = true;
                return CURL_READFUNC_PAUSE;
            }
            n = std::min(room, available);
            std::copy_n(ex->pushed.data() + ex->pushedOffset, n, buffer);
            ex->pushedOffset += n;
            if (ex->pushedOffset == ex->pushed.size()) {
                ex->pushed = {};
                ex->pushedOffset = 0;
            }
        } else if (ex->fromFile) {
            ex->fileBody.read(buffer, static_cast<std::streamsize>(room));
            if (ex->fileBody.bad()) return CURL_READFUNC_ABORT;
            n = static_cast<std::size_t>(ex->fileBody.gcount());
        } else {
            n = std::min(room, ex->memoryBody.size() - ex->memoryOffset);
            std::copy_n(ex->memoryBody.data() + ex->memoryOffset, n, buffer);
            ex->memoryOffset += n;
        }
        if (n > 0) ex->progressed();
        return n;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* ex = static_cast<Exchange*>(user);
        if (dlnow + ulnow != ex->lastCount) {
            ex->lastCount = dlnow + ulnow;
            ex->progressed();
        }
        return ex->abort->load() ? 1 : 0;
    }

    static CURLcode onTlsContext(CURL*, void* context, void* user) {
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(user));
        return CURLE_OK;
    }
};

void HttpClient::abort() {
    std::lock_guard lock(flightMutex_);
    if (!inFlight_) return;
    abortRequested_ = true;
    curl_multi_wakeup(multiOf(multi_));
}

HttpReply HttpClient::send(const HttpRequest& request, const BodySink* sink) {
    validateRequest(request);
    Exchange ex;
    ex.sink = sink;
    begin(request, ex);
    try {
        pump(ex, [] { return false; });
    } catch (...) {
        // The exchange is taken off and the client given back all the same.
        try {
            end(ex);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the first failure is the one reported
        }
        throw;
    }
    return end(ex);
}

namespace {
constexpr long PUSHED_BUFFER_BYTES = 128 * 1024;
// A reply streamed to a sink (a download) is read in blocks of this size
// where the connection has them: fewer receives and hand-overs than with
// libcurl's 16 KiB.
constexpr long STREAMED_REPLY_BUFFER_BYTES = 512 * 1024;
}  // namespace

void HttpClient::claim() {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id holder;
    if (user_.compare_exchange_strong(holder, self)) return;
    std::ostringstream text;
    text << "HttpClient: an exchange began on thread " << self << " while an exchange of thread " << holder
         << " holds the same client; a client serves one thread at a time\n";
    std::fputs(text.str().c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

void HttpClient::begin(const HttpRequest& request, Exchange& ex) {
    claim();
    try {
        beginClaimed(request, ex);
    } catch (...) {
        release();
        throw;
    }
}

void HttpClient::beginClaimed(const HttpRequest& request, Exchange& ex) {
    CURL* e = easyOf(easy_);
    CURLM* m = multiOf(multi_);
    ex.abort = &abortRequested_;
    const std::stop_token stop = ExchangeStopScope::current();
    if (stop.stop_requested()) throw HttpFailure(HttpFailure::Kind::Aborted, "Request aborted");

    // Body source; a file that cannot be opened fails before anything is sent.
    curl_off_t bodySize = -1;
    if (ex.pushMode) {
        bodySize = -1;
    } else if (const auto* bytes = std::get_if<std::string>(&request.body)) {
        ex.memoryBody = *bytes;
        bodySize = static_cast<curl_off_t>(bytes->size());
    } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
        std::error_code ec;
        auto size = std::filesystem::file_size(file->file, ec);
        ex.fileBody.open(file->file, std::ios::binary);
        if (ec || !ex.fileBody)
            throw HttpFailure(HttpFailure::Kind::Io, file->file.string() + " (No such file or directory)");
        ex.fromFile = true;
        bodySize = static_cast<curl_off_t>(size);
    } else if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
        ex.streamBody = stream;
        bodySize = stream->size ? static_cast<curl_off_t>(*stream->size) : -1;
    }

    curl_easy_reset(e);  // keeps the connection, session and DNS caches
    const std::string uri = asciiForm(request.uri);
    curl_easy_setopt(e, CURLOPT_URL, uri.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errorText);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy from the environment
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout().count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads no bundle of its own: every connection gets the shared
    // store of this client's trust (system authorities + key store).
    ex.store = verificationStore(anchors_);
    X509_STORE* const store = ex.store.get();
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::onTlsContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store);
    if (keepAliveLimit_.count() > 0)
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(keepAliveLimit_.count()));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    if (ex.sink != nullptr && !ex.pushMode) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, STREAMED_REPLY_BUFFER_BYTES);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);

    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        if (ex.fromFile || ex.streamBody != nullptr || ex.pushMode) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
            // A pushed write (a writer sends pieces of 64 KiB and a little
            // more) goes out as one chunk: with libcurl's 64 KiB buffer its
            // last bytes became a chunk, a TLS record and a send of their own.
            if (ex.pushMode) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, PUSHED_BUFFER_BYTES);
        } else {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, std::max<curl_off_t>(bodySize, 0));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex.memoryBody.data() != nullptr ? ex.memoryBody.data() : "");
        }
    } else if (request.method == "PUT") {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                         ex.streamBody != nullptr || ex.pushMode ? bodySize : std::max<curl_off_t>(bodySize, 0));
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Headers in the request's order. Absent transport defaults: no
    // "Expect: 100-continue", no "Accept", and no Content-Type that the
    // request did not set (libcurl would add a form type to a POST).
    curl_slist*& list = ex.list;
    auto append = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& [name, value] : request.headers.list()) append(value.empty() ? name + ";" : name + ": " + value);
    if (!request.headers.contains("Content-Type")) {
        append(request.bodyContentType ? "Content-Type: " + *request.bodyContentType : std::string("Content-Type:"));
    }
    if ((ex.streamBody != nullptr || ex.pushMode) && bodySize < 0 && !request.headers.contains("Transfer-Encoding"))
        append("Transfer-Encoding: chunked");
    if (!request.headers.contains("Expect")) append("Expect:");
    if (!request.headers.contains("Accept")) append("Accept:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    {
        std::lock_guard lock(flightMutex_);
        inFlight_ = true;
        abortRequested_ = false;
    }
    curl_multi_add_handle(m, e);
    ex.started = SteadyClock::now();
    ex.lastProgress = ex.started;
    // Runs at once when the stop came meanwhile; the progress callback and
    // the pump then end the exchange.
    if (stop.stop_possible()) ex.onStop.emplace(stop, std::function<void()>([this] { abort(); }));
}

void HttpClient::pump(Exchange& ex, const std::function<bool()>& enough) {
    CURL* e = easyOf(easy_);
    CURLM* m = multiOf(multi_);
    while (!ex.ended()) {
        int running = 0;
        const std::uint64_t movesBefore = ex.moves;
        ex.multiResult = curl_multi_perform(m, &running);
        if (ex.multiResult != CURLM_OK) break;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                ex.result = msg->data.result;
                ex.done = true;
            }
        }
        if (ex.done) break;
        if (abortRequested_) {
            ex.aborted = true;
            break;
        }
        if (enough()) return;
        const auto now = SteadyClock::now();
        if (!ex.connected) {
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            if (pretransfer > 0 || ex.sawData) {
                ex.connected = true;
                ex.lastProgress = now;
            }
        }
        // The read time-out counts once the connection stands (the connect
        // time-out covers the rest); it restarts with every byte moved.
        if ((ex.connected || now - ex.started >= connectTimeout()) && now - ex.lastProgress >= readTimeout()) {
            ex.timedOut = true;
            break;
        }
        auto wait = std::chrono::duration_cast<milliseconds>(readTimeout() - (now - ex.lastProgress));
        int waitMs = static_cast<int>(std::clamp<long long>(wait.count(), 1, 1000));
        // While bytes move (a streamed upload sends one piece per round)
        // go round again at once; wait for the sockets only when idle.
        if (ex.moves != movesBefore) continue;
        curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    }
}

HttpReply HttpClient::end(Exchange& ex) {
    CURL* e = easyOf(easy_);
    CURLM* m = multiOf(multi_);
    ex.onStop.reset();  // waits for a stop's abort under way
    curl_multi_remove_handle(m, e);
    curl_slist_free_all(ex.list);
    ex.list = nullptr;
    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    {
        std::lock_guard lock(flightMutex_);
        inFlight_ = false;
        if (abortRequested_ && !ex.done) ex.aborted = true;
        abortRequested_ = false;
    }
    release();

    using Kind = HttpFailure::Kind;
    const CURLcode result = ex.result;
    if (ex.multiResult != CURLM_OK) throw HttpFailure(Kind::Io, curl_multi_strerror(ex.multiResult));
    if (ex.aborted) throw HttpFailure(Kind::Aborted, "Request aborted");
    if (ex.timedOut) throw HttpFailure(Kind::Timeout, "Read timed out");
    if (ex.sinkFailure) std::rethrow_exception(ex.sinkFailure);
    if (!ex.done) throw HttpFailure(Kind::Aborted, "Request aborted");  // abandoned before its end
    if (result != CURLE_OK) {
        const char* errorText = ex.errorText;
        std::string text = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
        switch (result) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                throw HttpFailure(Kind::UnknownHost, text);
            case CURLE_COULDNT_CONNECT:
                if (osErrno == EHOSTUNREACH || osErrno == ENETUNREACH) throw HttpFailure(Kind::NoRoute, text);
                throw HttpFailure(Kind::ConnectRefused, text);
            case CURLE_OPERATION_TIMEDOUT:
                throw HttpFailure(Kind::Timeout, text);
            case CURLE_ABORTED_BY_CALLBACK:
                throw HttpFailure(Kind::Aborted, "Request aborted");
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_URL_MALFORMAT:
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_HTTP2:
            case CURLE_BAD_CONTENT_ENCODING:
                throw HttpFailure(Kind::Protocol, text);
            default:
                throw HttpFailure(Kind::Io, text);
        }
    }
    if (ex.reply.status <= 0) throw HttpFailure(Kind::Protocol, "The target server failed to respond with a status");
    return std::move(ex.reply);
}

// A pushed upload drives the client's exchange on the writer's thread: each
// write hands its bytes to libcurl and runs the transfer until libcurl has
// taken them all (it pauses the body when it has nothing more to send).
class HttpClient::Pushed final : public PushedUpload {
  public:
    Pushed(HttpClient& client, const HttpRequest& request, BodySink sink) : client_(client) {
        ex_.pushMode = true;
        ex_.ownSink = std::move(sink);
        if (ex_.ownSink) ex_.sink = &ex_.ownSink;
        client_.begin(request, ex_);
        open_ = true;
    }
    ~Pushed() override {
        if (!open_) return;
        try {
            client_.end(ex_);
        } catch (...) {  // NOLINT(bugprone-empty-catch): an abandoned exchange has no result to report
        }
    }

    void write(std::string_view bytes) override {
        if (!open_) {
            if (failure_) std::rethrow_exception(failure_);
            return;  // the server has answered: the rest of the body is dropped
        }
        if (bytes.empty()) return;
        // libcurl reads the caller's bytes in place: the pump returns once
        // it has taken them all, or the exchange ended.
        ex_.pushed = bytes;
        ex_.pushedOffset = 0;
        resume();
        client_.pump(ex_, [this] { return ex_.pushed.size() == ex_.pushedOffset; });
        ex_.pushed = {};
        ex_.pushedOffset = 0;
        if (ex_.ended()) close();
    }

    HttpReply finish() override {
        if (open_) {
            ex_.pushedEnd = true;
            resume();
            client_.pump(ex_, [] { return false; });
            close();
        }
        if (failure_) std::rethrow_exception(failure_);
        return std::move(reply_);
    }

  private:
    // New bytes for a paused body; the writer's own time (reading, pacing)
    // does not count against the server's read time-out.
    void resume() {
        ex_.lastProgress = SteadyClock::now();
        if (!ex_.paused) return;
        ex_.paused = false;
        curl_easy_pause(easyOf(client_.easy_), CURLPAUSE_CONT);
    }
    void close() {
        open_ = false;
        try {
            reply_ = client_.end(ex_);
        } catch (...) {
            failure_ = std::current_exception();
            std::rethrow_exception(failure_);
        }
    }

    HttpClient& client_;
    Exchange ex_;
    bool open_ = false;
    HttpReply reply_;
    std::exception_ptr failure_;
};

std::unique_ptr<PushedUpload> HttpClient::beginUpload(const HttpRequest& request, BodySink sink) {
    validateRequest(request);
    return std::make_unique<Pushed>(*this, request, std::move(sink));
}

}  // namespace quillon
