// Compiled into every test program: the installation settings file that a
// program reads when no environment variable names one is, in a test
// program, a file that is not there (every key has its default), never the
// machine's own. A test that wants such a file names it itself.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/Platform.h"

namespace {

const bool aside = [] {
    const std::filesystem::path none = std::filesystem::temp_directory_path() /
                                       ("quillon-test-" + std::to_string(::getpid()) + "-no-installation") /
                                       "quillon.properties";
    quillon::platform::setInstallSettingsPathForTesting(none.string());
    return true;
}();

}  // namespace
