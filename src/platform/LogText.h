#pragma once
// Text from outside the process (a local client's request, a peer's or a
// server's value) as a log line may carry it: control bytes, DEL and the
// backslash escaped (as \n, \r, \t, \xHH and \\), so it can neither start a
// line of its own nor pass for another escape, and at most `limit` bytes in
// all: a longer text keeps its head (never cut inside a UTF-8 sequence) and
// ends with "...(N bytes)", N its whole length. Every log line that carries
// such text carries it through this.
//
//     log()->info("Recived request JSON: {}", logging::outside(request));

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::logging {

inline constexpr std::size_t OUTSIDE_TEXT_LIMIT = 256;
std::string outside(std::string_view text, std::size_t limit = OUTSIDE_TEXT_LIMIT);

}  // namespace quillon::logging
