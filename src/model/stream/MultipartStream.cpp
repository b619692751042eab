#include "model/stream/MultipartStream.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon::stream {

namespace {

// The first delimiter may stand without the CR LF before it.
constexpr std::string_view FIRST_DELIMITER = "----CORVANAEOF";
constexpr std::string_view DELIMITER = "\r\n----CORVANAEOF";
constexpr std::string_view HEADER_END = "\r\n\r\n";
// Once pending bytes are this many, new bytes are appended to them whole.
constexpr std::size_t JOIN_PIECE = 64;

std::size_t find(std::string_view haystack, std::size_t from, std::string_view needle) {
    if (from >= haystack.size()) return std::string_view::npos;
    const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    if (hit == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

// Where DELIMITER starts in the haystack at or after `from`. A body is most of
// the stream, so the search looks only where a delimiter can start: the byte
// under the delimiter's last position tells how far the next place can be
// (Horspool's rule). Few bytes of a body are in the delimiter, so most steps
// move on by its whole length and about one byte in sixteen is read. Each
// step waits for the byte the one before read, though: where the processor
// compares sixteen bytes at once, sixteen places are looked at per step
// with no such wait, and the rule only finishes the last few bytes.
struct DelimiterSkips {
    unsigned char step[256];
    constexpr DelimiterSkips() : step() {
        for (unsigned char& s : step) s = static_cast<unsigned char>(DELIMITER.size());
        for (std::size_t i = 0; i + 1 < DELIMITER.size(); ++i)
            step[static_cast<unsigned char>(DELIMITER[i])] = static_cast<unsigned char>(DELIMITER.size() - 1 - i);
    }
};
constexpr DelimiterSkips DELIMITER_SKIPS;

std::size_t findDelimiter(std::string_view haystack, std::size_t from) {
    const std::size_t n = DELIMITER.size();
    if (from >= haystack.size() || haystack.size() - from < n) return std::string_view::npos;
    const unsigned char* const data = reinterpret_cast<const unsigned char*>(haystack.data());
    const unsigned char last = static_cast<unsigned char>(DELIMITER.back());
    const std::size_t end = haystack.size() - n;  // the last place a delimiter can start
    std::size_t at = from;
#if defined(__SSE2__)
    // Sixteen places at a time: a delimiter starting at one has CR there, LF
    // after it and its last byte fifteen further on; the three compared for
    // all sixteen places at once leave hardly any place to look at closer.
    const __m128i cr = _mm_set1_epi8(DELIMITER[0]), lf = _mm_set1_epi8(DELIMITER[1]),
                  tail = _mm_set1_epi8(static_cast<char>(last));
    for (; at + 16 + n - 1 <= haystack.size(); at += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
        const __m128i lastBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + n - 1));
        auto candidates = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(first, cr), _mm_cmpeq_epi8(second, lf)), _mm_cmpeq_epi8(lastBytes, tail))));
        while (candidates != 0) {
            const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(candidates));
            if (std::memcmp(data + place, DELIMITER.data(), n) == 0) return place;
            candidates &= candidates - 1;
        }
    }
#endif
    while (at <= end) {
        const unsigned char c = data[at + n - 1];
        if (c == last && std::memcmp(data + at, DELIMITER.data(), n - 1) == 0) return at;
        at += DELIMITER_SKIPS.step[c];
    }
    return std::string_view::npos;
}

std::string withoutLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

}  // namespace

PartHeaders parseHeader(std::string_view block) {
    PartHeaders headers;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(start, end - start);
        start = end + 1;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers[std::string(line.substr(0, colon))] = withoutLineBreaks(line.substr(colon + 1));
    }
    return headers;
}

