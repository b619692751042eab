/*
 * Answers with QN_SOURCE_TREE, which the build has to define.
 */
#include "support/SourceTree.h"

namespace quillon::testing {

std::filesystem::path sourceTree() {
    return QN_SOURCE_TREE;
}

}  // namespace quillon::testing
