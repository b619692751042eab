#pragma once
// A 1 x 1 animated GIF with one frame per delay (hundredths of a second).
#include <string>
#include <vector>

namespace quillon::testing {

inline std::string gifBytes(const std::vector<int>& delays) {
    std::string g = "GIF89a";
    g += std::string("\x01\x00\x01\x00\x80\x00\x00", 7);  // 1 x 1, two-colour table
    g += std::string("\x00\x00\x00\xff\xff\xff", 6);
    for (int d : delays) {
        g += std::string("\x21\xf9\x04\x00", 4);
        g += static_cast<char>(d & 0xff);
        g += static_cast<char>((d >> 8) & 0xff);
        g += std::string("\x00\x00", 2);
        g += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        g += std::string("\x02\x02\x44\x01\x00", 5);
    }
    g += '\x3b';
    return g;
}

}  // namespace quillon::testing
