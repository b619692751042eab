#include "platform/PeerOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::optional<uid_t> askDiag(const TcpEnd& local, const TcpEnd& remote) {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!sock) return std::nullopt;
    timeval timeout{1, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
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
    if (::sendto(sock.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message))) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(sock.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) return std::nullopt;
    // The answer to an exact lookup: one message, or an error.
    std::size_t offset = 0;
    const auto size = static_cast<std::size_t>(n);
    while (offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, buffer + offset, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > size) return std::nullopt;
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) return std::nullopt;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
            inet_diag_msg found;
            std::memcpy(&found, buffer + offset + NLMSG_HDRLEN, sizeof(found));
            const auto& asked = message.request.id;
            const bool same = found.idiag_family == message.request.sdiag_family &&
                              found.id.idiag_sport == asked.idiag_sport && found.id.idiag_dport == asked.idiag_dport &&
                              std::memcmp(found.id.idiag_src, asked.idiag_src, sizeof(asked.idiag_src)) == 0 &&
                              std::memcmp(found.id.idiag_dst, asked.idiag_dst, sizeof(asked.idiag_dst)) == 0;
            if (!same || !connectedState(found.idiag_state, found.idiag_inode)) return std::nullopt;
            return static_cast<uid_t>(found.idiag_uid);
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return std::nullopt;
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
    if (local.family() != remote.family()) return std::nullopt;
    if (auto owner = askDiag(local, remote)) return owner;
    // A socket on the other family that holds the same connection.
    if (auto l = unmapped(local), r = unmapped(remote); l && r) return askDiag(*l, *r);
    if (local.family() == AF_INET) return askDiag(mapped(local), mapped(remote));
    return std::nullopt;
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
    if (auto owner = tcpSocketOwnerByDiag(local, remote)) return owner;
    return tcpSocketOwnerByProcNet(local, remote);
}

bool tcpEnds(int fd, TcpEnd& ours, TcpEnd& theirs) {
    return readEnd(fd, false, ours) && readEnd(fd, true, theirs);
}

std::optional<uid_t> tcpPeerOwner(int fd, TcpEnd& ours, TcpEnd& theirs) {
    if (!tcpEnds(fd, ours, theirs)) return std::nullopt;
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
