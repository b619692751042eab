#pragma once
// Table rows of a constant's name, its value and the value it must have.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::testing {

struct NamedText {
    const char* name;
    std::string actual;
    std::string expected;
};

inline void expectAll(const std::vector<NamedText>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

}  // namespace quillon::testing

#define QN_TEXT(cls, n, ...)             \
    ::quillon::testing::NamedText {      \
#cls "." #n, cls::n, __VA_ARGS__ \
    }
