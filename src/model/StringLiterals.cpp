// The separator of the running platform. It is asked on each call rather than
// kept: it never changes while the agent runs, and a test that replaces the
// platform (playing Windows) sees its own separator.
#include "model/StringLiterals.h"

#include "platform/Platform.h"

namespace quillon {

std::string StringLiterals::FILE_SEPARATOR() {
    return platform::current().fileSeparator();
}

std::string StringLiterals::CONSTANTS_FILE_SEPARATOR() {
    return platform::current().fileSeparator();
}

}  // namespace quillon
