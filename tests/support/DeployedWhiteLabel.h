#pragma once
// The white-label file as a deployment ships it: the checkout's file (which
// leaves the default vault server empty) with "Main-KDMX-domain" set. For
// suites that link the model library.

#include <filesystem>
#include <string>

#include "model/PropertyHelper.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"

namespace quillon::testing {

// Writes it as `file`; returns the path.
inline std::filesystem::path writeDeployedWhiteLabel(const std::filesystem::path& file,
                                                     const std::string& vault = "cloud.corvana.example.invalid") {
    return writeFile(
        file, setPropertyInText(readFile(sourceTree() / "resources" / "WL.properties"), "Main-KDMX-domain", vault));
}

}  // namespace quillon::testing
