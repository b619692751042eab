// Fuzzes the multicast-DNS packet parser and the service resolver that reads
// what it parsed: any packet must parse or be refused, never crash, read out
// of bounds or loop, and whatever parses must go through the resolver and back
// into queries.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "api/MdnsPacket.h"
#include "api/MdnsQuerier.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = mdns::parse(std::span<const std::uint8_t>(data, size));
    if (!message) return 0;
    ServiceResolver resolver("_ossory._tcp.local.");
    resolver.add(*message);
    (void)resolver.resolved();
    (void)resolver.complete();
    try {
        auto questions = resolver.pendingQuestions(true);
        for (const auto& q : message->questions) questions.push_back(q);
        auto again = mdns::parse(mdns::buildQuery(message->id, questions));
        if (!again || again->questions.size() != questions.size()) __builtin_trap();
    } catch (const std::invalid_argument&) {
        // A name that cannot be written back (a query can only refuse it).
    }
    return 0;
}
