/*
 * Builds the service's configuration from the installation settings, the environment and the user
 * database. load doesn't stop at a bad value: it leaves the user folder absent or takes a default
 * number, and records the reason in userFolderProblem or settingsProblem. acceptFolders belongs
 * after load, since it checks the two folders load filled in and replaces them with their real
 * paths.
 */
#include "service/ServiceConfig.h"

#include <pwd.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "model/InstallSettings.h"
#include "platform/TrustedProgram.h"

namespace quillon {

// The whole text must be a number: "30s" stops before its end, " 5" and "abc" don't parse, a value
// too large for long long reports an error, and "0" or "-5" fail the last test. The complaint is
// appended to, so one string can gather the problems of several calls. A key without a default
// yields 1.
long long positiveSetting(const char* key, std::string& complaint) {
    const std::string text = InstallSettings::get(key);
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value > 0) return value;
    complaint += std::string(key) + " is not a positive number: \"" + text + "\"; ";
    return std::stoll(InstallSettings::defaultValue(key).value_or("1"));
}

ServiceConfig ServiceConfig::load() {
    ServiceConfig c;
    c.endpoint = InstallSettings::get(InstallSettings::SERVICE_COMMAND_ENDPOINT);
    std::string user = InstallSettings::get(InstallSettings::SERVICE_USER_DATA_FOLDER);
    if (user.empty()) {
        const char* env = std::getenv("USER_INT");
        if (env != nullptr) user = env;
    }
    struct stat st {};
    std::string why;
    // The search through local accounts comes last, after the setting and USER_INT. `why` is
    // filled only when it finds no single folder, which is the one case where the next branch uses
    // it.
    if (user.empty()) user = agentUserFolder(localPeople(), why).value_or("");
    if (user.empty()) {
        c.userFolderProblem = "no user folder: service.user.data.folder and USER_INT are unset, and " + why;
    } else if (user.front() != '/') {
        c.userFolderProblem = "the user folder is not an absolute path: " + user;
    } else if (::stat(user.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // stat follows links, so a link that leads to a folder is accepted here, unlike in
        // agentUserFolder.
        c.userFolderProblem = "the user folder is missing: " + user;
    } else {
        while (user.size() > 1 && user.back() == '/') user.pop_back();
        // Trailing slashes are gone by now: "/home/a//" became "/home/a", while "/" alone is kept.
        c.userFolder = user;
    }
    c.stateFolder = InstallSettings::get(InstallSettings::SERVICE_STATE_FOLDER);
    c.logFolder = InstallSettings::get(InstallSettings::SERVICE_LOG_FOLDER);
    c.publisherKeyFile = InstallSettings::get(InstallSettings::UPDATE_PUBLISHER_KEY);
    c.installCommand = InstallSettings::get(InstallSettings::SERVICE_INSTALL_COMMAND);
    c.registrarCommand = InstallSettings::get(InstallSettings::SERVICE_REGISTRAR_COMMAND);
    c.componentFolder = InstallSettings::get(InstallSettings::SERVICE_REGISTRAR_COMPONENT_FOLDER);
    std::string complaint;
    c.firstDelay =
        std::chrono::milliseconds(positiveSetting(InstallSettings::SERVICE_UPDATE_FIRST_DELAY_MILLIS, complaint));
    c.period = std::chrono::milliseconds(positiveSetting(InstallSettings::SERVICE_UPDATE_PERIOD_MILLIS, complaint));
    long long port = positiveSetting(InstallSettings::SERVICE_UPDATE_HTTPS_PORT, complaint);
    // positiveSetting checks only the lower bound, so a number such as 70000 gets here and is
    // replaced by 443.
    c.httpsPort = port <= 65535 ? static_cast<int>(port) : 443;
    c.updateConnectTimeout =
        std::chrono::milliseconds(positiveSetting(SERVICE_UPDATE_CONNECT_TIMEOUT_MILLIS, complaint));
    c.updateReadTimeout = std::chrono::milliseconds(positiveSetting(SERVICE_UPDATE_READ_TIMEOUT_MILLIS, complaint));
    c.updateMaxBytes = static_cast<std::uint64_t>(positiveSetting(SERVICE_UPDATE_MAX_BYTES, complaint));
    c.logMaxBytes = static_cast<std::size_t>(positiveSetting(SERVICE_LOG_MAX_BYTES, complaint));
    // Empty when each number parsed; otherwise one "; "-ended entry per bad key.
    c.settingsProblem = complaint;
    return c;
}

std::vector<LocalAccount> localPeople() {
    constexpr uid_t FIRST_PERSON = 1000;
    constexpr uid_t NOBODY = 65534;
    std::vector<LocalAccount> people;
    ::setpwent();
    // getpwent walks one cursor shared by the whole process and may reuse its storage on the next
    // call, so uid and home are copied out at once and no other thread should walk the database
    // meanwhile.
    while (const passwd* entry = ::getpwent()) {
        if (entry->pw_uid < FIRST_PERSON || entry->pw_uid == NOBODY || entry->pw_dir == nullptr) continue;
        people.push_back({entry->pw_uid, entry->pw_dir});
    }
    ::endpwent();
    return people;
}

// An account counts only if its agent data folder exists and is its own. With homes "/home/a" and
// "/home/b" where only a has the folder, the result is "/home/a/.local/share"; if both have it,
// nothing is chosen, because picking one would be a guess.
std::optional<std::string> agentUserFolder(const std::vector<LocalAccount>& accounts, std::string& why) {
    std::vector<std::string> found;
    for (const LocalAccount& account : accounts) {
        if (account.home.empty() || account.home.front() != '/') continue;
        std::string folder = account.home;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        folder += "/.local/share";
        struct stat st {};
        const std::string agentData = folder + "/Corvana";
        // lstat doesn't follow a link, so a link at this name fails the folder test; the owner
        // test rejects a folder that another account made there.
        if (::lstat(agentData.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != account.uid) continue;
        found.push_back(folder);
    }
    if (found.size() == 1) return found.front();
    why = found.empty() ? "no local user has the agent's data folder (~/.local/share/Corvana)"
                        : std::to_string(found.size()) + " local users have the agent's data folder; name one";
    return std::nullopt;
}

bool ServiceConfig::acceptFolders(std::string& why) {
    // The pairs hold pointers, so the accepted real path is written back into this object. The
    // state folder goes first and is already replaced if the log folder is then refused.
    for (auto [name, folder] : {std::pair{"state", &stateFolder}, std::pair{"log", &logFolder}}) {
        std::string problem;
        const auto real = platform::ownFolder(*folder, problem);
        if (!real) {
            why = std::string("The ") + name + " folder " + *folder + " is refused: " + problem +
                  " (it and every folder above it must belong to root or the service's own user, writable by "
                  "nobody else)";
            return false;
        }
        *folder = *real;
    }
    return true;
}

std::string ServiceConfig::keystorePath() const {
    return userFolder ? *userFolder + "/Corvana/resource/keystore.jks" : std::string();
}

}  // namespace quillon
