#pragma once
// One adapter's HTTP client (libcurl): HTTP/1.1, at most one kept connection,
// a connect time-out and a read time-out (no progress for that long), server
// chains verified against the system's authorities plus the key store's
// certificates (one parsed store shared by every connection with the same
// trust), host names verified. One thread sends at a time; abort() may
// come from any other thread and ends the exchange in flight at once. It
// never lingers on close: a cancelled upload's socket is let go at once.
//
// A client belongs to one thread at a time: an exchange holds it from its
// start to its end (a pushed upload until finished or dropped). An exchange
// begun while another one holds it, on another thread or the same, would
// drive the same libcurl handles twice at once and corrupt the heap; the
// process is ended instead, with a message naming both threads. Threads that
// send at once each use a client of their own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "api/HttpTransport.h"
#include "api/HttpTypes.h"

namespace quillon {

class TrustAnchors;

class HttpClient final : public HttpTransport {
  public:
    HttpClient();
    ~HttpClient() override;

    void setTrustAnchors(std::shared_ptr<const TrustAnchors> anchors) override { anchors_ = std::move(anchors); }
    bool hasTrustAnchors() const { return anchors_ != nullptr; }
    // A kept connection idle for longer than this is not used again (a new
    // one is made); zero keeps libcurl's default. A streamed body cannot be
    // sent again, so a client that streams over a kept connection keeps this
    // below the servers' own idle time-out.
    void setKeepAliveLimit(std::chrono::seconds limit) { keepAliveLimit_ = limit; }

    // The body goes out on the writer's thread (see PushedUpload).
    std::unique_ptr<PushedUpload> beginUpload(const HttpRequest& request, BodySink sink) override;

    void abort() override;

  protected:
    HttpReply send(const HttpRequest& request, const BodySink* sink) override;

  private:
    struct Exchange;
    class Pushed;

    // One exchange in steps: begin adds the request to the transfer, pump
    // runs it until it ended or `enough` says so, end takes it off and gives
    // its reply (or throws its failure).
    void begin(const HttpRequest& request, Exchange& ex);
    // Takes the client for this thread's exchange (ends the process when
    // another exchange holds it); release gives it back.
    void claim();
    void beginClaimed(const HttpRequest& request, Exchange& ex);
    void release() { user_.store(std::thread::id()); }
    void pump(Exchange& ex, const std::function<bool()>& enough);
    HttpReply end(Exchange& ex);

    void* easy_ = nullptr;
    void* multi_ = nullptr;
    std::shared_ptr<const TrustAnchors> anchors_;
    std::chrono::seconds keepAliveLimit_{0};
    std::mutex flightMutex_;
    bool inFlight_ = false;
    std::atomic<bool> abortRequested_{false};
    std::atomic<std::thread::id> user_{};  // the thread whose exchange holds the client
};

// Checks what would make a request unsafe to send; throws HttpFailure
// (Protocol) naming the problem, never the value.
void validateRequest(const HttpRequest& request);

}  // namespace quillon