const std::string* findHeader(const PartHeaders& headers, const std::string& name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

void MultipartStreamParser::fail(const std::string& message) {
    state_ = State::Failed;
    pending_.clear();
    throw MalformedStreamException(message);
}

void MultipartStreamParser::feed(std::string_view bytes) {
    if (state_ == State::Failed) throw MalformedStreamException("The stream failed before");
    try {
        while (!bytes.empty() && state_ != State::Done) {
            if (pending_.empty()) {
                std::size_t used = process(bytes);
                pending_.assign(bytes.substr(used));
                return;
            }
            if (state_ == State::Headers || pending_.size() >= JOIN_PIECE) {
                pending_.append(bytes);
                std::size_t used = process(pending_);
                pending_.erase(0, used);
                return;
            }
            // A few bytes wait from before: join them with the head of the
            // new bytes only, so that the bulk is never copied.
            const std::size_t take = std::min(bytes.size(), JOIN_PIECE);
            pending_.append(bytes.substr(0, take));
            const char* headEnd = bytes.data() + take;
            const std::size_t rest = bytes.size() - take;
            std::size_t used = process(pending_);
            pending_.erase(0, used);
            if (pending_.size() <= take) {
                // What is left over lies within the head just taken: read it
                // again from the new bytes rather than keep a copy.
                bytes = std::string_view(headEnd - pending_.size(), rest + pending_.size());
                pending_.clear();
            } else {
                bytes = std::string_view(headEnd, rest);
            }
        }
    } catch (...) {
        state_ = State::Failed;
        pending_.clear();
        throw;
    }
}

void MultipartStreamParser::finish() {
    switch (state_) {
        case State::Preamble:
        case State::Done:
            return;
        case State::Failed:
            throw MalformedStreamException("The stream failed before");
        default:
            fail("Stream ended unexpectedly");
    }
}

std::size_t MultipartStreamParser::process(std::string_view bytes) {
    const std::size_t size = bytes.size();
    std::size_t p = 0;
    while (true) {
        switch (state_) {
            case State::Preamble: {
                std::size_t hit = find(bytes, p, FIRST_DELIMITER);
                if (hit == std::string_view::npos) {
                    const std::size_t keep = FIRST_DELIMITER.size() - 1;
                    return std::max(p, size > keep ? size - keep : 0);
                }
                p = hit + FIRST_DELIMITER.size();
                state_ = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter: {
                if (p >= size) return p;
                if (bytes[p] == '\n') {
                    p += 1;
                    state_ = State::Headers;
                    break;
                }
                if (p + 1 >= size) return p;
                if (bytes[p] == '-' && bytes[p + 1] == '-') {
                    state_ = State::Done;
                    listener_.streamEnd();
                    return size;  // the epilogue is ignored
                }
                if (bytes[p] == '\r' && bytes[p + 1] == '\n') {
                    p += 2;
                    state_ = State::Headers;
                    break;
                }
                fail("Unexpected characters follow a boundary");
            }
            case State::Headers: {
                if (size - p < 2) return p;
                std::size_t blockEnd;
                if (bytes[p] == '\r' && bytes[p + 1] == '\n') {
                    blockEnd = p + 2;  // a part without headers
                } else {
                    std::size_t hit = find(bytes, p, HEADER_END);
                    if (hit == std::string_view::npos) {
                        if (size - p >= HEADER_PART_SIZE_MAX)
                            fail("Header section has more than 10240 bytes (maybe it is not properly terminated)");
                        return p;
                    }
                    blockEnd = hit + HEADER_END.size();
                    if (blockEnd - p > HEADER_PART_SIZE_MAX)
                        fail("Header section has more than 10240 bytes (maybe it is not properly terminated)");
                }
                PartHeaders headers = parseHeader(bytes.substr(p, blockEnd - p));
                p = blockEnd;
                state_ = State::Body;
                listener_.partBegin(headers);
                break;
            }
            case State::Body: {
                std::size_t hit = findDelimiter(bytes, p);
                if (hit == std::string_view::npos) {
                    // The last bytes may be the start of a delimiter.
                    const std::size_t keep = std::min(size - p, DELIMITER.size() - 1);
                    const std::size_t end = size - keep;
                    if (end > p) listener_.partData(bytes.substr(p, end - p));
                    return end;
                }
                if (hit > p) listener_.partData(bytes.substr(p, hit - p));
                p = hit + DELIMITER.size();
                state_ = State::AfterDelimiter;
                listener_.partEnd();
                break;
            }
            case State::Done:
                return size;
            case State::Failed:
                throw MalformedStreamException("The stream failed before");
        }
    }
}

}  // namespace quillon::stream
