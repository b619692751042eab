#pragma once
// The checkout the tests were built from, so that a suite binary finds its
// fixtures, resources and scripts however it is started (by ctest or by
// hand, from any folder).

#include <filesystem>

namespace quillon::testing {

// The top folder of the source tree.
std::filesystem::path sourceTree();

}  // namespace quillon::testing
