/*
 * Installs and removes a symbolic link that puts a menu module into the file manager's extension
 * folder. Linking and unlinking both first ask holderOf who has the module's name there, and a
 * foreign holder stops them with E_ACCESSDENIED_CODE before anything changes.
 */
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

namespace stdfs = std::filesystem;

namespace {

enum class Holder { Nothing, Ours, Foreign };

// Neither call follows the link, so a dangling one is still recognised. Ownership rests on the
// last path component: for the module /opt/b/m.so, a link to /opt/a/m.so is Ours and may be
// replaced, while a regular file named m.so is Foreign.
Holder holderOf(const stdfs::path& entry, const stdfs::path& module) {
    std::error_code ec;
    const stdfs::file_status st = stdfs::symlink_status(entry, ec);
    if (ec || st.type() == stdfs::file_type::not_found) return Holder::Nothing;
    if (st.type() != stdfs::file_type::symlink) return Holder::Foreign;
    const stdfs::path target = stdfs::read_symlink(entry, ec);
    if (ec) return Holder::Foreign;
    return target.filename() == module.filename() ? Holder::Ours : Holder::Foreign;
}

}  // namespace

stdfs::path extensionFolder() {
    if (const char* folder = std::getenv("QUILLON_FM_EXTENSION_DIR"); folder != nullptr && folder[0] != '\0')
        return stdfs::path(folder);
    return stdfs::path(QN_NAUTILUS_EXTENSION_DIR);
}

std::int32_t linkModule(const stdfs::path& folder, const stdfs::path& module) {
    std::error_code ec;
    // A relative link target would be resolved from the extension folder, hence the absolute path.
    if (!module.is_absolute() || !stdfs::is_regular_file(module, ec)) return E_FAIL_CODE;
    if (!stdfs::is_directory(folder, ec)) return E_FAIL_CODE;
    const stdfs::path entry = folder / module.filename();
    if (holderOf(entry, module) == Holder::Foreign) return E_ACCESSDENIED_CODE;
    // The link is made under a temporary name and renamed over the name, so
    // the file manager never finds a half-made entry.
    std::random_device random;
    const stdfs::path temporary = folder / ("." + module.filename().string() + ".tmp-" + std::to_string(random()));
    if (::symlink(module.c_str(), temporary.c_str()) != 0) return E_FAIL_CODE;
    // rename() replaces an old link itself, not its target, and needs both names on one file
    // system, which sharing the folder provides.
    if (::rename(temporary.c_str(), entry.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return E_FAIL_CODE;
    }
    return S_OK_CODE;
}

std::int32_t unlinkModule(const stdfs::path& folder, const stdfs::path& module) {
    const stdfs::path entry = folder / module.filename();
    switch (holderOf(entry, module)) {
        case Holder::Nothing:
            return S_OK_CODE;
        case Holder::Foreign:
            return E_ACCESSDENIED_CODE;
        case Holder::Ours:
            break;
    }
    // ENOENT means the link vanished after the check, which is the wanted end state.
    return ::unlink(entry.c_str()) == 0 || errno == ENOENT ? S_OK_CODE : E_FAIL_CODE;
}

}  // namespace quillon::shellext
