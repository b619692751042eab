#pragma once
// The masked form of secrets in text output of records; light enough for
// headers that need no logging.

#include <string>

namespace quillon::logging {

// "****" for a value that is present, "null" for an absent one.
std::string masked(bool present);

}  // namespace quillon::logging
