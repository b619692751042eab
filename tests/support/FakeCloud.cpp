/*
 * Runs a Python HTTP server as a child process and lets tests script its replies and read back the
 * requests it received. The constructor starts the child and takes ports and certificate files
 * from one JSON line on its standard output; the destructor stops it and deletes its folder.
 * Everything in between goes through control(), a short HTTP exchange on a separate loopback port.
 * Routes are kept locally as well and sent as a whole list. Bodies travel as base64, because JSON
 * strings cannot carry arbitrary bytes.
 */
#include "support/FakeCloud.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace quillon::testing {

namespace {

using nlohmann::json;

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters of six bits each; a remainder is padded with '='. For example
// "M" is 77, binary 01001101: the top six bits give 19, 'T', the last two with four zero bits give
// 16, 'Q', and the result is "TQ==".
std::string toBase64(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, since size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte as soon as eight are there. "TQ==" yields 12
// bits: one byte goes out and the four left over are dropped. Characters outside the alphabet are
// skipped, not reported.
std::string fromBase64(std::string_view text) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        const char* p = std::strchr(kAlphabet, c);
        // The '\0' test is needed because strchr also finds the terminating zero of the alphabet,
        // which would count as the value 64.
        if (c == '=' || c == '\0' || p == nullptr) continue;
        // Bits already emitted are shifted out at the top. That is harmless: the arithmetic is
        // unsigned, and no more than 12 bits are pending at a time.
        v = (v << 6) | static_cast<unsigned>(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

bool sameName(std::string_view a, std::string_view b) {
    // The sizes are compared first, because std::equal would otherwise read past the end of a
    // shorter b. The casts matter since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::filesystem::path scriptPath() {
    if (const char* source = std::getenv("QN_SOURCE_DIR")) {
        return std::filesystem::path(source) / "tests" / "fakecloud" / "fakecloud.py";
    }
    // Two steps up from this source file's folder entry lead to the tests folder. A relative
    // __FILE__ works only from the folder the compiler was run in; QN_SOURCE_DIR covers the other
    // cases.
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fakecloud" / "fakecloud.py";
}

// The Debian interpreter that setup-deps installs (a version manager's shim in
// PATH may cost half a second per start); QN_PYTHON overrides.
std::string pythonPath() {
    if (const char* chosen = std::getenv("QN_PYTHON")) return chosen;
    if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return "python3";
}

json ruleJson(const CloudRoute& route) {
    json rule = {{"path", route.path}, {"prefix", route.prefix}};
    if (!route.method.empty()) rule["method"] = route.method;
    if (!route.listener.empty()) rule["listener"] = route.listener;
    // A negative count means that no limit is sent; 0 is a real value and does go out.
    if (route.times >= 0) rule["times"] = route.times;
    const CloudReply& r = route.reply;
    rule["status"] = r.status;
    // A list of pairs instead of an object, so that repeated header names and their order survive.
    json headers = json::array();
    for (const auto& [n, v] : r.headers) headers.push_back({n, v});
    rule["headers"] = headers;
    rule["body_b64"] = toBase64(r.body);
    rule["delay_ms"] = r.delayMs;
    rule["never_answer"] = r.neverAnswer;
    rule["close"] = r.close;
    // An empty chunk list is still sent and differs from having no chunks at all.
    if (r.chunks) {
        json chunks = json::array();
        for (const auto& [data, delay] : *r.chunks) chunks.push_back({{"b64", toBase64(data)}, {"delay_ms", delay}});
        rule["chunks"] = chunks;
    }
    return rule;
}

}  // namespace

// Ignores case in the name and returns the first match; later headers of the same name are
// reachable through the list itself.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

// Leaves out what describes the host, the framing and the connection, so tests can compare the
// remaining headers, which keep their order and repetitions.
HeaderPairs RecordedRequest::requestHeaders() const {
    HeaderPairs out;
    for (const auto& h : headers) {
        if (sameName(h.first, "Host") || sameName(h.first, "Content-Length") ||
            sameName(h.first, "Transfer-Encoding") || sameName(h.first, "Connection"))
            continue;
        out.push_back(h);
    }
    return out;
}

// The server starts on first use and is shared by the whole test process. If the constructor
// throws, the static stays uninitialised and the next call tries again.
FakeCloud& FakeCloud::instance() {
    static FakeCloud cloud;
    return cloud;
}

FakeCloud::FakeCloud() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "qn-fakecloud-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    // These strings are made before the fork: argv points into them, and the child can go straight
    // to exec without allocating memory.
    const std::string script = scriptPath().string();
    const std::string folder = folder_.string();
    const std::string python = pythonPath();
    // The -u switches off Python's output buffering; without it the announcement could sit in the
    // child's buffer while the parent waits.
    std::vector<const char*> argv = {python.c_str(), "-u", script.c_str(), "--dir", folder.c_str(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test process
        // The parent may have died before prctl took effect, in which case the signal would not
        // come. A changed parent id reveals this.
        if (::getppid() != parent) ::_exit(1);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execvp(python.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(out[1]);

    // Waits (bounded) for the line that says every port listens.
    std::string line;
    // Python starts slowly on a loaded machine; the bound only tells a cloud that cannot start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The line may arrive in pieces, so reading goes on until the newline. The parent has closed
    // its copy of the write end, so a child that dies early makes read return 0 and ends the wait
    // before the deadline.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // killed and reaped here.
    if (line.find('\n') == std::string::npos) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the test cloud did not start (" + script + ")");
    }
    json announced = json::parse(line.substr(0, line.find('\n')));
    port_ = announced.at("cloud").get<int>();
    unknownCaPort_ = announced.at("unknownca").get<int>();
    wrongHostPort_ = announced.at("wronghost").get<int>();
    controlPort_ = announced.at("control").get<int>();
    caFile_ = announced.at("ca").get<std::string>();
    otherCaFile_ = announced.at("otherca").get<std::string>();
    pkcs12File_ = announced.at("pkcs12").get<std::string>();
    // Each integer member is also kept by name, so listenerPort() finds the listeners without a
    // field of their own as well as "cloud" or "control".
    for (const auto& [name, value] : announced.items())
        if (value.is_number_integer()) listenerPorts_[name] = value.get<int>();
}

// Returns 0 for a name the server did not announce.
int FakeCloud::listenerPort(const std::string& name) const {
    auto it = listenerPorts_.find(name);
    return it == listenerPorts_.end() ? 0 : it->second;
}

FakeCloud::~FakeCloud() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Gives the child up to 100 times 20 ms, two seconds, to end by itself before it is
        // killed. waitpid also reaps it, so no zombie stays behind.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The form with an error code does not throw on a file system failure, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

// Opens a new connection for each call and returns the reply's body. The end of the reply is the
// server closing the connection, which is why HTTP/1.0 is asked for and Content-Length is not
// read.
std::string FakeCloud::control(const std::string& method, const std::string& path, const std::string& body) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(controlPort_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("the test cloud's control port does not answer");
    }
    std::string request = method + " " + path +
                          " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    // send may accept just part of the data. MSG_NOSIGNAL turns a closed connection into an error
    // instead of a SIGPIPE that would end the test; the broken exchange then fails the status
    // check below.
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    auto end = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.0 200", 0) != 0 || end == std::string::npos)
        throw std::runtime_error("the test cloud refused " + path + ": " + reply.substr(0, 80));
    // Skips the four characters of the blank line that ends the headers.
    return reply.substr(end + 4);
}

void FakeCloud::reset() {
    // The local list is cleared along with the server's; otherwise the next addRoute() would bring
    // the old routes back.
    routes_.clear();
    control("POST", "/_control/reset");
}

// Replaces the earlier rules, it does not add to them; an empty vector leaves none.
void FakeCloud::setRoutes(const std::vector<CloudRoute>& routes) {
    routes_ = routes;
    json rules = json::array();
    for (const auto& r : routes_) rules.push_back(ruleJson(r));
    control("POST", "/_control/routes", rules.dump());
}

// Sends the whole list again with the new route at its end, because setRoutes() knows only
// complete lists.
void FakeCloud::addRoute(const CloudRoute& route) {
    auto routes = routes_;
    routes.push_back(route);
    setRoutes(routes);
}

void FakeCloud::setState(const std::string& jsonObject) {
    control("POST", "/_control/state", jsonObject);
}

std::string FakeCloud::state() const {
    return control("GET", "/_control/state");
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    json records = json::parse(control("GET", "/_control/requests"));
    std::vector<RecordedRequest> out;
    for (const auto& r : records) {
        RecordedRequest q;
        q.listener = r.at("listener").get<std::string>();
        q.clientPort = r.at("client_port").get<int>();
        q.method = r.at("method").get<std::string>();
        q.target = r.at("target").get<std::string>();
        q.path = r.at("path").get<std::string>();
        q.query = r.at("query").get<std::string>();
        q.version = r.at("version").get<std::string>();
        for (const auto& h : r.at("headers"))
            q.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        q.body = fromBase64(r.at("body_b64").get<std::string>());
        q.chunked = r.at("chunked").get<bool>();
        // The optional parts stay unset when the server leaves them out, so a test can tell "no
        // JSON" from an empty object. Members must be strings here; another type makes get throw.
        if (r.contains("json")) {
            std::map<std::string, std::string> members;
            for (const auto& [k, v] : r.at("json").items()) members[k] = v.get<std::string>();
            q.json = members;
        }
        if (r.contains("inflated_b64")) q.inflated = fromBase64(r.at("inflated_b64").get<std::string>());
        if (r.contains("notes"))
            for (const auto& [k, v] : r.at("notes").items()) q.notes[k] = v.get<std::string>();
        out.push_back(std::move(q));
    }
    return out;
}

// Returns a port on which nothing listens, for tests of refused connections. The socket is bound
// but does not listen, and closing it frees the number again, so use the port soon.
int closedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 asks the system to choose a free one; getsockname then tells which it was.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace quillon::testing
