#pragma once
// The paths below a folder as a range of texts. SQLite compares texts byte
// by byte (the BINARY collation of the path columns), while its substr and
// length count characters; a folder's rows are therefore matched as
//     filepath >= prefix AND filepath < prefixEnd(prefix)
// which holds for every name, ASCII or not, and never for a sibling that
// only shares the folder's first bytes ("Docs/" does not match "Docs2/").

#include <string>

namespace quillon {

// The first text after every text that begins with `prefix`: the prefix
// with its last byte raised by one (a last byte 0xFF is dropped and the one
// before it raised). Empty when every text begins with it (an empty prefix
// or one of 0xFF bytes only): no upper bound then.
inline std::string prefixEnd(std::string prefix) {
    while (!prefix.empty()) {
        auto& last = reinterpret_cast<unsigned char&>(prefix.back());
        if (last != 0xFF) {
            ++last;
            return prefix;
        }
        prefix.pop_back();
    }
    return prefix;
}

}  // namespace quillon
