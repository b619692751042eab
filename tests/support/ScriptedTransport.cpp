/*
 * Plays the server's side of an HTTP exchange from a route table in memory. send() reads the body
 * into bytes, then under mutex_ picks the answer, records the request and counts itself in flight;
 * the reply or failure follows once the lock is dropped, so requests of several threads can
 * overlap. One condition variable serves both waits: waitForRequests() wakes on a new record, a
 * NeverAnswers request on abort().
 */
#include "support/ScriptedTransport.h"

#include <algorithm>
#include <system_error>
#include <variant>

#include "api/HttpClient.h"
#include "platform/Files.h"

namespace quillon::testing {

namespace {

// The longest a never-answering request waits for its abort: a test that
// forgets to abort fails instead of hanging.
constexpr std::chrono::seconds kNeverAnswersBound{60};

// Runs before send() takes mutex_, so a slow file or stream holds up no other request. Reading
// uses a stream up; a request with none of the three body kinds gives an empty string.
std::string bodyBytes(const HttpRequest& request) {
    if (const auto* bytes = std::get_if<std::string>(&request.body)) return *bytes;
    if (const auto* file = std::get_if<FileBody>(&request.body)) {
        try {
            return platform::readWholeFile(file->file);
        } catch (const std::system_error&) {
            throw HttpFailure(HttpFailure::Kind::Io, file->file.string() + " (No such file or directory)");
        }
    }
    if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
        std::string out;
        // A read of 0 bytes ends the stream; until then each piece is appended with the length it
        // reported.
        char buffer[16 * 1024];
        while (std::size_t n = stream->read(buffer, sizeof buffer)) out.append(buffer, n);
        return out;
    }
    return {};
}

}  // namespace

std::string ScriptedTransport::pathOf(const std::string& uri) {
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return uri;
    const std::size_t slash = uri.find('/', scheme + 3);
    return slash == std::string::npos ? std::string("/") : uri.substr(slash);
}

// Method and path are compared as plain text here, so "/a" and "/a*" are two routes. A new route
// goes to the end and answerFor() takes the first match: add the narrow route before a prefix that
// covers it.
ScriptedTransport& ScriptedTransport::on(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    for (auto& route : routes_) {
        if (route.method == method && route.path == path) {
            route.answers.push_back(std::move(answer));
            return *this;
        }
    }
    routes_.push_back({method, path, {std::move(answer)}, 0});
    return *this;
}

void ScriptedTransport::clearRoutes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

std::vector<ScriptedTransport::Request> ScriptedTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedTransport::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool ScriptedTransport::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void ScriptedTransport::abort() {
    std::lock_guard lock(mutex_);
    if (inFlight_ == 0) return;  // as the real client: nothing to end
    ++aborts_;
    changed_.notify_all();
}

// The caller holds mutex_, since this reads routes_ and advances the route's count.
ScriptedTransport::Answer ScriptedTransport::answerFor(const std::string& method, const std::string& path) {
    for (auto& route : routes_) {
        if (route.method != method) continue;
        const bool prefix = !route.path.empty() && route.path.back() == '*';
        const bool matches =
            prefix ? path.rfind(route.path.substr(0, route.path.size() - 1), 0) == 0 : path == route.path;
        if (!matches) continue;
        // With two answers, calls pick index 0, 1, 1, 1. on() creates a route with its first
        // answer, so size() - 1 can't wrap below zero.
        const std::size_t at = std::min(route.used, route.answers.size() - 1);
        ++route.used;
        return route.answers[at];
    }
    Answer notFound;
    notFound.status = 404;
    return notFound;
}

HttpReply ScriptedTransport::send(const HttpRequest& request, const BodySink* sink) {
    validateRequest(request);
    // An unreadable body file throws here, before the request is recorded or uses up an answer.
    Request seen{request.method,          request.uri,        pathOf(request.uri), request.headers.list(),
                 request.bodyContentType, bodyBytes(request), connectTimeout(),    readTimeout()};
    Answer answer;
    std::size_t abortsBefore = 0;
    {
        std::lock_guard lock(mutex_);
        answer = answerFor(seen.method, seen.path);
        requests_.push_back(std::move(seen));
        // Taken under the same lock that counts the request in flight: an abort() that comes
        // before the wait below begins still changes the count and ends it, while earlier aborts
        // don't.
        abortsBefore = aborts_;
        ++inFlight_;
        changed_.notify_all();
    }
    // Leaves the in-flight count on every way out, throws included. The lock of the NeverAnswers
    // case is in an inner scope and is gone by then, so taking mutex_ here can't deadlock.
    struct Leave {
        ScriptedTransport& t;
        ~Leave() {
            std::lock_guard lock(t.mutex_);
            --t.inFlight_;
        }
    } leave{*this};

    switch (answer.failure) {
        case Failure::ConnectRefused:
            throw HttpFailure(HttpFailure::Kind::ConnectRefused, "Failed to connect: Connection refused");
        case Failure::Timeout:
            throw HttpFailure(HttpFailure::Kind::Timeout, "Read timed out");
        case Failure::NeverAnswers: {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, kNeverAnswersBound, [&] { return aborts_ != abortsBefore; }))
                throw HttpFailure(HttpFailure::Kind::Aborted, "Request aborted");
            throw HttpFailure(HttpFailure::Kind::Timeout, "Read timed out (never aborted)");
        }
        case Failure::None:
        // Goes on to the reply, as the head and the first bytes must reach the caller before the
        // failure.
        case Failure::CutMidBody:
            break;
    }

    HttpReply reply;
    reply.status = answer.status;
    reply.statusLine = "HTTP/1.1 " + std::to_string(answer.status);
    reply.headers = answer.headers;
    const bool cut = answer.failure == Failure::CutMidBody;
    // Body "abcdef" with cutAfter 4 delivers "abcd"; a cutAfter past the end delivers it whole,
    // and the request still fails.
    const std::string body = cut ? answer.body.substr(0, std::min(answer.cutAfter, answer.body.size())) : answer.body;
    // With a sink the body goes there in one call and reply.body stays empty; an empty body makes
    // no call.
    if (sink != nullptr) {
        if (!body.empty()) (*sink)(reply, body);
    } else {
        reply.body = body;
    }
    if (cut) throw HttpFailure(HttpFailure::Kind::Io, "Premature end of Content-Length delimited message body");
    return reply;
}

}  // namespace quillon::testing
