/*
 * Turns a received packet into a Message and a list of questions into the bytes of a query. parse
 * checks the size and the header counts, then lets one Reader walk the questions and the three
 * record sections in wire order; its cursor is the state the helpers share, so reads must follow
 * the order of the fields. A fault found while reading throws Malformed, which parse turns into an
 * absent result, so one bad record discards the whole packet. On the writing side bad input raises
 * std::invalid_argument, which goes to the caller of buildQuery.
 */
#include "api/MdnsPacket.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "api/HttpTypes.h"

namespace quillon::mdns {

namespace {

constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t MAX_NAME = 255;  // wire length, final zero byte included
constexpr std::size_t MAX_LABEL = 63;

struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A cursor over the packet's bytes, which it does not own. pos_ stays at or below the packet size:
// need checks before the fixed reads move it, and name moves it after its own checks.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> packet) : p_(packet) {}

    std::size_t offset() const { return pos_; }
    std::size_t size() const { return p_.size(); }

    std::uint8_t u8() {
        need(1);
        return p_[pos_++];
    }
    std::uint16_t u16() {
        need(2);
        auto v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        // Read in its own statement because the two halves of one expression could be evaluated in
        // either order.
        std::uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    std::string bytes(std::size_t n) {
        need(n);
        std::string s(reinterpret_cast<const char*>(p_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    void skip(std::size_t n) {
        need(n);
        pos_ += n;
    }

    // A name at the current position. A compression pointer must point before
    // the start of the part of the name being read, so every jump goes further
    // back and no chain of pointers can loop.
    Name name() {
        Name labels;
        std::size_t wire = 1;  // the final zero byte
        std::size_t at = pos_;
        std::size_t segmentStart = pos_;
        std::optional<std::size_t> resumeAt;
        for (;;) {
            if (at >= p_.size()) throw Malformed("name runs past the end of the packet");
            std::uint8_t len = p_[at];
            if (len == 0) {
                ++at;
                break;
            }
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= p_.size()) throw Malformed("compression pointer cut off");
                // The low 14 bits are an offset from the packet start: C0 0C gives 12. Read at
                // offset 40 that is a valid jump; if the labels from 12 then run into the same
                // pointer, 12 is no longer below segmentStart and the name is refused.
                std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | p_[at + 1];
                if (target >= segmentStart) throw Malformed("compression pointer does not point backwards");
                // The first pointer ends the name's own bytes, so reading goes on behind it,
                // whatever later jumps do.
                if (!resumeAt) resumeAt = at + 2;
                at = segmentStart = target;
                continue;
            }
            if ((len & 0xC0) != 0) throw Malformed("unknown label type");
            if (len > MAX_LABEL) throw Malformed("label longer than 63 bytes");
            if (at + 1 + len > p_.size()) throw Malformed("label runs past the end of the packet");
            // Counts the expanded name, so pointers cannot build one longer than the limit;
            // "local" adds 6.
            wire += 1u + len;
            if (wire > MAX_NAME) throw Malformed("name longer than 255 bytes");
            labels.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
            at += 1u + len;
        }
        pos_ = resumeAt ? *resumeAt : at;
        return labels;
    }

  private:
    void need(std::size_t n) const {
        if (n > p_.size() - pos_) throw Malformed("packet cut off");
    }

    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

std::string addressText(int family, const std::string& raw) {
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop reads 4 or 16 bytes by family, so the caller must have checked the length of raw.
    if (::inet_ntop(family, raw.data(), text, sizeof text) == nullptr) throw Malformed("bad address");
    return text;
}

// The class field: the class in the low 15 bits; the top bit is the
// cache-flush bit in a record and the unicast-response bit in a question.
std::uint16_t readClass(Reader& r, bool& topBit) {
    // 0x8001 gives class 1 with topBit set.
    const std::uint16_t cls = r.u16();
    topBit = (cls & 0x8000) != 0;
    return cls & 0x7FFF;
}

ResourceRecord readRecord(Reader& r) {
    ResourceRecord rr;
    rr.name = r.name();
    rr.type = r.u16();
    rr.rclass = readClass(r, rr.cacheFlush);
    rr.ttl = r.u32();
    std::uint16_t length = r.u16();
    const std::size_t start = r.offset();
    if (length > r.size() - start) throw Malformed("record data runs past the end of the packet");
    const std::size_t end = start + length;
    switch (rr.type) {
        case TYPE_PTR:
            rr.target = r.name();
            break;
        case TYPE_SRV:
            rr.priority = r.u16();
            rr.weight = r.u16();
            rr.port = r.u16();
            rr.target = r.name();
            break;
        case TYPE_TXT:
            // The bytes 03 61 3D 62 give the one string "a=b"; empty data gives none.
            while (r.offset() < end) {
                std::uint8_t n = r.u8();
                if (n > end - r.offset()) throw Malformed("TXT string runs past its record");
                rr.txt.push_back(r.bytes(n));
            }
            break;
        case TYPE_A:
            if (length != 4) throw Malformed("A record is not 4 bytes");
            rr.address = addressText(AF_INET, r.bytes(4));
            break;
        case TYPE_AAAA:
            if (length != 16) throw Malformed("AAAA record is not 16 bytes");
            rr.address = addressText(AF_INET6, r.bytes(16));
            break;
        default:
            r.skip(length);
            break;
    }
    // Catches a name or SRV field that read beyond the record, as well as bytes left over; either
    // would misplace the next record.
    if (r.offset() != end) throw Malformed("record data does not fill its declared length");
    return rr;
}

void writeName(std::vector<std::uint8_t>& out, const Name& name) {
    std::size_t wire = 1;
    for (const auto& label : name) {
        // A zero length byte would end the name early, and one above 63 would set bits that mark
        // other label types.
        if (label.empty() || label.size() > MAX_LABEL) throw std::invalid_argument("label length out of range");
        wire += 1 + label.size();
        if (wire > MAX_NAME) throw std::invalid_argument("name longer than 255 bytes");
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

void writeU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

Name splitName(std::string_view dotted) {
    Name labels;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) dot = dotted.size();
        // A final dot leaves an empty piece here, which is skipped: "_tcp.local." gives two
        // labels.
        if (dot > start) labels.emplace_back(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    return labels;
}

// Dots inside a label are not escaped, so splitName cannot always restore the labels from this
// text.
std::string joinName(const Name& name) {
    std::string out;
    for (const auto& label : name) {
        out += label;
        out += '.';
    }
    return out;
}

bool sameName(const Name& a, const Name& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!equalsIgnoreCase(a[i], b[i])) return false;
    return true;
}

std::optional<Message> parse(std::span<const std::uint8_t> packet, std::string* error) {
    try {
        if (packet.size() < HEADER_SIZE) throw Malformed("shorter than a DNS header");
        if (packet.size() > MAX_MESSAGE) throw Malformed("longer than a multicast-DNS message may be");
        Reader r(packet);
        Message m;
        m.id = r.u16();
        m.flags = r.u16();
        // Braced initialisers are evaluated left to right, so the counts come in wire order.
        const std::uint16_t counts[4] = {r.u16(), r.u16(), r.u16(), r.u16()};
        // Every question takes at least 5 bytes and every record 11: counts
        // that cannot fit are refused before anything is reserved.
        const std::size_t least = 5u * counts[0] + 11u * (std::size_t{counts[1]} + counts[2] + counts[3]);
        // A bare 12-byte header claiming one answer needs 11 more bytes and has 0, so it is
        // refused.
        if (least > packet.size() - HEADER_SIZE) throw Malformed("counts larger than the packet");
        for (std::uint16_t i = 0; i < counts[0]; ++i) {
            Question q;
            q.name = r.name();
            q.type = r.u16();
            q.qclass = readClass(r, q.unicastResponse);
            m.questions.push_back(std::move(q));
        }
        std::vector<ResourceRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
        for (int s = 0; s < 3; ++s)
            for (std::uint16_t i = 0; i < counts[s + 1]; ++i) sections[s]->push_back(readRecord(r));
        return m;
    } catch (const Malformed& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::vector<std::uint8_t> buildQuery(std::uint16_t id, const std::vector<Question>& questions) {
    // Checked before the count is cut to 16 bits, where 65536 would become 0.
    if (questions.size() > 0xFFFF) throw std::invalid_argument("too many questions");
    std::vector<std::uint8_t> out;
    writeU16(out, id);
    writeU16(out, 0);  // a standard query
    writeU16(out, static_cast<std::uint16_t>(questions.size()));
    writeU16(out, 0);
    writeU16(out, 0);
    writeU16(out, 0);
    for (const auto& q : questions) {
        writeName(out, q.name);
        writeU16(out, q.type);
        writeU16(out, static_cast<std::uint16_t>(q.qclass | (q.unicastResponse ? 0x8000 : 0)));
    }
    // One question for _ossory._tcp.local. takes 12 header bytes, 20 for the name and 4 for type
    // and class, 36 in all.
    if (out.size() > MAX_MESSAGE) throw std::invalid_argument("query longer than a multicast-DNS message may be");
    return out;
}

}  // namespace quillon::mdns
