#include "model/InstallSettings.h"

#include <mutex>

#include "model/PropertyHelper.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

const std::map<std::string, std::string>& defaults() {
    static const std::map<std::string, std::string> d = {
        {InstallSettings::REGISTRATION_AES_KEY, "e1f7b3d8a2049b5f"},
        {InstallSettings::KEYSTORE_PASSWORD, "mossbank"},
        {InstallSettings::API_HOST_ADDRESS, "api.corvana.com"},
        {InstallSettings::SUPPORT_HOST_ADDRESS, "support.corvana.com"},
    };
    return d;
}

struct Loaded {
    std::mutex mutex;
    bool done = false;
    std::map<std::string, std::string> values;
};

Loaded& loaded() {
    static Loaded l;
    return l;
}

void loadLocked(Loaded& l) {
    auto path = platform::current().getEnv(InstallSettings::PATH_ENV).value_or(InstallSettings::DEFAULT_PATH);
    l.values.clear();
    try {
        l.values = parseProperties(platform::readWholeFile(path));
    } catch (const std::exception&) {
        // No file: every key has its default.
    }
    l.done = true;
}

}  // namespace

std::string InstallSettings::get(const std::string& key) {
    Loaded& l = loaded();
    std::lock_guard lock(l.mutex);
    if (!l.done) loadLocked(l);
    auto it = l.values.find(key);
    if (it != l.values.end()) return it->second;
    return defaultValue(key).value_or("");
}

void InstallSettings::reload() {
    Loaded& l = loaded();
    std::lock_guard lock(l.mutex);
    loadLocked(l);
}

std::optional<std::string> InstallSettings::defaultValue(const std::string& key) {
    auto it = defaults().find(key);
    if (it == defaults().end()) return std::nullopt;
    return it->second;
}

}  // namespace quillon
