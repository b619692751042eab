#pragma once
// A TCP socket bound to a free port of 127.0.0.1, not listening yet: for a
// test that needs a port of its own (a server that never answers, a port
// nobody listens on once the socket is closed). On failure fd is -1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::testing {

struct LoopbackSocket {
    int fd = -1;
    int port = 0;
};

inline LoopbackSocket bindLoopback() {
    LoopbackSocket out;
    out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (out.fd >= 0) ::close(out.fd);
        return {};
    }
    out.port = ntohs(address.sin_port);
    return out;
}

}  // namespace quillon::testing
