#include "platform/PeerOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/UniqueFd.h"

namespace quillon::platform {

namespace {

const sockaddr_in& v4(const TcpEnd& end) {
    return reinterpret_cast<const sockaddr_in&>(end.address);
}
const sockaddr_in6& v6(const TcpEnd& end) {
    return reinterpret_cast<const sockaddr_in6&>(end.address);
}

// The IPv4 address an IPv4-mapped IPv6 end stands for, as an IPv4 end.
std::optional<TcpEnd> unmapped(const TcpEnd& end) {
    if (end.family() != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6(end).sin6_addr)) return std::nullopt;
    TcpEnd out;
    auto& a = reinterpret_cast<sockaddr_in&>(out.address);
    a.sin_family = AF_INET;
    a.sin_port = v6(end).sin6_port;
    std::memcpy(&a.sin_addr, &v6(end).sin6_addr.s6_addr[12], 4);
    out.length = sizeof(sockaddr_in);
    return out;
}

// The same end as an IPv4-mapped IPv6 address.
TcpEnd mapped(const TcpEnd& end) {
    if (end.family() != AF_INET) return end;
    TcpEnd out;
    auto& a = reinterpret_cast<sockaddr_in6&>(out.address);
    a.sin6_family = AF_INET6;
    a.sin6_port = v4(end).sin_port;
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&a.sin6_addr.s6_addr[12], &v4(end).sin_addr, 4);
    out.length = sizeof(sockaddr_in6);
    return out;
}

void copyAddress(const TcpEnd& end, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof(out));
    if (end.family() == AF_INET) {
        std::memcpy(out, &v4(end).sin_addr, 4);
    } else {
        std::memcpy(out, &v6(end).sin6_addr, 16);
    }
}

// Only one end of a living connection names its owner: the kernel's exact
// lookup also answers with a listener on the local address (or on every
// address) when the connection asked for is gone, and a connection request
// not yet accepted has no owner (its uid reads 0).
bool connectedState(unsigned state, unsigned long inode) {
    return state == TCP_ESTABLISHED || (state == TCP_SYN_RECV && inode != 0);
}

// What the kernel's socket-diag interface says of one pair of ends.
struct DiagAnswer {
    enum class Kind {
        Socket,    // it named a socket (see `exact` and `connected`)
        None,      // "no such socket" (also what a kernel without TCP diag says)
        Unusable,  // no answer: no netlink socket, or an error other than "no such socket"
    };
    Kind kind = Kind::Unusable;
    bool exact = false;      // the socket named has exactly the ends asked for (any state)
    bool connected = false;  // ... and is a living connection
    uid_t uid = 0;
};

// One exact lookup on the netlink socket `sock`. The kernel answers it at
// once, within the request itself; the wait is bounded all the same.
DiagAnswer askDiag(int sock, const TcpEnd& local, const TcpEnd& remote) {
    DiagAnswer answer;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<__u8>(local.family());
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_RECV);
    message.request.id.idiag_sport = htons(static_cast<uint16_t>(local.port()));
    message.request.id.idiag_dport = htons(static_cast<uint16_t>(remote.port()));
    copyAddress(local, message.request.id.idiag_src);
    copyAddress(remote, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message))) {
        return answer;
    }
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
    if (n <= 0) return answer;
    // The answer to an exact lookup: one message, or an error.
    std::size_t offset = 0;
    const auto size = static_cast<std::size_t>(n);
    while (offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, buffer + offset, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > size) return answer;
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (header.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return answer;
            nlmsgerr error;
            std::memcpy(&error, buffer + offset + NLMSG_HDRLEN, sizeof(error));
            if (error.error == -ENOENT) answer.kind = DiagAnswer::Kind::None;
            return answer;
        }
        if (header.nlmsg_type == NLMSG_DONE) return answer;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return answer;
            inet_diag_msg found;
            std::memcpy(&found, buffer + offset + NLMSG_HDRLEN, sizeof(found));
            const auto& asked = message.request.id;
            answer.kind = DiagAnswer::Kind::Socket;
            answer.exact = found.idiag_family == message.request.sdiag_family &&
                           found.id.idiag_sport == asked.idiag_sport && found.id.idiag_dport == asked.idiag_dport &&
                           std::memcmp(found.id.idiag_src, asked.idiag_src, sizeof(asked.idiag_src)) == 0 &&
                           std::memcmp(found.id.idiag_dst, asked.idiag_dst, sizeof(asked.idiag_dst)) == 0;
            answer.connected = answer.exact && connectedState(found.idiag_state, found.idiag_inode);
            answer.uid = static_cast<uid_t>(found.idiag_uid);
            return answer;
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return answer;
}

