// The multicast-DNS packet parser and the service resolver, on a packet
// recorded from a real responder and on packets made to break the parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/MdnsPacket.h"
#include "api/MdnsQuerier.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each pair of digits becomes one byte, so "1234" gives 0x12 and 0x34. A single digit left at the
// end is ignored, and a pair that does not start with a number makes std::stoi throw.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The answer python3-zeroconf gave to a one-shot PTR query (id 0x1234) for
// "_ossory._tcp.local." on a test network: the PTR in the answer section, SRV,
// TXT, NSEC and A as additional records, names compressed.
const Bytes RECORDED = fromHex(
    "123484000001000100000004075f6f73736f7279045f746370056c6f63616c00000c0001c00c000c00010000119400070461636d65c00c"
    "c030002100010000007800120000000001bb0961636d652d686f7374c019c0300010000100001194000706706174683d2fc049002f0001"
    "00001194000ac0490000000400000008c049000100010000007800040ad50002");

// Writes packets by hand, compression and mistakes included.
class PacketWriter {
  public:
    // Writes the header, six 16-bit values or 12 bytes, so the first question or record starts at
    // offset 12; the pointer cases below rely on that. The counts are written as given and never
    // compared with what follows, which lets a test claim more than it writes.
    PacketWriter(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
        u16(0x1234).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    PacketWriter& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // High byte first, as DNS requires: 443 becomes 0x01 0xBB.
    PacketWriter& u16(std::uint16_t v) {
        return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v));
    }
    PacketWriter& u32(std::uint32_t v) {
        return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
    }
    // The length is not checked, so that a test can write a label longer than the 63 bytes DNS
    // allows.
    PacketWriter& label(const std::string& l) {
        u8(static_cast<std::uint8_t>(l.size()));
        bytes.insert(bytes.end(), l.begin(), l.end());
        return *this;
    }
    // Writes the labels uncompressed and ends them with a zero byte: "a.local." takes 2 + 6 + 1 =
    // 9 bytes.
    PacketWriter& name(const std::string& dotted) {
        for (const auto& l : mdns::splitName(dotted)) label(l);
        return u8(0);
    }
    // The two top bits mark a pointer and the other 14 hold the offset from the start of the
    // packet: 12 gives 0xC00C. Offsets must stay below 0x4000 to leave the mark intact.
    PacketWriter& pointer(std::size_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }
    // Type, class IN, ttl 120, then the data length.
    PacketWriter& recordHead(std::uint16_t type, std::uint16_t length, std::uint32_t ttl = 120) {
        // The length is the caller's claim and is not measured, so it has to be worked out by hand
        // for a valid record and can be wrong on purpose. The head itself takes 2 + 2 + 4 + 2 = 10
        // bytes.
        return u16(type).u16(mdns::CLASS_IN).u32(ttl).u16(length);
    }
    // Also the offset of the next byte to be written, which is how a name's position is noted for
    // a later pointer.
    std::size_t size() const { return bytes.size(); }
    Bytes bytes;
};

// The top bit marks a response; 0x0400 marks an authoritative answer.
constexpr std::uint16_t RESPONSE = 0x8400;
const std::string TYPE = "_ossory._tcp.local.";

// An answer naming one instance, with its SRV and A records as the test asks.
Bytes answerFor(const std::string& instance, bool withSrv, bool withAddress, std::uint32_t ptrTtl = 120) {
    PacketWriter w(RESPONSE, 0, 1, 0, (withSrv ? 1 : 0) + (withAddress ? 1 : 0));
    const std::size_t typeAt = w.size();
    // The data is the instance label with its length byte, then a two-byte pointer to the type: 1
    // + 4 + 2 = 7 for "Acme".
    w.name(TYPE).recordHead(mdns::TYPE_PTR, static_cast<std::uint16_t>(1 + instance.size() + 2), ptrTtl);
    const std::size_t instanceAt = w.size();
    w.label(instance).pointer(typeAt);
    // For "Acme" the type name takes 20 bytes and the head 10, so the instance starts at 12 + 30 =
    // 42 and ends at 49. The host name inside the SRV data is then at 49 + 12 + 6 = 67. The offset
    // is valid only when the SRV record is written, so withAddress needs withSrv.
    const std::size_t hostAt = w.size() + 12 + 6;  // after the SRV's owner pointer, head and fixed fields
    // The data length is 6 bytes of fixed fields, 5 for "host", 6 for "local" and 1 for the end,
    // 18 in all.
    if (withSrv)
        w.pointer(instanceAt)
            .recordHead(mdns::TYPE_SRV, 6 + 5 + 6 + 1)
            .u16(0)
            .u16(0)
            .u16(8443)
            .label("host")
            .label("local")
            .u8(0);
    if (withAddress) w.pointer(hostAt).recordHead(mdns::TYPE_A, 4).u8(10).u8(1).u8(2).u8(3);
    return w.bytes;
}

