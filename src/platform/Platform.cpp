/*
 * Hands out the process-wide Platform and keeps the settings path and the calling thread's name. A
 * replacement installed by ScopedPlatform wins over the real LinuxPlatform, which is built on the
 * first call that finds none. Each ScopedPlatform puts back the pointer it found, so nested ones
 * must end in reverse order. The path is copied under its mutex; the thread name needs no lock,
 * being thread-local.
 */
#include "platform/Platform.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

#include "platform/Ascii.h"
#include "platform/LinuxPlatform.h"

namespace quillon::platform {

namespace {
std::atomic<Platform*> g_override{nullptr};
thread_local std::string t_threadName;
}  // namespace

namespace {
struct InstallSettingsPath {
    std::mutex mutex;
    std::string path = INSTALL_SETTINGS_PATH;
};

InstallSettingsPath& installSettingsPathHolder() {
    static InstallSettingsPath holder;
    return holder;
}
}  // namespace

std::string installSettingsPath() {
    InstallSettingsPath& h = installSettingsPathHolder();
    std::lock_guard lock(h.mutex);
    return h.path;
}

void setInstallSettingsPathForTesting(std::string path) {
    InstallSettingsPath& h = installSettingsPathHolder();
    std::lock_guard lock(h.mutex);
    h.path = std::move(path);
}

bool Platform::isWindows() const {
    return ascii::lower(osName()).find("win") != std::string::npos;
}

Platform& current() {
    if (Platform* p = g_override.load()) return *p;
    static LinuxPlatform real;
    return real;
}

ScopedPlatform::ScopedPlatform(Platform& replacement) : previous_(g_override.exchange(&replacement)) {}

ScopedPlatform::~ScopedPlatform() {
    g_override.store(previous_);
}

void setThreadName(const std::string& name) {
    t_threadName = name;
    // The kernel keeps 15 characters; keep the distinctive end of long names
    // such as "multipartupload-$$3$$".
    std::string shortName = name;
    // Seven characters, a tilde and seven more make 15: multipartupload-12 becomes
    // multipa~load-12.
    if (shortName.size() > 15) shortName = shortName.substr(0, 7) + "~" + shortName.substr(shortName.size() - 7);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

const std::string& threadName() {
    return t_threadName;
}

}  // namespace quillon::platform
