/*
 * Answers lookups of installation settings by key, first from the values parsed out of one
 * properties file, then from a built-in table. The parsed values, the read problem and a "done"
 * flag sit in one process-wide record whose mutex get, problem and reload hold for their whole
 * run. The first get or problem reads the file; later ones answer from memory until reload reads
 * it again. defaultValue consults the table alone, so it needs neither the lock nor the file.
 */
#include "model/InstallSettings.h"

#include <mutex>
#include <system_error>

#include "model/PropertyHelper.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

const std::map<std::string, std::string>& defaults() {
    // Built on the first call and never changed afterwards, so it is read without a lock. A key
    // listed twice would keep just one of its values, without any error.
    static const std::map<std::string, std::string> d = {
        {InstallSettings::REGISTRATION_AES_KEY, "e1b3c3b23f698bb5"},
        {InstallSettings::SETTINGS_CIPHER_PASSWORD, "kotukotukotu90871!!!!&*&*QWZX"},
        {InstallSettings::SETTINGS_CIPHER_SALT, "5c1e9a27d3b4f068"},
        {InstallSettings::MEDIAHUB_MOUNT_COMMAND, "gio mount {dav}"},
        {InstallSettings::MEDIAHUB_LIST_COMMAND, "gio mount -l"},
        {InstallSettings::MEDIAHUB_UNMOUNT_COMMAND, "gio mount -u {drive}"},
        {InstallSettings::XML_MAX_INFLATED_BYTES, "1073741824"},
        {InstallSettings::XML_MAX_DOCUMENT_BYTES, "536870912"},
        {InstallSettings::AGENT_VERSION_FILE, "/opt/Corvana/Quillon/version"},
        {InstallSettings::SERVICE_VERSION_FILE, "/opt/Corvana/CorvanaSvc/version"},
        {InstallSettings::KEYSTORE_PASSWORD, "mossbank"},
        {InstallSettings::API_HOST_ADDRESS, "api.corvana.example.invalid"},
        {InstallSettings::SUPPORT_HOST_ADDRESS, "support.corvana.example.invalid"},
        {InstallSettings::SERVICE_COMMAND_ENDPOINT, "tcp://localhost:4444"},
        {InstallSettings::SERVICE_UPDATE_WAIT_MILLIS, "1800000"},
        {InstallSettings::DEVICE_CERT_FOLDER, "/etc/ssl/certs"},
        {InstallSettings::SCRIPTS_PS1_INTERPRETER, "pwsh"},
        {InstallSettings::SCRIPTS_AGENT_WAIT_MILLIS, "86400000"},
        {InstallSettings::SCRIPTS_SERVICE_WAIT_MILLIS, "60000"},
        {InstallSettings::SERVICE_SNAPSHOT_SCRIPT, ""},
        {InstallSettings::SERVICE_SNAPSHOT_TOOL_FOLDER, ""},
        {InstallSettings::SERVICE_USER_DATA_FOLDER, ""},
        {InstallSettings::SERVICE_STATE_FOLDER, "/var/lib/corvana-service"},
        {InstallSettings::SERVICE_LOG_FOLDER, "/var/log/corvana-service"},
        {InstallSettings::UPDATE_PUBLISHER_KEY, "/etc/corvana/update-publisher.pem"},
        {InstallSettings::SERVICE_INSTALL_COMMAND,
         "apt-get install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold {package}"},
        {InstallSettings::SERVICE_REGISTRAR_COMMAND, "/opt/Corvana/Quillon/shell/Corvana-Quillon-Extensions"},
        {InstallSettings::SERVICE_REGISTRAR_COMPONENT_FOLDER, "/opt/Corvana/Quillon/shell"},
        {InstallSettings::SERVICE_UPDATE_FIRST_DELAY_MILLIS, "60000"},
        {InstallSettings::SERVICE_UPDATE_PERIOD_MILLIS, "14400000"},
        {InstallSettings::SERVICE_UPDATE_HTTPS_PORT, "443"},
        // The agent's first update check after its start.
        {"agent.update.first.delay.millis", "60000"},
        // The service's bounds (their keys: ServiceConfig.h).
        {"service.update.connect.timeout.millis", "10000"},
        {"service.update.read.timeout.millis", "30000"},
        {"service.update.max.bytes", "536870912"},
        {"service.log.max.bytes", "10485760"},
        // The agent's starter: installs a verified update package.
        {"agent.install.command", "pkexec apt-get install -y {package}"},
    };
    return d;
}

// The mutex guards the other three fields. `done` means that a read was attempted, not that it
// succeeded; `problem` tells the difference.
struct Loaded {
    std::mutex mutex;
    bool done = false;
    std::map<std::string, std::string> values;
    std::string problem;
};

// A function-local static is constructed on first use, so a lookup made while another source
// file's statics are initialised still finds it ready.
Loaded& loaded() {
    static Loaded l;
    return l;
}

// The caller must hold l.mutex. It is not recursive, so nothing called from here may come back
// through get, problem or reload.
void loadLocked(Loaded& l) {
    // An empty value names no file.
    const std::string chosen = platform::current().getEnv(InstallSettings::PATH_ENV).value_or("");
    // A variable that is set but empty counts as unset: the default path is used, and its absence
    // is no problem.
    const bool named = !chosen.empty();
    const std::string path = named ? chosen : platform::installSettingsPath();
    l.values.clear();
    l.problem.clear();
    try {
        // Assigned only once reading and parsing have both returned. If either throws, the map
        // stays as cleared above, so a failed reload leaves no values of the earlier file behind.
        l.values = parseProperties(platform::readWholeFile(path));
    } catch (const std::system_error& e) {
        // No file at the default path: every key has its default. A file named
        // on purpose, or one that is there, must be read.
        if (named || e.code() != std::errc::no_such_file_or_directory)
            l.problem = "the installation settings " + path + " cannot be read: " + e.code().message();
    }
    // Set after a failed read too, so a missing file is not tried again at each lookup; only
    // reload does that.
    l.done = true;
}

}  // namespace

std::string InstallSettings::get(const std::string& key) {
    Loaded& l = loaded();
    std::lock_guard lock(l.mutex);
    if (!l.done) loadLocked(l);
    auto it = l.values.find(key);
    // A key present in the file wins even with an empty value; the default serves only keys the
    // file lacks. The result is a copy, so it outlives a later reload.
    if (it != l.values.end()) return it->second;
    return defaultValue(key).value_or("");
}

std::string InstallSettings::problem() {
    Loaded& l = loaded();
    std::lock_guard lock(l.mutex);
    // Loads on demand, so the answer is meaningful even before the first get.
    if (!l.done) loadLocked(l);
    return l.problem;
}

void InstallSettings::reload() {
    Loaded& l = loaded();
    // Held across the whole read: a concurrent get waits and sees the old values or the new ones,
    // never the cleared map.
    std::lock_guard lock(l.mutex);
    loadLocked(l);
}

std::optional<std::string> InstallSettings::defaultValue(const std::string& key) {
    auto it = defaults().find(key);
    if (it == defaults().end()) return std::nullopt;
    return it->second;
}

}  // namespace quillon
