#pragma once
// The agent's start of the settings store (paths, folders, settings files,
// installed version) and the media hub: the user's WebDAV share of the cloud,
// mounted with a configurable mount tool (gio by default) in place of the
// Windows "net use" drive mapping.
//
// The mount tool's commands are installation settings (words split at
// blanks): the mount command gets {share} (http://...), {dav} (the same with
// dav://) and {drive}; the unmount command {drive}. The user name and
// password go to the mount command's standard input, one a line.
//
// How the tool's answers are read, the Linux texts in place of net use's:
// - mount: exit code 0 means mounted (gio prints only its prompts, and those
//   hold colons, so no output line names the drive); the drive is the share
//   address that was mounted, as the listing shows it and unmount takes it;
// - error output: a line holding UNAUTHORIZED_TEXT or UNREACHABLE_TEXT gives
//   the user's message alone; other lines are passed on;
// - listing: a line holding "/" + cloud name + "/mediahub" is a mount of this
//   cloud's media hub; its drive is the text after the last " -> " (the whole
//   line when there is none), trimmed.
//
// Only static members; never instantiated.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Text.h"
#include "model/TransferObjects.h"
#include "platform/ProcessRunner.h"

namespace quillon {

class WindowsSettingsHelper {
  public:
    WindowsSettingsHelper() = delete;

    static constexpr const char* HTTP_PROTOCOL = "http://";
    static constexpr const char* DAV_PROTOCOL = "dav://";
    static constexpr const char* MEDIA_HUB_URL_PARAM = "mediahub";
    // Error-output texts of the mount tool (gio, davfs2) for a refused login
    // and for a server that cannot be reached.
    static constexpr const char* UNAUTHORIZED_TEXT = "Unauthorized";
    static constexpr const char* UNREACHABLE_TEXT = "Could not connect";
    static constexpr const char* MEDIA_HUB_UNAUTHORIZED_MESSAGE = "Username and/or password incorrect.";
    static constexpr const char* MEDIAHUB_CONNECTION_ERROR_MESSAGE =
        "Connection to mediahub failed. Please check your connection status and try again.";
    static constexpr const char* WEBDEV_ERROR = "Error while connecting to WebDav";

    // What the settings start needs from the local database. An unset member
    // is the real step on the agent's database files (tests set fakes).
    struct SettingsDatabase {
        // Creates the missing tables of the database files in the databases
        // folder (the column migrations are not run here).
        std::function<void(const std::string& databasesFolder)> createDatabases;
        // The shadow-copy flag of the stored backup policy (absent when no
        // policy is stored), read from the backup database file.
        std::function<Text(const std::string& backUpDbUrl)> readVssEnabled;
    };
    static void setSettingsDatabase(SettingsDatabase database);

    // The runner of the mount tool (a real one unless a test sets a fake).
    static void setProcessRunner(std::shared_ptr<platform::ProcessRunner> runner);

    // ---- Start ---------------------------------------------------------------
    // Fills every path field, creates the start-up folders, loads the two
    // settings files (resetting them when there is no user settings file; a
    // user settings file that exists but does not load is logged as an
    // error, kept, marked (SettingHelper::getUnreadableUserSettings) and its
    // reset values are loaded in memory only),
    // reads the installed version, creates the database tables and reads the
    // stored shadow-copy flag. False when
    // the folders cannot be created, the settings cipher cannot work, or the
    // settings could neither be loaded nor reset.
    static bool initiateSettings();
    // The reduced start of the file-manager extension's helper: key store,
    // token path and four values of the user settings file.
    static bool initiateSettingsForShellExtension();
    // The operating system's name as sent to the server: kept when it holds
    // "win" (any case), otherwise followed by "(win)": "Linux(win)".
    static std::string getOSType();
    // The installed version of the service or the agent (not kept).
    static Text getProductVersion(bool forService);

    // ---- Media hub -------------------------------------------------------------
    static NetworkDriveTo mapWebDAVasNetworkDrive(const Text& userName, const Text& password, Text drive);
    static NetworkDriveTo mapNetworkDrive(const Text& userName, const Text& password, const Text& drive,
                                          std::optional<int> port);
    static void detectAndRemoveExistingNetworkDrives(std::optional<int> port);
    static bool checkIfDriveIsMounted();
    static void dsconnectWebDAVasNetworkDrive();
    static void dsconnectManuallyMappedNetworkDrive(const std::string& drive);
    // Reads a finished mount: on success records the drive (the share that
    // was mounted), the credentials and the enabled flag.
    static void readInputStreamAndDetermineDriveName(const Text& userName, const Text& password,
                                                     const platform::ProcessResult& finished,
                                                     const std::string& mountedShare);
    // The error text of a finished mount (see above).
    static std::string readErrorStream(const platform::ProcessResult& finished);
    // "http://" address [":" port] "/" cloud name "/mediahub/".
    static std::string shareAddress(std::optional<int> port);
};

}  // namespace quillon
