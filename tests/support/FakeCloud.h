#pragma once
// The local test cloud (tests/fakecloud/fakecloud.py) as the tests see it: one
// process per test process, started on first use on free loopback ports with
// certificates made for this run, stopped when the test process ends.
//
//     auto& cloud = quillon::testing::FakeCloud::instance();
//     cloud.reset();
//     cloud.setRoutes({{.method = "GET", .path = "/ossory/ping/", .reply = {.status = 503}}});
//     ... requests to cloud.host() ...
//     auto seen = cloud.requests();

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request as the test cloud received it.
struct RecordedRequest {
    std::string listener;  // "cloud", "unknownca" or "wronghost"
    int clientPort = 0;    // the client's side of the connection
    std::string method;
    std::string target;  // the raw request target: path and query as sent
    std::string path;
    std::string query;
    std::string version;  // "HTTP/1.1"
    HeaderPairs headers;  // in order, names with their case
    std::string body;     // the bytes (a chunked body already joined)
    bool chunked = false;
    // A JSON object body: each member's value as JSON text ("\"acme\"", "3", "null").
    std::optional<std::map<std::string, std::string>> json;
    // A gzip body, inflated by the test cloud.
    std::optional<std::string> inflated;
    // What a route learnt about the request (text; JSON text for structures).
    std::map<std::string, std::string> notes;

    // The first header of that name, ignoring case.
    std::optional<std::string> header(std::string_view name) const;
    // The headers without the ones the transport adds ("Host",
    // "Content-Length", "Transfer-Encoding", "Connection").
    HeaderPairs requestHeaders() const;
};

// What the test cloud answers.
struct CloudReply {
    int status = 200;
    HeaderPairs headers{};  // in order, with their case
    std::string body{};
    int delayMs = 0;           // wait before answering
    bool neverAnswer = false;  // keep the connection open, say nothing
    // "" (normal), "before-status", "after-headers" or "mid-body": end the
    // connection abruptly at that point.
    std::string close{};
    // A streamed body: pieces with a delay (ms) before each; replaces body.
    std::optional<std::vector<std::pair<std::string, int>>> chunks{};
};

// A scenario rule: the first rule that matches a request answers it.
struct CloudRoute {
    std::string method{};    // empty: any method
    std::string path{};      // raw path without the query
    bool prefix = false;     // path is a prefix
    std::string listener{};  // empty: any listener
    int times = -1;          // how often the rule answers; -1: always
    CloudReply reply{};
};

class FakeCloud {
  public:
    // The process's test cloud, started on first use (fails the test when it
    // does not come up within a few seconds).
    static FakeCloud& instance();

    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // "localhost:<port>" of the listener with the test authority's certificate.
    std::string host() const { return "localhost:" + std::to_string(port_); }
    int port() const { return port_; }
    int unknownCaPort() const { return unknownCaPort_; }
    int wrongHostPort() const { return wrongHostPort_; }
    // The port of a listener that a route module asked for (listener() in
    // fakecloud.py), on its own loopback address; 0 when there is none.
    int listenerPort(const std::string& name) const;
    // This run's certificate authority (PEM), an authority nobody trusts
    // (PEM), and a PKCS#12 store holding the first, password "mossbank".
    const std::filesystem::path& caFile() const { return caFile_; }
    const std::filesystem::path& otherCaFile() const { return otherCaFile_; }
    const std::filesystem::path& pkcs12File() const { return pkcs12File_; }

    // Forgets the records, the scenario and the built-in routes' state.
    void reset();
    // Replaces the scenario.
    void setRoutes(const std::vector<CloudRoute>& routes);
    // Adds one rule after the others.
    void addRoute(const CloudRoute& route);
    // Merges values into the built-in routes' state (a JSON object text).
    void setState(const std::string& jsonObject);
    // The built-in routes' state as JSON text (what setState merged and the
    // routes changed since).
    std::string state() const;
    // Every request received since the last reset, in arrival order.
    std::vector<RecordedRequest> requests() const;

  private:
    FakeCloud();
    std::string control(const std::string& method, const std::string& path, const std::string& body = "") const;

    pid_t pid_ = -1;
    std::filesystem::path folder_;
    int port_ = 0, unknownCaPort_ = 0, wrongHostPort_ = 0, controlPort_ = 0;
    std::filesystem::path caFile_, otherCaFile_, pkcs12File_;
    std::map<std::string, int> listenerPorts_;
    std::vector<CloudRoute> routes_;
};

// A loopback port on which nothing listens (bound, then released).
int closedLoopbackPort();

}  // namespace quillon::testing
