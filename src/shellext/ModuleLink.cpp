#include "shellext/ModuleLink.h"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <system_error>

#include "shellext/core/Menu.h"

#ifndef QN_NAUTILUS_EXTENSION_DIR
#define QN_NAUTILUS_EXTENSION_DIR "/usr/lib/x86_64-linux-gnu/nautilus/extensions-4"
#endif

namespace quillon::shellext {

namespace fs = std::filesystem;

namespace {

enum class Holder { Nothing, Ours, Foreign };

Holder holderOf(const fs::path& entry, const fs::path& module) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (ec || st.type() == fs::file_type::not_found) return Holder::Nothing;
    if (st.type() != fs::file_type::symlink) return Holder::Foreign;
    const fs::path target = fs::read_symlink(entry, ec);
    if (ec) return Holder::Foreign;
    return target.filename() == module.filename() ? Holder::Ours : Holder::Foreign;
}

}  // namespace

fs::path extensionFolder() {
    if (const char* folder = std::getenv("QUILLON_FM_EXTENSION_DIR"); folder != nullptr && folder[0] != '\0')
        return fs::path(folder);
    return fs::path(QN_NAUTILUS_EXTENSION_DIR);
}

std::int32_t linkModule(const fs::path& folder, const fs::path& module) {
    std::error_code ec;
    if (!module.is_absolute() || !fs::is_regular_file(module, ec)) return E_FAIL_CODE;
    if (!fs::is_directory(folder, ec)) return E_FAIL_CODE;
    const fs::path entry = folder / module.filename();
    if (holderOf(entry, module) == Holder::Foreign) return E_ACCESSDENIED_CODE;
    // The link is made under a temporary name and renamed over the name, so
    // the file manager never finds a half-made entry.
    std::random_device random;
    const fs::path temporary = folder / ("." + module.filename().string() + ".tmp-" + std::to_string(random()));
    if (::symlink(module.c_str(), temporary.c_str()) != 0) return E_FAIL_CODE;
    if (::rename(temporary.c_str(), entry.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return E_FAIL_CODE;
    }
    return S_OK_CODE;
}

std::int32_t unlinkModule(const fs::path& folder, const fs::path& module) {
    const fs::path entry = folder / module.filename();
    switch (holderOf(entry, module)) {
        case Holder::Nothing:
            return S_OK_CODE;
        case Holder::Foreign:
            return E_ACCESSDENIED_CODE;
        case Holder::Ours:
            break;
    }
    return ::unlink(entry.c_str()) == 0 || errno == ENOENT ? S_OK_CODE : E_FAIL_CODE;
}

}  // namespace quillon::shellext
