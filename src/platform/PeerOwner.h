#pragma once
// Who is at the other end of a local TCP connection. The kernel knows the
// owner of every socket: for a connection we hold (an accepted or connected
// socket), the other end on this machine is the socket whose local address is
// our peer's and whose remote address is ours; its owner is asked through
// NETLINK_SOCK_DIAG (inet_diag), or read from /proc/net/tcp and tcp6 where
// that cannot be used at all. Only a connected socket (established, or a
// connection received and not yet complete) with exactly the four addresses
// asked for answers: a listener on the address does not. A peer on another
// machine has no local owner.
//
// Cost: a lookup is one to three netlink requests that the kernel answers
// at once. When the kernel answers "no such socket" or names the ends in a
// closing state, that is the answer: the tables, which list every connection
// of the machine (a connect-and-close loop fills them), are read only when
// the interface gives no answer at all.

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace quillon::platform {

// One end of a TCP connection: an IPv4 or IPv6 address and port.
struct TcpEnd {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family() const { return address.ss_family; }
    int port() const;
    std::string text() const;  // "127.0.0.1:5555", "[::1]:4444"
};

// The owner (uid) of the local TCP socket whose own end is `local` and whose
// other end is `remote`; nothing when there is none on this machine.
std::optional<uid_t> tcpSocketOwner(const TcpEnd& local, const TcpEnd& remote);
// The two ways of asking, one each (the one above asks the first, and reads
// the tables only when the first gives no answer).
std::optional<uid_t> tcpSocketOwnerByDiag(const TcpEnd& local, const TcpEnd& remote);
std::optional<uid_t> tcpSocketOwnerByProcNet(const TcpEnd& local, const TcpEnd& remote);

// The owner of the process at the other end of the connected TCP socket `fd`;
// nothing when `fd` is no TCP socket, is not connected, or its peer is not on
// this machine, or the peer has already closed, reset or shut its sending
// down (found with one poll, before the kernel is asked), or the connection
// ended while it was looked up.
std::optional<uid_t> tcpPeerOwner(int fd);
// The same, also giving both ends of the socket (ours first; set whenever the
// socket has them).
std::optional<uid_t> tcpPeerOwner(int fd, TcpEnd& ours, TcpEnd& theirs);
// Both ends of the connected socket `fd` (ours first); false when it has none.
bool tcpEnds(int fd, TcpEnd& ours, TcpEnd& theirs);

}  // namespace quillon::platform
