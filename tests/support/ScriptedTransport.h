#pragma once
// A transport that answers from a table instead of the network, for adapter
// and engine tests that need a request to fail in a given way (refused,
// timed out, cut in the middle of the body, never answering until aborted),
// or a batch to fail on its third request. It records every request (headers
// in order, body bytes) and may be shared by several adapters and threads.
// Wire bytes and TLS are the Python test cloud's business.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/HttpTransport.h"

namespace quillon::testing {

class ScriptedTransport : public HttpTransport {
  public:
    enum class Failure {
        None,            // the answer arrives
        ConnectRefused,  // nothing listens on the port
        Timeout,         // no progress within the read time-out
        CutMidBody,      // the head and `cutAfter` bytes of the body arrive, then the connection closes
        NeverAnswers,    // blocks until abort() (or a generous bound, then a time-out)
    };

    struct Answer {
        int status = 200;
        HeaderList headers{};
        std::string body{};
        Failure failure = Failure::None;
        std::size_t cutAfter = 0;
    };

    struct Request {
        std::string method;
        std::string uri;
        std::string path;    // the URI's path and query, without scheme and host
        HeaderList headers;  // in the order they were set
        Text bodyContentType;
        std::string body;  // the bytes a server would have received
        std::chrono::milliseconds connectTimeout{0};
        std::chrono::milliseconds readTimeout{0};
    };

    // Adds an answer for the method and path (a path ending in "*" matches by
    // prefix). A route's answers are given in the order added, the last one
    // repeating; a request no route matches gets a 404.
    ScriptedTransport& on(const std::string& method, const std::string& path, Answer answer);
    // Forgets every route (the recorded requests stay).
    void clearRoutes();

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // Waits (bounded) until at least `count` requests have arrived; false
    // when they did not in time.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

    void abort() override;

    // The path part of an absolute URI.
    static std::string pathOf(const std::string& uri);

  protected:
    HttpReply send(const HttpRequest& request, const BodySink* sink) override;

  private:
    struct Route {
        std::string method;
        std::string path;
        std::vector<Answer> answers;
        std::size_t used = 0;
    };
    Answer answerFor(const std::string& method, const std::string& path);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Route> routes_;
    std::vector<Request> requests_;
    std::size_t inFlight_ = 0;
    std::size_t aborts_ = 0;  // counts abort() calls while a request was in flight
};

}  // namespace quillon::testing
