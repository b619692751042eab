#pragma once
// One adapter's HTTP client (libcurl): HTTP/1.1, at most one kept connection,
// a connect time-out and a read time-out (no progress for that long), server
// chains verified against the system's authorities plus the key store's
// certificates, host names verified. One thread sends at a time; abort() may
// come from any other thread and ends the exchange in flight at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "api/HttpTypes.h"

namespace quillon {

class TrustAnchors;

class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void setConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }
    void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
    std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }
    std::chrono::milliseconds readTimeout() const { return readTimeout_; }

    // The key store's certificates to trust besides the system's (none: the
    // system's only).
    void setTrustAnchors(std::shared_ptr<const TrustAnchors> anchors) { anchors_ = std::move(anchors); }
    bool hasTrustAnchors() const { return anchors_ != nullptr; }

    // Sends the request and reads the whole reply. Throws HttpFailure when no
    // complete reply arrives; nothing is sent when the request is not valid
    // (a header value with CR, LF or NUL, a URI that is not http or https).
    HttpReply execute(const HttpRequest& request);
    // The same, with the reply body handed to the sink as it arrives.
    HttpReply execute(const HttpRequest& request, const BodySink& sink);

    // Ends the exchange in flight, if any, with an Aborted failure.
    void abort();

    // The time-outs every new client starts with; tests shorten them.
    static void setDefaultTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read);
    static void restoreDefaultTimeouts();

  private:
    struct Exchange;
    HttpReply run(const HttpRequest& request, const BodySink* sink);

    void* easy_ = nullptr;
    void* multi_ = nullptr;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds readTimeout_;
    std::shared_ptr<const TrustAnchors> anchors_;
    std::mutex flightMutex_;
    bool inFlight_ = false;
    std::atomic<bool> abortRequested_{false};
};

// Checks what would make a request unsafe to send; throws HttpFailure
// (Protocol) naming the problem, never the value.
void validateRequest(const HttpRequest& request);

}  // namespace quillon