UniqueFd diagSocket() {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (sock) {
        const timeval timeout{0, 200 * 1000};
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    return sock;
}

// The owner of the connected socket with these ends, as the socket-diag
// interface tells it: asked on the ends' own family, then, for a socket of
// the other family that holds the same connection, on that one.
struct DiagOwner {
    enum class Kind {
        Owner,     // `uid` holds it
        Nobody,    // the kernel knows these ends and no living connection holds them
        NotFound,  // "no such socket" either way (a kernel without TCP diag says the same)
        Unusable,  // the interface gave no answer
    };
    Kind kind = Kind::Unusable;
    uid_t uid = 0;
};

DiagOwner diagOwner(int sock, const TcpEnd& local, const TcpEnd& remote) {
    if (sock < 0 || local.family() != remote.family()) return {};
    const DiagAnswer first = askDiag(sock, local, remote);
    if (first.kind == DiagAnswer::Kind::Unusable) return {};
    std::optional<DiagAnswer> second;
    if (first.connected) return {DiagOwner::Kind::Owner, first.uid};
    if (auto l = unmapped(local), r = unmapped(remote); l && r) {
        second = askDiag(sock, *l, *r);
    } else if (local.family() == AF_INET) {
        second = askDiag(sock, mapped(local), mapped(remote));
    }
    if (second && second->connected) return {DiagOwner::Kind::Owner, second->uid};
    // A socket with exactly these ends in another state (closing, or in
    // TIME_WAIT): the connection is over.
    if (first.exact || (second && second->exact)) return {DiagOwner::Kind::Nobody, 0};
    return {DiagOwner::Kind::NotFound, 0};
}

// "0100007F:15B3" as /proc/net/tcp writes an end.
std::string procNetText(const TcpEnd& end) {
    char text[64];
    if (end.family() == AF_INET) {
        uint32_t word = 0;
        std::memcpy(&word, &v4(end).sin_addr, 4);
        std::snprintf(text, sizeof(text), "%08X:%04X", word, end.port());
    } else {
        uint32_t words[4];
        std::memcpy(words, &v6(end).sin6_addr, 16);
        std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], end.port());
    }
    return text;
}

std::optional<uid_t> readProcNet(const char* file, const TcpEnd& local, const TcpEnd& remote) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    const std::string wantLocal = procNetText(local);
    const std::string wantRemote = procNetText(remote);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, own, other, queues, timer, retransmits;
        unsigned state = 0;
        long long uid = -1, timeout = 0;
        unsigned long inode = 0;
        if (!(fields >> slot >> own >> other >> std::hex >> state >> std::dec >> queues >> timer >> retransmits >>
              uid >> timeout >> inode)) {
            continue;
        }
        if (uid < 0) continue;
        if (strcasecmp(own.c_str(), wantLocal.c_str()) == 0 && strcasecmp(other.c_str(), wantRemote.c_str()) == 0) {
            if (!connectedState(state, inode)) return std::nullopt;
            return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

bool readEnd(int fd, bool peer, TcpEnd& end) {
    end = TcpEnd{};
    end.length = sizeof(end.address);
    auto* address = reinterpret_cast<sockaddr*>(&end.address);
    const int rc = peer ? ::getpeername(fd, address, &end.length) : ::getsockname(fd, address, &end.length);
    return rc == 0 && (end.family() == AF_INET || end.family() == AF_INET6);
}

}  // namespace

int TcpEnd::port() const {
    if (family() == AF_INET) return ntohs(v4(*this).sin_port);
    if (family() == AF_INET6) return ntohs(v6(*this).sin6_port);
    return 0;
}

