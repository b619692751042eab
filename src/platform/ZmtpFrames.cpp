/*
 * Filters a client's byte stream as a state machine that accepts input cut at any point. take()
 * passes the greeting, then alternates between collecting a frame header in head_ and consuming
 * the left_ body bytes it announced. Message bodies flow straight to the output, while commands
 * gather in command_ until they can be judged. All progress lives in the members, so one object
 * serves one connection and needs its bytes in order. After a refusal the output may already hold
 * bytes accepted earlier in the same call.
 */
#include "platform/ZmtpFrames.h"

#include <algorithm>

namespace quillon::platform::zmtp {

namespace {

// The flags of a frame's first byte.
constexpr unsigned char MORE_FLAG = 0x01;
constexpr unsigned char LONG_FLAG = 0x02;
constexpr unsigned char COMMAND_FLAG = 0x04;
// The greeting's byte that holds the major version.
constexpr std::size_t MAJOR_VERSION_AT = 10;
constexpr std::size_t PING_TTL_BYTES = 2;

// The name of a command's body (name length, name, data).
std::string_view commandName(std::string_view body) {
    if (body.empty()) return {};
    const std::size_t length = static_cast<unsigned char>(body[0]);
    // A length that runs past the body yields an empty name, which matches no command.
    return body.size() < 1 + length ? std::string_view() : body.substr(1, length);
}

}  // namespace

std::uint64_t readBigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    // The cast matters: a plain char of 0x80 or more may be negative and would fill the upper
    // bits. Bytes 01 00 give 256. The caller ensures that at + width lies within the bytes.
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

bool heartbeatIsSound(std::string_view body) {
    const std::string_view name = commandName(body);
    if (name.size() != 4) return false;
    // One length byte and four name bytes. commandName() has already shown that the body holds
    // them, so this cannot wrap; a PING body of 23 bytes leaves 18, the largest accepted.
    const std::size_t data = body.size() - 5;
    if (name == "PING") return data >= PING_TTL_BYTES && data <= PING_TTL_BYTES + MAX_PING_CONTEXT;
    if (name == "PONG") return data <= MAX_PING_CONTEXT;
    return false;
}

ClientFrames::ClientFrames(MessageBounds bounds, std::size_t greetingRead, bool readyFirst)
    : bounds_(bounds), greetingRead_(greetingRead), readyFirst_(readyFirst) {}

const char* ClientFrames::take(const char* data, std::size_t size, std::string& out) {
    static constexpr const char* NO_COMMAND = "it sent a command no client sends";
    while (greetingRead_ < GREETING_BYTES && size > 0) {
        // Checked before the byte is copied, so a refused version is never passed on.
        if (greetingRead_ == MAJOR_VERSION_AT && static_cast<unsigned char>(*data) < 3)
            return "it is no ZeroMQ 3 client";
        out += *data++;
        --size;
        ++greetingRead_;
    }
    while (size > 0) {
        if (left_ > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
            // An empty command_ marks a message frame, since a command puts its header there
            // before any body byte arrives.
            if (command_.empty()) {
                out.append(data, n);
            } else {
                command_.append(data, n);
            }
            data += n;
            size -= n;
            left_ -= n;
        } else {
            head_ += *data++;
            --size;
            const auto flags = static_cast<unsigned char>(head_[0]);
            // One flag byte, then a size of eight bytes for a long frame or one byte for a short
            // one.
            const std::size_t headerBytes = (flags & LONG_FLAG) != 0 ? 9 : 2;
            if (head_.size() < headerBytes) continue;
            const std::uint64_t body = readBigEndian(head_, 1, headerBytes - 1);
            if ((flags & COMMAND_FLAG) != 0) {
                if ((flags & MORE_FLAG) != 0 || body > MAX_COMMAND_BYTES) return NO_COMMAND;
                command_ = head_;
            } else {
                if (readyFirst_) return "it sent a message before its handshake";
                if (bounds_.frames > 0 && ++frames_ > bounds_.frames)
                    return "it sent a message of more frames than a request has";
                // bytes_ never exceeds the bound, so the subtraction cannot wrap, whereas adding a
                // huge body size could. With a bound of 100 and 60 bytes counted, a body of 50 is
                // refused because only 40 remain.
                if (bounds_.bytes > 0 && body > bounds_.bytes - bytes_)
                    return "it sent a message larger than a request may be";
                if (bounds_.bytes > 0) bytes_ += static_cast<std::size_t>(body);
                // The last frame of a message resets both counts for the next one.
                if ((flags & MORE_FLAG) == 0) frames_ = bytes_ = 0;
                out += head_;
            }
            head_.clear();
            left_ = body;
        }
        // A command goes on once whole, and only when sound.
        if (left_ > 0 || command_.empty()) continue;
        const std::size_t headerBytes = (static_cast<unsigned char>(command_[0]) & LONG_FLAG) != 0 ? 9 : 2;
        const std::string_view body = std::string_view(command_).substr(headerBytes);
        if (readyFirst_) {
            if (commandName(body) != "READY") return "its handshake is no READY";
            readyFirst_ = false;
        } else if (!heartbeatIsSound(body)) {
            return NO_COMMAND;
        }
        out += command_;
        command_.clear();
    }
    return nullptr;
}

}  // namespace quillon::platform::zmtp
