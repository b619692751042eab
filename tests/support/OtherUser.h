#pragma once
// A client of another user: a child process that drops to an unused uid
// (nobody, 65534, or the `uid` set) and then talks to a loopback TCP port
// with plain system calls. Only root can make one; tests skip where the suite
// runs as another user. The child does nothing but system calls after the
// fork: the bytes it sends are prepared before.
//
//     OtherUserClient client;
//     client.start(port, bytes);
//     ... (accept, look up, close)
//     EXPECT_EQ(client.finish(scaled(10s)), OtherUserClient::Result::ClosedSilent);

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace quillon::testing {

// Waits for child `pid` to end, killing it after `bound`; its exit code, or
// -1 when it was killed or died of a signal. `pid` is -1 afterwards. The end
// is waited for on a process handle, which turns readable when the child
// exits (a kernel without process handles gets the child killed: -1).
inline int finishChild(pid_t& pid, std::chrono::milliseconds bound) {
    if (pid <= 0) return -1;  // never started (a failed fork) or already finished
    const auto until = std::chrono::steady_clock::now() + bound;
    const int handle = ::pidfd_open(pid, 0);
    bool ended = false;
    if (handle >= 0) {
        pollfd ready{handle, POLLIN, 0};
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            if (n < 0 && errno == EINTR) continue;
            ended = n == 1;
            break;
        }
        ::close(handle);
    }
    int status = 0;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class OtherUserClient {
  public:
    static constexpr uid_t UID = 65534;
    enum class Result {
        ClosedSilent = 0,  // the connection was closed before a byte came back
        Answered = 1,      // bytes came back (ending with the awaited answer, when one was named)
        NoConnection = 2,  // the port refused the connection
        NoAnswer = 3,      // nothing came back and the connection stayed open
        NotEnded = 4,      // the child did not end in time (it was killed)
        NoUser = 5,        // the uid could not be taken
        Other = 6,         // bytes came back, not ending with the awaited answer, then the connection closed
        Left = 7,          // the bytes were sent and the connection closed at once (leaveAfterSending)
    };

    // Set before start(): close the connection as soon as the bytes are sent,
    // reading no answer.
    bool leaveAfterSending = false;
    // Set before start(): the account the child runs as (uid and gid).
    uid_t uid = UID;

    static bool possible() { return ::geteuid() == 0; }

    OtherUserClient() = default;
    OtherUserClient(const OtherUserClient&) = delete;
    OtherUserClient& operator=(const OtherUserClient&) = delete;
    ~OtherUserClient() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Forks the child: it connects to 127.0.0.1:port, sends the bytes and
    // reads until the connection closes, `listen` has passed, or what came
    // back ends with `answer` (any byte when `answer` is empty).
    void start(int port, const std::string& bytes, std::chrono::milliseconds listen, const std::string& answer = {}) {
        bytes_ = bytes;
        answer_ = answer;
        const int waitMs = static_cast<int>(listen.count());
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(5);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
        static char buffer[1 << 16];
        std::size_t got = 0;
        pollfd wait{fd, POLLIN, 0};
        const auto sendAll = [fd](const char* data, std::size_t left) {
            while (left > 0) {
                const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
                if (n <= 0) return;
                data += n;
                left -= static_cast<std::size_t>(n);
            }
        };
        // A ZeroMQ peer takes messages only after its handshake: the
        // greeting and READY go first, the rest once the other side's
        // greeting and READY have come (a closed connection ends here).
        std::size_t first = 0;
        if (bytes_.size() > 66 && static_cast<unsigned char>(bytes_[0]) == 0xff && bytes_[9] == '\x7f') {
            first = 66 + static_cast<unsigned char>(bytes_[65]);
        }
        sendAll(bytes_.data(), first);
        for (std::size_t need = 66; first > 0 && got < need;) {
            if (::poll(&wait, 1, waitMs) <= 0) ::_exit(3);
            const ssize_t n = ::recv(fd, buffer + got, sizeof(buffer) - got, 0);
            if (n <= 0) ::_exit(got == 0 ? 0 : 6);
            got += static_cast<std::size_t>(n);
            if (got >= 66) need = 66 + static_cast<unsigned char>(buffer[65]);
        }
        sendAll(bytes_.data() + first, bytes_.size() - first);
        if (leaveAfterSending) ::_exit(7);
        for (;;) {
            if (::poll(&wait, 1, waitMs) <= 0) ::_exit(3);
            const ssize_t n = ::recv(fd, buffer + got, sizeof(buffer) - got, 0);
            if (n <= 0) ::_exit(got == 0 ? 0 : 6);
            got += static_cast<std::size_t>(n);
            if (answer_.empty()) ::_exit(1);
            if (got >= answer_.size() &&
                std::char_traits<char>::compare(buffer + got - answer_.size(), answer_.data(), answer_.size()) == 0) {
                ::_exit(1);
            }
            if (got == sizeof(buffer)) ::_exit(6);
        }
    }

    // Waits for the child's end (killing it after `bound`).
    Result finish(std::chrono::milliseconds bound) {
        const int code = finishChild(pid_, bound);
        return code < 0 ? Result::NotEnded : static_cast<Result>(code);
    }

    // The bytes a ZeroMQ REQ socket sends for one request (ZMTP 3.0, NULL
    // security): greeting, READY, an empty delimiter frame, the request; with
    // `times`, the request that many times over (what no REQ socket sends,
    // but a raw peer may).
    static std::string zmtpRequest(const std::string& text, int times = 1) {
        std::string out(64, '\0');
        out[0] = '\xff';
        out[9] = '\x7f';
        out[10] = 3;
        out.replace(12, 4, "NULL");
        const std::string ready = std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x03REQ", 25);
        out += '\x04';
        out += static_cast<char>(ready.size());
        out += ready;
        // Each request: an empty delimiter frame, then the text's frame.
        std::string request = std::string("\x01\x00", 2);
        if (text.size() < 256) {
            request += '\x00';
            request += static_cast<char>(text.size());
        } else {
            request += '\x02';
            for (int shift = 56; shift >= 0; shift -= 8) request += static_cast<char>((text.size() >> shift) & 0xff);
        }
        request += text;
        for (int i = 0; i < times; ++i) out += request;
        return out;
    }

  private:
    std::string bytes_;
    std::string answer_;
    pid_t pid_ = -1;
};

// Another account looking for a secret where any local user can look: the
// command line and the environment of every process (/proc/<pid>/cmdline
// and environ). A child that drops to the same unused uid reads them all,
// pass after pass, until a pass has seen a process whose command line holds
// `until` (the program the secret must not reach), so the scan covers that
// program while it runs. Like OtherUserClient, the child makes system calls
// only; secret and marker are prepared before the fork.
//
//     OtherUserScan scan;
//     scan.start(token, standInPath);
//     ... (start the program; keep it running until the scan has ended)
//     EXPECT_EQ(scan.finish(scaled(30s)), OtherUserScan::Result::NotSeen);
class OtherUserScan {
  public:
    enum class Result {
        NotSeen = 0,   // the marked process was seen, the secret never
        Seen = 1,      // the secret was in some process's command line or environment
        NotEnded = 4,  // the marked process did not show within the bound (the child was killed)
        NoUser = 5,    // the uid could not be taken
    };

    static bool possible() { return OtherUserClient::possible(); }

    OtherUserScan() = default;
    OtherUserScan(const OtherUserScan&) = delete;
    OtherUserScan& operator=(const OtherUserScan&) = delete;
    ~OtherUserScan() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void start(const std::string& secret, const std::string& until) {
        secret_ = secret;
        until_ = until;
        pid_ = ::fork();
        if (pid_ != 0) return;
        const uid_t uid = OtherUserClient::UID;
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(5);
        bool seen = false;
        for (bool marked = false; !marked;) {
            const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (proc < 0) ::_exit(6);
            static char entries[1 << 15];
            for (ssize_t n; (n = ::getdents64(proc, entries, sizeof entries)) > 0;) {
                for (ssize_t at = 0; at < n;) {
                    const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                    at += entry->d_reclen;
                    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
                    marked = holds(entry->d_name, "/cmdline", until_) || marked;
                    seen =
                        holds(entry->d_name, "/cmdline", secret_) || holds(entry->d_name, "/environ", secret_) || seen;
                }
            }
            ::close(proc);
        }
        ::_exit(seen ? 1 : 0);
    }

    // Waits for the child's end (killing it after `bound`).
    Result finish(std::chrono::milliseconds bound) {
        const int code = finishChild(pid_, bound);
        return code < 0 ? Result::NotEnded : static_cast<Result>(code);
    }

  private:
    // True when /proc/<pid><file> can be read and holds `text`.
    static bool holds(const char* pid, const char* file, const std::string& text) {
        static char path[64];
        static char content[1 << 20];
        std::size_t length = 0;
        for (const char* part : {"/proc/", pid, file}) {
            for (; *part != '\0' && length + 1 < sizeof path; ++part) path[length++] = *part;
        }
        path[length] = '\0';
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::size_t got = 0;
        for (ssize_t n; got < sizeof content && (n = ::read(fd, content + got, sizeof content - got)) > 0;)
            got += static_cast<std::size_t>(n);
        ::close(fd);
        return ::memmem(content, got, text.data(), text.size()) != nullptr;
    }

    std::string secret_;
    std::string until_;
    pid_t pid_ = -1;
};

// How many refused connections a gate's log lines tell: a refusal line is
// one, and its "(N more refused ...)" tail or a line "N more connections
// refused ..." adds N.
inline std::size_t refusalsTold(const std::vector<std::string>& lines) {
    std::size_t told = 0;
    for (const auto& line : lines) {
        if (line.find("refused") == std::string::npos) continue;
        if (const auto more = line.find(" more "); more != std::string::npos) {
            const auto from = line.find_last_of(" (", more - 1) + 1;
            told += std::stoul(line.substr(from, more - from));
        }
        told += line.find("may use this port") != std::string::npos ? 1 : 0;
    }
    return told;
}

}  // namespace quillon::testing