std::string TcpEnd::text() const {
    char host[INET6_ADDRSTRLEN] = "?";
    if (family() == AF_INET) {
        ::inet_ntop(AF_INET, &v4(*this).sin_addr, host, sizeof(host));
        return std::string(host) + ":" + std::to_string(port());
    }
    if (family() == AF_INET6) ::inet_ntop(AF_INET6, &v6(*this).sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(port());
}

std::optional<uid_t> tcpSocketOwnerByDiag(const TcpEnd& local, const TcpEnd& remote) {
    const UniqueFd sock = diagSocket();
    const DiagOwner found = diagOwner(sock.get(), local, remote);
    if (found.kind != DiagOwner::Kind::Owner) return std::nullopt;
    return found.uid;
}

std::optional<uid_t> tcpSocketOwnerByProcNet(const TcpEnd& local, const TcpEnd& remote) {
    if (local.family() != remote.family()) return std::nullopt;
    if (local.family() == AF_INET) {
        if (auto owner = readProcNet("/proc/net/tcp", local, remote)) return owner;
        return readProcNet("/proc/net/tcp6", mapped(local), mapped(remote));
    }
    if (auto owner = readProcNet("/proc/net/tcp6", local, remote)) return owner;
    if (auto l = unmapped(local), r = unmapped(remote); l && r) return readProcNet("/proc/net/tcp", *l, *r);
    return std::nullopt;
}

std::optional<uid_t> tcpSocketOwner(const TcpEnd& local, const TcpEnd& remote) {
    const UniqueFd sock = diagSocket();
    const DiagOwner found = diagOwner(sock.get(), local, remote);
    switch (found.kind) {
        case DiagOwner::Kind::Owner:
            return found.uid;
        case DiagOwner::Kind::Nobody:
            return std::nullopt;
        case DiagOwner::Kind::NotFound: {
            // "No such socket" is also all a kernel without TCP diag says.
            // Asked for the reverse ends (for a connection we hold, our own
            // socket), the kernel names it when the interface works: then
            // the answer stands, and the tables are not read. They are read
            // (each line of every connection on the machine) only when the
            // interface cannot be used at all.
            const DiagAnswer reverse = askDiag(sock.get(), remote, local);
            if (reverse.kind == DiagAnswer::Kind::Socket && reverse.exact) return std::nullopt;
            break;
        }
        case DiagOwner::Kind::Unusable:
            break;
    }
    return tcpSocketOwnerByProcNet(local, remote);
}

bool tcpEnds(int fd, TcpEnd& ours, TcpEnd& theirs) {
    return readEnd(fd, false, ours) && readEnd(fd, true, theirs);
}

// True when the peer of the connected socket `fd` has closed, reset, or
// shut its sending down: one poll, no wait.
bool peerHasEnded(int fd) {
    pollfd check{fd, POLLRDHUP, 0};
    if (::poll(&check, 1, 0) != 1) return false;
    return (check.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::optional<uid_t> tcpPeerOwner(int fd, TcpEnd& ours, TcpEnd& theirs) {
    if (!tcpEnds(fd, ours, theirs)) return std::nullopt;
    // A peer that has already closed (a connect-and-close loop leaves a
    // queue of them) is dropped before anything is asked of the kernel.
    if (peerHasEnded(fd)) return std::nullopt;
    // The other end's own address is our peer's.
    const auto owner = tcpSocketOwner(theirs, ours);
    // A peer that went (reset) before the lookup leaves nothing to find, or
    // a later socket on its port: the answer stands only while the
    // connection still has the peer it had before.
    TcpEnd again;
    if (!owner || !readEnd(fd, true, again) || again.length != theirs.length ||
        std::memcmp(&again.address, &theirs.address, theirs.length) != 0) {
        return std::nullopt;
    }
    return owner;
}

std::optional<uid_t> tcpPeerOwner(int fd) {
    TcpEnd ours, theirs;
    return tcpPeerOwner(fd, ours, theirs);
}

}  // namespace quillon::platform
