#pragma once
// Helpers of the service process tests: a raw REQ socket for what the agent's
// client never sends, a raw peer's handshake, signed update bundles made with
// the openssl command, and small scripts.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "platform/ProcessRunner.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon::testing {

// One request on a fresh REQ socket; the answer, or absent when none came
// within the wait.
inline std::optional<std::string> rawRequest(const std::string& endpoint, const std::string& text,
                                             std::chrono::milliseconds wait = scaled(std::chrono::milliseconds(5000))) {
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(wait.count()));
    socket.connect(endpoint);
    socket.send(zmq::buffer(text), zmq::send_flags::none);
    zmq::message_t answer;
    if (!socket.recv(answer, zmq::recv_flags::none)) return std::nullopt;
    return answer.to_string();
}

// The greeting (ZMTP 3.0, NULL mechanism) and READY of a REQ socket.
inline std::string reqHello() {
    const std::string request = testing::OtherUserClient::zmtpRequest("");
    return request.substr(0, 66 + static_cast<unsigned char>(request[65]));
}

// A peer that completes the channel's handshake as a REQ socket would, and
// then sends nothing: `hello` (reqHello()) is sent, then the service's
// greeting and READY are read. True once the service has answered both.
// System calls only: fit for a child process.
inline bool handshake(int fd, const std::string& hello, std::chrono::milliseconds wait) {
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return false;
    // The service's greeting (64 bytes), then its READY: flags, size, body.
    char got[66 + 255];
    std::size_t have = 0, need = 66;
    while (have < need) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        const ssize_t n = ::recv(fd, got + have, need - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
        if (have >= 66) need = 66 + static_cast<unsigned char>(got[65]);
    }
    return true;
}

// Runs a command; its standard output (fails the caller's expectations
// through the exit code).
inline platform::ProcessOutcome run(const std::vector<std::string>& argv) {
    platform::ProcessSpec spec;
    spec.argv = argv;
    spec.limits.total = std::chrono::seconds(60);
    return platform::runProcess(spec);
}

// An executable /bin/sh script.
inline std::filesystem::path shellScript(const std::filesystem::path& file, const std::string& body) {
    writeFile(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    return file;
}

// A publisher key pair made with openssl (Ed25519), and bundles signed with it.
class Publisher {
  public:
    explicit Publisher(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key().string()});
        run({"openssl", "pkey", "-in", key().string(), "-pubout", "-out", publicKey().string()});
    }
    std::filesystem::path key() const { return folder_ / "publisher.key"; }
    std::filesystem::path publicKey() const { return folder_ / "publisher.pem"; }

    // The signature of the bytes, made by `openssl pkeyutl`.
    std::string sign(const std::string& bytes) const {
        auto in = writeFile(folder_ / "tosign", bytes);
        run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key().string(), "-in", in.string(), "-out",
             (folder_ / "sig").string()});
        return readFile(folder_ / "sig");
    }

    // A zip of the entries (name, bytes), in order.
    std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) const {
        const auto file = folder_ / "bundle.zip";
        int error = 0;
        zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (archive == nullptr) return {};
        for (const auto& [name, bytes] : entries) {
            zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
            if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW) < 0) zip_source_free(source);
        }
        zip_close(archive);  // reads the buffers, which live until here
        return readFile(file);
    }

    // The normal bundle: <name>.deb and its signature.
    std::string bundle(const std::string& name, const std::string& package) const {
        return zip({{name + ".deb", package}, {name + ".deb.sig", sign(package)}});
    }

  private:
    std::filesystem::path folder_;
};

}  // namespace quillon::testing
