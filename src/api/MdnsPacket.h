#pragma once
// Multicast-DNS messages (RFC 6762, DNS-SD of RFC 6763): the parser of what
// responders send and the writer of our queries. The parser takes packets
// from anyone on the local network, so every length, count and compression
// pointer is checked against the packet: names are at most 255 bytes, labels
// at most 63, a compression pointer may only point backwards (so no loop), and
// a record's data must lie inside its declared length.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::mdns {

constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_PTR = 12;
constexpr std::uint16_t TYPE_TXT = 16;
constexpr std::uint16_t TYPE_AAAA = 28;
constexpr std::uint16_t TYPE_SRV = 33;
constexpr std::uint16_t CLASS_IN = 1;
constexpr std::uint16_t MDNS_PORT = 5353;
constexpr const char* MDNS_GROUP_V4 = "224.0.0.251";
constexpr const char* MDNS_GROUP_V6 = "ff02::fb";
// Largest message we send or accept (RFC 6762 section 17).
constexpr std::size_t MAX_MESSAGE = 9000;

// A domain name as its labels ("acme", "_ossory", "_tcp", "local"). Labels are
// raw bytes: an instance label may hold dots and blanks.
using Name = std::vector<std::string>;

// "_ossory._tcp.local." as labels; empty labels are dropped.
Name splitName(std::string_view dotted);
// The labels joined with "." and a final "." ("acme._ossory._tcp.local.").
std::string joinName(const Name& name);
// Names compare ignoring ASCII case, as DNS names do.
bool sameName(const Name& a, const Name& b);

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t qclass = CLASS_IN;
    bool unicastResponse = false;  // the "QU" bit
};

struct ResourceRecord {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t rclass = CLASS_IN;  // without the cache-flush bit
    bool cacheFlush = false;
    std::uint32_t ttl = 0;
    // PTR: the instance; SRV: the host.
    Name target;
    // SRV.
    std::uint16_t priority = 0, weight = 0, port = 0;
    // TXT: the strings.
    std::vector<std::string> txt;
    // A and AAAA: the address in text form ("10.1.2.3", "fe80::1").
    std::string address;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers, authorities, additionals;

    bool isResponse() const { return (flags & 0x8000) != 0; }
};

// Parses one packet; absent (with the reason in *error when given) when any
// part of it is malformed.
std::optional<Message> parse(std::span<const std::uint8_t> packet, std::string* error = nullptr);

// A query with these questions (names written without compression).
std::vector<std::uint8_t> buildQuery(std::uint16_t id, const std::vector<Question>& questions);

}  // namespace quillon::mdns
