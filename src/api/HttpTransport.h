#pragma once
// What an adapter sends its requests through: one request at a time with its
// body source, the reply read whole or handed to a sink, and an abort that may
// come from any other thread. HttpClient is the real one; tests give adapters
// a scripted one to make any request fail in any way.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "api/HttpTypes.h"

namespace quillon {

class TrustAnchors;

// Ties the exchanges the calling thread sends while the scope lives to a stop
// token: once a stop is requested the exchange in flight ends at once with an
// Aborted failure, and one begun after it fails so before anything is sent.
// Work that may wait on a server (a background job, a report at exit) runs
// inside the scope of its job's token, so the agent's stop never waits on the
// network. Scopes nest; the innermost one counts.
class ExchangeStopScope {
  public:
    explicit ExchangeStopScope(std::stop_token stop);
    ~ExchangeStopScope();
    ExchangeStopScope(const ExchangeStopScope&) = delete;
    ExchangeStopScope& operator=(const ExchangeStopScope&) = delete;
    // The token of the calling thread's innermost scope (none: never stops).
    static std::stop_token current();

  private:
    std::stop_token previous_;
};

// A request whose body the caller writes on its own thread, piece by piece:
// each write is sent before it returns, so no second thread hands the bytes
// on. Used by one thread; the transport's abort() may come from any other.
class PushedUpload {
  public:
    // An exchange not finished is abandoned (its connection is not kept).
    virtual ~PushedUpload() = default;
    PushedUpload() = default;
    PushedUpload(const PushedUpload&) = delete;
    PushedUpload& operator=(const PushedUpload&) = delete;

    // Sends the bytes as the body's next piece; bytes written after the
    // server has answered are dropped. Throws HttpFailure when the exchange
    // failed or was aborted.
    virtual void write(std::string_view bytes) = 0;
    // Ends the body and waits for the reply (its body goes to the sink given
    // when the upload began). Throws HttpFailure as execute() does.
    virtual HttpReply finish() = 0;
};

class HttpTransport {
  public:
    // The time-outs every new transport starts with.
    static constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{60000};
    static constexpr std::chrono::milliseconds DEFAULT_READ_TIMEOUT{300000};  // no progress for that long

    virtual ~HttpTransport() = default;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Sends the request and reads the whole reply. Throws HttpFailure when no
    // complete reply arrives; nothing is sent when the request is not valid
    // (a header value with CR, LF or NUL, a URI that is not http or https).
    HttpReply execute(const HttpRequest& request) { return send(request, nullptr); }
    // The same, with the reply body handed to the sink as it arrives.
    HttpReply execute(const HttpRequest& request, const BodySink& sink) { return send(request, &sink); }

    // Starts a request whose body (sent with chunked transfer coding) the
    // caller writes through the returned object; the request's own body is
    // ignored. Null when this transport cannot do that: the caller then
    // gives execute() a StreamBody fed from another thread. Nothing is sent
    // when the request is not valid (throws HttpFailure as execute() does).
    virtual std::unique_ptr<PushedUpload> beginUpload(const HttpRequest& request, BodySink sink) {
        (void)request;
        (void)sink;
        return nullptr;
    }

    // Ends the exchange in flight, if any, with an Aborted failure; nothing
    // happens when none is in flight.
    virtual void abort() = 0;

    // The key store's certificates to trust besides the system's (a transport
    // without TLS ignores them).
    virtual void setTrustAnchors(std::shared_ptr<const TrustAnchors> anchors) { (void)anchors; }

    void setConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }
    void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
    std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }
    std::chrono::milliseconds readTimeout() const { return readTimeout_; }

    // The time-outs every new transport starts with from now on; tests shorten them.
    static void setDefaultTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read);
    static void restoreDefaultTimeouts();

  protected:
    HttpTransport();
    // One exchange; `sink` is null when the reply body goes into the reply.
    virtual HttpReply send(const HttpRequest& request, const BodySink* sink) = 0;

  private:
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds readTimeout_;
};

}  // namespace quillon