TEST(MdnsPacket, ReadsARecordedAnswer) {
    auto m = mdns::parse(RECORDED);
    // Ends the test on failure, since everything below dereferences the result.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 0x1234);
    EXPECT_TRUE(m->isResponse());
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(mdns::joinName(m->questions[0].name), TYPE);
    EXPECT_EQ(m->questions[0].type, mdns::TYPE_PTR);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].type, mdns::TYPE_PTR);
    EXPECT_EQ(mdns::joinName(m->answers[0].target), "acme." + TYPE);
    ASSERT_EQ(m->additionals.size(), 4u);
    const auto& srv = m->additionals[0];
    EXPECT_EQ(srv.type, mdns::TYPE_SRV);
    EXPECT_EQ(srv.port, 443);
    EXPECT_EQ(mdns::joinName(srv.target), "acme-host.local.");
    // The length byte before each TXT string is not part of its value.
    EXPECT_EQ(m->additionals[1].txt, std::vector<std::string>{"path=/"});
    EXPECT_EQ(m->additionals[2].type, 47);  // NSEC: kept as a record, data skipped
    EXPECT_EQ(m->additionals[3].address, "10.213.0.2");
    EXPECT_EQ(mdns::joinName(m->additionals[3].name), "acme-host.local.");

    ServiceResolver resolver(TYPE);
    // Returns whether the packet brought anything new, which is why the same packet gives false
    // below.
    EXPECT_TRUE(resolver.add(*m));
    EXPECT_TRUE(resolver.complete());
    const std::vector<DiscoveredService> expected = {{"acme", "acme." + TYPE, "acme-host.local.", 443, {"10.213.0.2"}}};
    EXPECT_EQ(resolver.resolved(), expected);
    EXPECT_FALSE(resolver.add(*m)) << "nothing new the second time";
}

