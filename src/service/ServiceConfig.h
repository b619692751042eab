#pragma once
// What the service program reads from the installation settings and its
// environment at start, checked once: the user's application-data folder U
// (absent when unset, relative or missing: the steps that need it then fail
// on their own, and no path is ever built from a missing value), the state and
// log folders, the update key and commands, and the update timer's delays.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// Installation settings of the service alone: the bounds of every update
// exchange, in milliseconds (the connection with its TLS handshake; the
// longest time without a byte moving), the largest update file a download
// takes in, and the largest size of the debug file in bytes (one earlier file
// is kept beside it).
inline constexpr const char* SERVICE_UPDATE_CONNECT_TIMEOUT_MILLIS = "service.update.connect.timeout.millis";
inline constexpr const char* SERVICE_UPDATE_READ_TIMEOUT_MILLIS = "service.update.read.timeout.millis";
inline constexpr const char* SERVICE_UPDATE_MAX_BYTES = "service.update.max.bytes";
inline constexpr const char* SERVICE_LOG_MAX_BYTES = "service.log.max.bytes";

struct ServiceConfig {
    std::string endpoint;                   // as configured
    std::optional<std::string> userFolder;  // U, when usable
    std::string userFolderProblem;          // why U is absent
    std::string settingsProblem;            // numbers that fell back to their defaults
    std::string stateFolder;
    // Below the state folder: where one caller's update checks download
    // (empty: the state folder itself).
    std::string checkSubfolder;
    std::string logFolder;
    std::string publisherKeyFile;  // empty: none configured
    std::string installCommand;
    std::string registrarCommand;  // empty: none configured
    std::string componentFolder;
    std::chrono::milliseconds firstDelay{60000};
    std::chrono::milliseconds period{14400000};
    int httpsPort = 443;
    // Every update exchange: connection and TLS handshake, then no progress.
    std::chrono::milliseconds updateConnectTimeout{10000};
    std::chrono::milliseconds updateReadTimeout{30000};
    // The largest update file downloaded (a larger answer is refused).
    std::uint64_t updateMaxBytes = std::uint64_t{512} << 20;
    std::size_t logMaxBytes = 10485760;  // the debug file's cap

    // From the installation settings; U from "service.user.data.folder", or
    // the environment variable USER_INT when that is empty, or else the
    // application-data folder of the one local user whose agent keeps its
    // data there (see agentUserFolder).
    static ServiceConfig load();

    // The state and log folders are the service's own: made (0700) when
    // missing, and accepted only when each, and every folder above it,
    // belongs to root (or the service's own user) and nobody else may write
    // it; from then on they are named by their real paths. False, and `why`
    // names the folder and what is wrong, when one is refused.
    bool acceptFolders(std::string& why);

    // U's key store: <U>/Corvana/resource/keystore.jks; empty without U.
    std::string keystorePath() const;
};

// A local account as the user database lists it.
struct LocalAccount {
    uid_t uid = 0;
    std::string home;
};

// The local accounts of people (uid 1000 and above, not "nobody"), from the
// user database.
std::vector<LocalAccount> localPeople();

// U when neither the setting nor USER_INT names it: "<home>/.local/share" of
// the one account whose agent data folder "<home>/.local/share/Corvana" is a
// folder (not a link) that account owns. Empty with none or several, and
// `why` says which.
std::optional<std::string> agentUserFolder(const std::vector<LocalAccount>& accounts, std::string& why);

// The value, or the default of the key, as a positive number; a bad value
// falls back to the default (logged by the caller's logger).
long long positiveSetting(const char* key, std::string& complaint);

}  // namespace quillon