TEST(MdnsPacket, RefusesMalformedPackets) {
    struct Case {
        const char* what;
        Bytes packet;
    };
    std::vector<Case> cases;
    // One byte short of the 12-byte header.
    cases.push_back({"shorter than a header", Bytes(11, 0)});
    {
        PacketWriter w(RESPONSE, 1, 0);
        // The pointer at 12 aims at 20, where the zero bytes would read as a valid empty name. So
        // the packet can be refused only for pointing forward, not for running out of data.
        w.pointer(20).u16(mdns::TYPE_PTR).u16(1).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);
        cases.push_back({"pointer forward", w.bytes});
    }
    {
        PacketWriter w(RESPONSE, 1, 0);
        w.pointer(12).u16(mdns::TYPE_PTR).u16(1);
        cases.push_back({"pointer to itself", w.bytes});
    }
    {
        // A label at 12 followed by a pointer back to 12: a loop through a
        // label that every single jump would allow.
        PacketWriter w(RESPONSE, 1, 0);
        w.label("a").pointer(12).u16(mdns::TYPE_PTR).u16(1);
        cases.push_back({"pointer loop through a label", w.bytes});
    }
    {
        PacketWriter w(RESPONSE, 1, 0);
        w.label(std::string(64, 'x')).u8(0).u16(mdns::TYPE_PTR).u16(1);
        cases.push_back({"label of 64 bytes", w.bytes});
    }
    {
        PacketWriter w(RESPONSE, 1, 0);
        // Each label is within its own limit, but 5 * 61 + 1 = 306 bytes exceed the limit for a
        // whole name.
        for (int i = 0; i < 5; ++i) w.label(std::string(60, 'x'));
        w.u8(0).u16(mdns::TYPE_PTR).u16(1);
        cases.push_back({"name of more than 255 bytes", w.bytes});
    }
    {
        PacketWriter w(RESPONSE, 1, 0);
        // The top bits 01 are neither a plain length (00) nor a pointer (11).
        w.u8(0x40).u8(0).u16(mdns::TYPE_PTR).u16(1);
        cases.push_back({"extended label type", w.bytes});
    }
    cases.push_back({"counts larger than the packet", PacketWriter(RESPONSE, 0, 2000).bytes});
    {
        PacketWriter w(RESPONSE, 0, 1);
        // The record claims 40 bytes, but the packet ends after 4.
        w.name("h.local.").recordHead(mdns::TYPE_A, 40).u8(1).u8(2).u8(3).u8(4);
        cases.push_back({"data past the end", w.bytes});
    }
    {
        PacketWriter w(RESPONSE, 0, 1);
        // All five bytes are present, so only the fixed size of an IPv4 address can refuse this
        // one.
        w.name("h.local.").recordHead(mdns::TYPE_A, 5).u8(1).u8(2).u8(3).u8(4).u8(5);
        cases.push_back({"A record of 5 bytes", w.bytes});
    }
    {
        PacketWriter w(RESPONSE, 0, 1);
        // The string claims 9 bytes while only 2 are left in the 3-byte record.
        w.name("h.local.").recordHead(mdns::TYPE_TXT, 3).u8(9).u8('a').u8('b');
        cases.push_back({"TXT string longer than its record", w.bytes});
    }
    {
        PacketWriter w(RESPONSE, 0, 1);
        // The name takes 9 of the 11 bytes; the two left over must not be ignored.
        w.name(TYPE).recordHead(mdns::TYPE_PTR, 11).name("a.local.").u8(0).u8(0);
        cases.push_back({"PTR data longer than its name", w.bytes});
    }
    {
        // Leaves one of the four bytes of the last record's address, so the parser gets through
        // everything else first.
        Bytes cut(RECORDED.begin(), RECORDED.end() - 3);
        cases.push_back({"recorded answer cut short", cut});
    }
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(mdns::parse(c.packet, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(MdnsPacket, QueriesReadBackAsWritten) {
    // Only the first question asks for a unicast answer, so the checks below show that the flag is
    // kept for each question separately.
    auto query = mdns::buildQuery(7, {{mdns::splitName(TYPE), mdns::TYPE_PTR, mdns::CLASS_IN, true},
                                      {mdns::splitName("acme." + TYPE), mdns::TYPE_SRV, mdns::CLASS_IN, false}});
    auto m = mdns::parse(query);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->isResponse());
    EXPECT_EQ(m->id, 7);
    ASSERT_EQ(m->questions.size(), 2u);
    EXPECT_EQ(mdns::joinName(m->questions[0].name), TYPE);
    EXPECT_TRUE(m->questions[0].unicastResponse);
    EXPECT_EQ(m->questions[1].type, mdns::TYPE_SRV);
    EXPECT_FALSE(m->questions[1].unicastResponse);
    // A label of 64 bytes is refused when the query is built, not cut to fit.
    EXPECT_THROW(mdns::buildQuery(1, {{{std::string(64, 'x')}, mdns::TYPE_A, mdns::CLASS_IN, false}}),
                 std::invalid_argument);
}

TEST(ServiceResolver, AsksForWhatIsMissingUntilResolved) {
    ServiceResolver resolver(TYPE);
    ASSERT_TRUE(resolver.add(*mdns::parse(answerFor("Acme", false, false))));
    EXPECT_FALSE(resolver.complete());
    // Only the PTR record is known so far, so the instance itself is asked for its SRV and TXT
    // records.
    auto questions = resolver.pendingQuestions(false);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(mdns::joinName(questions[0].name), "Acme." + TYPE);
    EXPECT_EQ(questions[0].type, mdns::TYPE_SRV);
    EXPECT_EQ(questions[1].type, mdns::TYPE_TXT);

    ASSERT_TRUE(resolver.add(*mdns::parse(answerFor("Acme", true, false))));
    // The SRV record named the host, so the questions move on to its addresses. TXT is no longer
    // asked for, although none has arrived.
    questions = resolver.pendingQuestions(true);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(mdns::joinName(questions[0].name), "host.local.");
    EXPECT_EQ(questions[0].type, mdns::TYPE_A);
    EXPECT_EQ(questions[1].type, mdns::TYPE_AAAA);

    // One IPv4 address is enough to resolve the service; the AAAA question is dropped without an
    // answer.
    ASSERT_TRUE(resolver.add(*mdns::parse(answerFor("Acme", true, true))));
    EXPECT_TRUE(resolver.complete());
    EXPECT_TRUE(resolver.pendingQuestions(true).empty());
    const std::vector<DiscoveredService> expected = {{"Acme", "Acme." + TYPE, "host.local.", 8443, {"10.1.2.3"}}};
    EXPECT_EQ(resolver.resolved(), expected);
}

TEST(ServiceResolver, IgnoresGoodbyesQueriesAndOtherTypes) {
    struct Case {
        const char* what;
        Bytes packet;
    };
    Bytes query = answerFor("acme", true, true);
    // This is the high byte of the flags, so clearing it removes the response bit and leaves the
    // records unchanged.
    query[2] = 0;  // the same records in a query
    PacketWriter otherType(RESPONSE, 0, 1);
    // The record's owner is the searched type, but its target lies under another one. The length
    // is 5 + 7 + 6 + 1 = 19 for "acme", "_other", "local" and the end.
    otherType.name(TYPE).recordHead(mdns::TYPE_PTR, 5 + 7 + 6 + 1).name("acme._other.local.");
    const std::vector<Case> cases = {
        {"goodbye", answerFor("acme", false, false, 0)},
        {"records in a query", query},
        {"instance of another type", otherType.bytes},
    };
    for (const auto& c : cases) {
        ServiceResolver resolver(TYPE);
        auto m = mdns::parse(c.packet);
        // The packets are well formed: it is the resolver that must turn them down, not the
        // parser.
        ASSERT_TRUE(m) << c.what;
        EXPECT_FALSE(resolver.add(*m)) << c.what;
        EXPECT_EQ(resolver.instanceCount(), 0u) << c.what;
    }
}

TEST(ServiceResolver, KeepsABoundedNumberOfInstances) {
    ServiceResolver resolver(TYPE);
    // 300 different names, more than the resolver keeps. The result of add is ignored because the
    // names beyond the limit are not taken in.
    for (int i = 0; i < 300; ++i) resolver.add(*mdns::parse(answerFor("cloud" + std::to_string(i), false, false)));
    EXPECT_EQ(resolver.instanceCount(), ServiceResolver::MAX_ENTRIES);
}

}  // namespace
}  // namespace quillon
